#pragma once

// A first-in first-out queue of shared events served by exactly one worker thread, which hands
// each event to the queue's listeners in registration order. Any thread (the worker included)
// posts with OnEvent, also before Start: the events wait for the worker.
//
//     auto queue = Sync::EventQueueFactory::CreateEventQueue();
//     queue->AddListener(this);
//     queue->SetTimeout(100, std::make_shared<Sync::Event>(kTick));  // optional idle tick
//     queue->Start();
//     queue->OnEvent(std::make_shared<MyEvent>(...));
//     ...
//     queue->Stop(true);  // delivers what is pending, then refuses events until Start
//
// The idle event is delivered after a whole period (monotonic clock) in which no event came.
// Listeners must not throw. A listener may add or remove listeners from its OnEvent: the
// change takes effect from the next event (the event being delivered goes to the listeners that
// were there when its delivery began). Another thread that adds or removes a listener waits
// until a delivery under way has ended, so a listener removed that way is never called after
// DelListener returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "SyncEvent.h"
#include "errors/ErrInfo.h"

namespace Sync {

class IEventQueue : public IEventListener {
public:
    // OnEvent (inherited): posts the event and returns at once; dropped silently while the
    // queue is closed (after Stop(true), until the next Start).

    // The worker's id while it runs; the no-thread id before Start and after Stop.
    virtual std::thread::id GetQueueThreadId() const = 0;
    // Re-opens a closed queue and starts the worker. Error "EventQueue already started" when
    // it runs already.
    virtual ErrInfo Start() = 0;
    // Lets the worker deliver everything pending (and what its listeners post meanwhile), joins
    // it, closes the queue when `close` is set, then drops what is still pending. A queue that
    // is not running is left as it is. Refused with an error on the worker thread itself, which
    // would wait for itself.
    virtual ErrInfo Stop(bool close) = 0;
    // Idle period in milliseconds (0: none) and the event delivered when it passes. Call it
    // before Start or on the worker thread; it applies from the worker's next wait.
    virtual void SetTimeout(uint32_t ms, const std::shared_ptr<Event>& event) = 0;
    // Appends; the same listener may be added twice. The queue does not own listeners.
    virtual ErrInfo AddListener(IEventListener* listener) = 0;
    // Removes the first entry equal to the pointer; an error when there is none.
    virtual ErrInfo DelListener(IEventListener* listener) = 0;
    // Called once on the worker, right after it begins and before it delivers anything.
    virtual void SetThreadStartedCallback(std::function<void()> callback) = 0;
};

class EventQueueFactory {
public:
    // A new, stopped queue without listeners, time-out or callback.
    static std::unique_ptr<IEventQueue> CreateEventQueue();
};

}  // namespace Sync
