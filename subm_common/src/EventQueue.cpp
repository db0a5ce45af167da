/*
 * Hands events from posting threads to listeners through one worker thread. OnEvent appends to the
 * pending container and wakes the worker, which loops through waiting, draining and testing the
 * running flag. Start and Stop take turns under the control mutex, the wait mutex covers whatever
 * the worker's wait condition reads, and the delivery mutex covers the listener list. Listeners
 * run with neither of the first two held by the worker, so they may post events freely.
 */
#include "EventQueue.h"

#include <chrono>
#include <utility>

namespace Sync {

std::unique_ptr<IEventQueue> EventQueueFactory::CreateEventQueue() {
    return std::make_unique<EventQueue>();
}

EventQueue::~EventQueue() {
    (void)Stop(false);
}

void EventQueue::OnEvent(const std::shared_ptr<Event>& event) {
    {
        // The push happens under the wait mutex, so it cannot fall between the worker's test for
        // work and its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(_waitMutex);
        if (!_pending.PushBack(event))
            return;
    }
    _waitCv.notify_one();
}

std::thread::id EventQueue::GetQueueThreadId() const {
    return _workerId.load();
}

ErrInfo EventQueue::Start() {
    ErrInfo err("Start", __FILE__, __LINE__);
    // On the worker itself the queue runs by definition; taking the control lock there could
    // meet a Stop that is joining this very thread.
    if (_workerId.load() == std::this_thread::get_id()) {
        err.StrError(L"EventQueue already started");
        return err;
    }
    std::lock_guard<std::mutex> control(_controlMutex);
    _pending.SetClosed(false);
    if (_running.load()) {
        err.StrError(L"EventQueue already started");
        return err;
    }
    {
        std::lock_guard<std::mutex> lock(_waitMutex);
        _running.store(true);
    }
    _worker = std::thread(&EventQueue::_WorkerBody, this);
    // The worker stores the same id itself. Both are needed: its callback may already call Start
    // or Stop, which compare ids, and a caller must see the id once Start has returned.
    _workerId.store(_worker.get_id());
    return err;
}

ErrInfo EventQueue::Stop(bool close) {
    ErrInfo err("Stop", __FILE__, __LINE__);
    // Tested before the control lock is taken: another thread may hold that lock while joining
    // this worker, and waiting for it here would deadlock.
    if (_workerId.load() == std::this_thread::get_id()) {
        err.StrError(L"EventQueue cannot be stopped from its own worker thread");
        return err;
    }
    std::lock_guard<std::mutex> control(_controlMutex);
    if (!_running.load())
        return err;
    {
        std::lock_guard<std::mutex> lock(_waitMutex);
        _running.store(false);
    }
    _waitCv.notify_all();
    _worker.join();
    _workerId.store(std::thread::id());
    // Closing comes only after the join, so events that listeners post during the last drain are
    // still accepted and delivered. Clear then drops what arrived after that drain.
    if (close)
        _pending.SetClosed(true);
    _pending.Clear();
    return err;
}

void EventQueue::SetTimeout(uint32_t ms, const std::shared_ptr<Event>& event) {
    {
        std::lock_guard<std::mutex> lock(_waitMutex);
        _timeoutMs = ms;
        _timeoutEvent = event;
        // Makes the wait condition true, so a worker sleeping on the old period, or without any,
        // wakes, finds nothing to drain and waits again with the new one.
        _timeoutChanged = true;
    }
    _waitCv.notify_all();
}

ErrInfo EventQueue::AddListener(IEventListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(_deliveryMutex);
    _listeners.push_back(listener);
    return ErrInfo("AddListener", __FILE__, __LINE__);
}

ErrInfo EventQueue::DelListener(IEventListener* listener) {
    ErrInfo err("DelListener", __FILE__, __LINE__);
    std::lock_guard<std::recursive_mutex> lock(_deliveryMutex);
    for (auto it = _listeners.begin(); it != _listeners.end(); ++it) {
        if (*it == listener) {
            _listeners.erase(it);
            return err;
        }
    }
    err.StrError(L"Can`t find listener for delete");
    return err;
}

void EventQueue::SetThreadStartedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> control(_controlMutex);
    _threadStartedCallback = std::move(callback);
}

void EventQueue::CallListeners(const std::shared_ptr<Event>& event) {
    std::lock_guard<std::recursive_mutex> lock(_deliveryMutex);
    // A copy: a listener that changes the list changes it for the next event.
    const std::vector<IEventListener*> listeners = _listeners;
    for (IEventListener* listener : listeners)
        listener->OnEvent(event);
}

void EventQueue::_WorkerBody() {
    _workerId.store(std::this_thread::get_id());
    if (_threadStartedCallback)
        _threadStartedCallback();
    // The running flag is tested only after a drain has emptied the queue: a stop request lets
    // the worker deliver everything pending first, even when it came before the worker began.
    for (;;) {
        if (std::shared_ptr<Event> idle = _WaitForWork())
            CallListeners(idle);
        _Drain();
        if (!_running.load())
            break;
    }
}

std::shared_ptr<Event> EventQueue::_WaitForWork() {
    std::unique_lock<std::mutex> lock(_waitMutex);
    auto ready = [this] { return !_running.load() || _timeoutChanged || !_pending.Empty(); };
    if (_timeoutMs == 0) {
        _waitCv.wait(lock, ready);
    } else {
        // The deadline is fixed once per wait, so spurious wake-ups do not lengthen the period. It
        // counts from the end of the previous drain: a handler that takes 30 ms with a period of
        // 100 ms gives an idle event about every 130 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_timeoutMs);
        if (!_waitCv.wait_until(lock, deadline, ready))
            return _timeoutEvent;
    }
    _timeoutChanged = false;
    return nullptr;
}

void EventQueue::_Drain() {
    std::shared_ptr<Event> event;
    // Also takes events that listeners post during this loop, so a listener that posts a new event
    // on each delivery keeps the loop, and a Stop waiting for it, from ending.
    while (_pending.TryPopFront(event)) {
        CallListeners(event);
        event.reset();
    }
}

}  // namespace Sync
