#include "MessageQueue.h"

#include <string>
#include <utility>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/string_format.h"

namespace DotMatrix {

MessageQueue::MessageQueue(std::chrono::milliseconds replyWait) : _replyWait(replyWait) {
    Environment env;
    _log = env->DebugLog();
    _logOn = _log && _log->IsLogEnabled(L"IFrontPanelProto");
}

MessageQueue::~MessageQueue() {
    Stop();
}

void MessageQueue::Start() {
    std::lock_guard<std::mutex> lock(_threadMutex);
    if (!_stopped.load())
        return;
    _stopped.store(false);
    // The generation of now, read before the thread runs: a connection made before the thread
    // looks is a new one to it.
    _thread = std::thread(&MessageQueue::ThreadFunc, this, _generation.load());
}

void MessageQueue::Stop() {
    std::lock_guard<std::mutex> lock(_threadMutex);
    if (_stopped.exchange(true))
        return;
    _queue.Clear();
    _elementWaiter.NotifyOne();
    _replyWaiter.NotifyOne();
    if (_thread.joinable())
        _thread.join();
    // The wake-ups given to end the thread must not end a wait of a later start.
    _elementWaiter.Reset();
    _replyWaiter.Reset();
}

void MessageQueue::AddMessage(const Message& message, uint64_t length, bool waitForReply) {
    QueueElement element;
    element.message = message;
    element.length = length;
    element.waitForReply = waitForReply;
    element.generation = _generation.load();
    _queue.PushBack(std::move(element));
    _elementWaiter.NotifyOne();
}

void MessageQueue::NotifyOnReply() {
    _replyWaiter.NotifyOne();
}

void MessageQueue::NewConnection() {
    _generation.fetch_add(1);
    _queue.Clear();
    _missedReplies.store(0);
    // Ends a wait for the last panel's reply; the thread sees the new generation.
    _replyWaiter.NotifyOne();
}

void MessageQueue::SetTransmitCallback(TransmitCallback callback) {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    _transmit = std::move(callback);
}

void MessageQueue::_Log(std::wstring&& text) {
    _log->LogRecord(L"IFrontPanelProto: " + text, 1);
}

void MessageQueue::ThreadFunc(uint64_t lastGeneration) {
    uint32_t replyCounter = 1;
    QueueElement element;
    while (!_stopped.load()) {
        if (!_queue.TryPopFront(element)) {
            _elementWaiter.Wait();
            continue;
        }
        TransmitCallback transmit;
        {
            std::lock_guard<std::mutex> lock(_callbackMutex);
            transmit = _transmit;
        }
        if (!transmit || element.length == 0 || element.generation != _generation.load())
            continue;
        if (element.generation != lastGeneration) {
            // The first frame for a new panel: a wake-up or a reply of the last one is no reply
            // to it.
            lastGeneration = element.generation;
            _replyWaiter.Reset();
        }
        const unsigned type = element.message.bytes[1];
        if (_logOn)
            _Log(wstring_format(L"MessageQueue: took message %u (%ls) from queue, sending to device", type,
                                FrameKindText(element.message)));
        _sendingGeneration.store(element.generation);
        transmit(element.message, element.length);
        if (!element.waitForReply)
            continue;
        if (_logOn)
            _Log(wstring_format(L"MessageQueue: waiting for reply to message, #%u", replyCounter));
        const bool replied = _replyWaiter.WaitFor(_replyWait);
        if (_stopped.load())
            break;
        if (element.generation != _generation.load())
            continue;  // a new panel came: the last one's reply no longer matters
        if (replied) {
            _missedReplies.store(0);
            if (_logOn)
                _Log(wstring_format(L"MessageQueue: received reply, #%u", replyCounter));
        } else {
            if (_logOn)
                _Log(wstring_format(L"MessageQueue: timeout waiting ACK for message %u", type));
            if (_missedReplies.load() < maxMissedReplies && _missedReplies.fetch_add(1) + 1 == maxMissedReplies) {
                _queue.Clear();
                _missedReplies.store(0);
                if (_logOn)
                    _Log(wstring_format(L"MessageQueue: %u in a row ACK were not received, queue cleared",
                                        maxMissedReplies));
            }
        }
        ++replyCounter;
    }
}

}  // namespace DotMatrix
