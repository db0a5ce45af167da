#pragma once

// The base of the service object. Its one event queue has one worker, the brain queue thread,
// and all control work of the service is serialised on it: every event handler, every
// marshalled function, every key-storage call made through the storage proxy.
//
// Threading rules of everything built on a brain:
//   - on the brain queue thread, FireSyncEvent, DoVoidFuncSync and (un)registering handlers run
//     in place; FireAsyncEvent and DoVoidFuncAsync queue behind what is queued;
//   - from another thread while the queue runs, the synchronous calls post a function event
//     (110001) and block until the brain thread has run it (at most 1000 s on the monotonic
//     clock; an exception it throws is raised again in the caller);
//   - while the brain has no queue thread (before Start, after Stop) the synchronous calls run
//     on the caller's thread; asynchronous events wait for the next Start, and are dropped
//     after Stop.
// Handlers and asynchronously marshalled functions must not throw. Work posted to the brain
// must not wait for a thread that is itself blocked in a synchronous call to the brain.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventSender.h"
#include "SyncEvent.h"
#include "errors/ErrInfo.h"

class DurStatistic;
class IDebugLog;

namespace Sync {
class IEventQueue;
}

namespace Core {

class BaseBrain : public Sync::IEventListener, public Sync::IEventSubscribe, public Sync::IEventSender {
public:
    // One registered handler. Number 0 marks a removed handler, unlinked by a later dispatch.
    struct EventHolder {
        uint64_t Number = 0;
        // Shared so that a handler stays alive while it runs even when it removes itself.
        std::shared_ptr<const Sync::EventHandler> Handler;
    };

    // Starts no thread and touches no file.
    BaseBrain();
    ~BaseBrain() override;

    BaseBrain(const BaseBrain&) = delete;
    BaseBrain& operator=(const BaseBrain&) = delete;

    // The queue's listener callback: runs on the brain thread for every delivered event.
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override;

    // Life cycle, from one controlling thread: Init, Start, ... Stop, Deinit, destructor.
    // Init registers the built-in handlers (110001 runs the function of a DoVoidFuncEvent).
    virtual ErrInfo Init();
    // Tears down the handler table.
    virtual void Deinit();
    // Starts the queue thread and posts 110002 (service started).
    virtual ErrInfo Start();
    // Lets the queue deliver what is pending, ends the queue thread (later asynchronous events
    // are dropped), then fires 110003 (service stopping) on the caller's thread.
    virtual void Stop();

    void FireSyncEvent(const std::shared_ptr<Sync::Event>& event) override;
    void FireSyncEvent(uint32_t eventId);
    void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override;
    void FireAsyncEvent(uint32_t eventId);

    // {0, 0} when a call from another thread timed out.
    Sync::EventHandlerId AddEventHandler(uint32_t eventId, Sync::EventHandler&& handler) override;
    // False when the id names no registered handler, or a call from another thread timed out.
    bool RemoveEventHandler(const Sync::EventHandlerId& id) override;

    // Runs the function on the brain thread and waits for it. After the time-out the error
    // "Reply timeout" goes to the debug log and the call returns; the function may still run
    // later. An exception thrown by the function is raised again here.
    void DoVoidFuncSync(const std::function<void()>& func);
    // Queues the function as a DoVoidFuncEvent and returns at once.
    void DoVoidFuncAsync(const std::function<void()>& func);

    // True when the brain has no queue thread or the caller is the queue thread.
    bool IsBrainQueueThread() const;
    // Writes an ASSERT record to the debug log when IsBrainQueueThread is false; never stops.
    void AssertBrainQueueThread() const;

    // The list of active error conditions, by code; any thread. The events go out with the
    // virtual FireAsyncEvent and reach the controllers on the brain thread.
    // Lists the code and posts ErrorDetected (110004); false, and nothing posted or replaced,
    // when the code is listed already.
    bool SetError(uint32_t code, const std::wstring& text);
    // Unlists the code and posts ErrorFixed (110005); false, and nothing posted, when absent.
    bool RemoveError(uint32_t code);
    // Posts a one-off ErrorNotify (110006); the list is not touched.
    void NotifyAboutError(uint32_t code, const std::wstring& text);
    std::map<uint32_t, std::wstring> GetErrorList() const;

protected:
    // How long a synchronous call from another thread waits for the brain thread.
    void SetSyncCallTimeout(std::chrono::milliseconds timeout) { _syncCallTimeout = timeout; }
    Sync::IEventQueue& EventQueue() { return *_eventQueue; }
    // Times each delivered event; its owner reports it.
    DurStatistic& BrainEventsStatistic() { return *_brainEventsStatistic; }
    const std::shared_ptr<IDebugLog>& DebugLog() const { return _debugLog; }

private:
    // Runs func on the brain thread; true when it completed (an exception it threw is
    // rethrown), false when the wait ended without it.
    bool _RunSync(const std::function<void()>& func);
    void _Dispatch(const Sync::Event& event);
    Sync::EventHandlerId _AddHandlerMthr(uint32_t eventId, std::shared_ptr<const Sync::EventHandler> handler);
    bool _RemoveHandlerMthr(const Sync::EventHandlerId& id);

    std::shared_ptr<IDebugLog> _debugLog;
    std::unique_ptr<Sync::IEventQueue> _eventQueue;
    std::unique_ptr<DurStatistic> _brainEventsStatistic;
    std::map<uint32_t, std::list<EventHolder>> _handlers;
    uint64_t _handlerCounter = 0;
    // Functions of handlers removed during a delivery; destroyed once the event is done.
    std::vector<std::shared_ptr<const Sync::EventHandler>> _retiredHandlers;
    uint32_t _dispatchDepth = 0;  // nested synchronous dispatches on the brain thread
    std::chrono::milliseconds _syncCallTimeout{std::chrono::seconds(1000)};
    // The only brain state shared between threads under a lock.
    mutable std::mutex _errorListMutex;
    std::map<uint32_t, std::wstring> _errorList;
};

}  // namespace Core
