#pragma once

// The event queue behind Sync::IEventQueue (see there for the rules). Users hold the
// interface made by EventQueueFactory; this header is for code that needs CallListeners.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ConcurrentQueue.h"
#include "IEventQueue.h"

namespace Sync {

class EventQueue : public IEventQueue {
public:
    EventQueue() = default;
    // Stops without closing: a running worker first delivers what is pending; events left in
    // a queue that never ran are released undelivered.
    ~EventQueue() override;

    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    void OnEvent(const std::shared_ptr<Event>& event) override;
    std::thread::id GetQueueThreadId() const override;
    ErrInfo Start() override;
    ErrInfo Stop(bool close) override;
    void SetTimeout(uint32_t ms, const std::shared_ptr<Event>& event) override;
    ErrInfo AddListener(IEventListener* listener) override;
    ErrInfo DelListener(IEventListener* listener) override;
    void SetThreadStartedCallback(std::function<void()> callback) override;

    // Delivers one event to every listener, in order, on the caller's thread.
    void CallListeners(const std::shared_ptr<Event>& event);

private:
    void _WorkerBody();
    void _Drain();
    // Waits for an event, a stop or the idle period; the idle event when the period passed.
    std::shared_ptr<Event> _WaitForWork();

    // Set by Start, cleared by Stop; written under _waitMutex so the worker cannot miss it
    // between its emptiness test and its wait.
    std::atomic<bool> _running{false};
    std::mutex _waitMutex;  // taken before the pending container's own mutex
    std::condition_variable _waitCv;
    ConcurrentQueue<std::shared_ptr<Event>> _pending;
    // Held through one delivery, and by AddListener and DelListener: recursive, so that a
    // listener may change the list from its OnEvent; never held together with the two above.
    std::recursive_mutex _deliveryMutex;
    std::vector<IEventListener*> _listeners;  // under _deliveryMutex
    uint32_t _timeoutMs = 0;               // under _waitMutex
    std::shared_ptr<Event> _timeoutEvent;  // under _waitMutex
    bool _timeoutChanged = false;          // under _waitMutex: the worker's wait starts again
    std::function<void()> _threadStartedCallback;
    std::thread _worker;
    std::atomic<std::thread::id> _workerId{};
    std::mutex _controlMutex;  // serialises Start and Stop
};

}  // namespace Sync
