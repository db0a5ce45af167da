#pragma once

// The front panel's send queue: one thread sends the queued frames in order, and after a frame
// that asks for it waits for the panel's acknowledgement (any acknowledgement, whatever its
// type; replies are not matched to frames) for at most the reply wait. An acknowledgement that
// arrives while nothing waits ends the next wait at once. Three missed acknowledgements in a
// row drop every frame still queued; the frame that timed out is not sent again.
//
// Records (level 1, prefix "IFrontPanelProto: ") are written only when the debug-log stream
// "IFrontPanelProto" is on, as read at construction.
//
// When the queue stops (its owner's teardown), frames still queued are dropped and a reply wait
// ends at once: with no panel each would cost a whole wait.
//
// A new panel connection starts a new generation (NewConnection): what was queued for the last
// panel is dropped, a reply wait for its frame ends at once without counting as missed, and the
// missed-reply count starts from 0. A frame taken for sending before that is not sent to the new
// panel: the transport asks IsSendingCurrent, under the lock that guards its connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ConcurrentQueue.h"
#include "EventWaiter.h"
#include "Message.h"

class IDebugLog;

namespace DotMatrix {

class MessageQueue {
public:
    struct QueueElement {
        Message message;
        uint64_t length = 0;  // frame bytes to send; 0 drops the element unsent
        bool waitForReply = false;
        uint64_t generation = 0;  // the connection it was queued for
    };
    using TransmitCallback = std::function<void(const Message& message, uint64_t length)>;

    static constexpr uint32_t maxMissedReplies = 3;
    static constexpr std::chrono::milliseconds kDefaultReplyWait{1000};

    explicit MessageQueue(std::chrono::milliseconds replyWait = kDefaultReplyWait);
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Starts the send thread unless it runs.
    void Start();
    // Drops what is queued, ends a reply wait and joins the send thread; safe to call twice.
    void Stop();
    // Any thread; takes only the queue's own mutex.
    void AddMessage(const Message& message, uint64_t length, bool waitForReply);
    // An acknowledgement arrived.
    void NotifyOnReply();
    // A new panel connection: see above. Any thread; takes only the queue's own mutex.
    void NewConnection();
    // Whether the frame being handed to the transmit callback was queued for the connection of
    // now.
    bool IsSendingCurrent() const { return _sendingGeneration.load() == _generation.load(); }
    void SetTransmitCallback(TransmitCallback callback);

    uint32_t GetMissedReplies() const { return _missedReplies.load(); }
    // Frames waiting to be sent (the one being sent or waiting for its reply not counted):
    // producers fed from outside bound themselves by it.
    size_t GetQueuedCount() const { return _queue.Size(); }

private:
    // lastGeneration: the connection generation when the thread was started.
    void ThreadFunc(uint64_t lastGeneration);
    void _Log(std::wstring&& text);

    ConcurrentQueue<QueueElement> _queue;
    EventWaiter _elementWaiter;
    EventWaiter _replyWaiter;
    std::mutex _callbackMutex;
    TransmitCallback _transmit;
    std::mutex _threadMutex;  // Start and Stop
    std::thread _thread;
    std::atomic<bool> _stopped{true};
    std::atomic<uint32_t> _missedReplies{0};
    std::atomic<uint64_t> _generation{0};
    std::atomic<uint64_t> _sendingGeneration{0};
    const std::chrono::milliseconds _replyWait;
    std::shared_ptr<IDebugLog> _log;
    bool _logOn = false;
};

}  // namespace DotMatrix
