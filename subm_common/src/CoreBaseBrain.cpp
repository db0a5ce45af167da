#include "CoreBaseBrain.h"

#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "CoreEvents.h"
#include "IEventQueue.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "stats/Statistics.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace {

// What a caller blocked in a synchronous call shares with the function it posted. Shared, so
// that a completion after the caller gave up touches nothing the caller has released.
struct BrainSyncCallState {
    std::mutex Mutex;
    std::condition_variable Cv;
    bool Done = false;
    bool Dropped = false;  // the posted function was destroyed without having run
    std::exception_ptr Error;
};

// Held only by the copies of the posted function: when the last of them goes without the
// function having run (the queue stopped and discarded it), the caller is told at once.
struct BrainSyncCallDropNotice {
    explicit BrainSyncCallDropNotice(std::shared_ptr<BrainSyncCallState> state) : State(std::move(state)) {}
    ~BrainSyncCallDropNotice() {
        {
            std::lock_guard<std::mutex> lock(State->Mutex);
            if (!State->Done)
                State->Dropped = true;
        }
        State->Cv.notify_all();
    }
    BrainSyncCallDropNotice(const BrainSyncCallDropNotice&) = delete;
    BrainSyncCallDropNotice& operator=(const BrainSyncCallDropNotice&) = delete;

    std::shared_ptr<BrainSyncCallState> State;
};

// Counts a synchronous dispatch for as long as it runs, also when a handler throws.
class BrainDispatchDepthGuard {
public:
    explicit BrainDispatchDepthGuard(uint32_t& depth) : _depth(depth) { ++_depth; }
    ~BrainDispatchDepthGuard() { --_depth; }
    BrainDispatchDepthGuard(const BrainDispatchDepthGuard&) = delete;
    BrainDispatchDepthGuard& operator=(const BrainDispatchDepthGuard&) = delete;

private:
    uint32_t& _depth;
};

}  // namespace

namespace Core {

BaseBrain::BaseBrain()
    : _eventQueue(Sync::EventQueueFactory::CreateEventQueue()),
      _brainEventsStatistic(std::make_unique<DurStatistic>(L"STATISTICS: BrainEvents (ms)")) {
    Environment env;
    _debugLog = env->DebugLog();
}

BaseBrain::~BaseBrain() {
    // The queue thread calls into this object: it must end before any member goes.
    ErrInfo stopped = _eventQueue->Stop(false);
    _eventQueue.reset();
    if (_debugLog)
        _debugLog->LogRecord(std::wstring_view(L"BaseBrain object deleted"), 1);
}

ErrInfo BaseBrain::Init() {
    ErrInfo err("Init", __FILE__, __LINE__);
    _brainEventsStatistic->Init(1, 1000.0 / static_cast<double>(hrt::GetClockFreq()));
    ErrInfo added = _eventQueue->AddListener(this);
    AddEventHandler(Sync::EventIds::DoVoidFunc, [](const Sync::Event& event) {
        const auto& call = static_cast<const Sync::DoVoidFuncEvent&>(event);
        if (call.Func)
            call.Func();
    });
    return err;
}

void BaseBrain::Deinit() {
    _handlers.clear();
    _retiredHandlers.clear();
}

ErrInfo BaseBrain::Start() {
    ErrInfo err("Start", __FILE__, __LINE__);
    // A queue that cannot start is reported to the debug log by its error; the brain goes on.
    ErrInfo started = _eventQueue->Start();
    FireAsyncEvent(Sync::EventIds::ServiceStarted);
    return err;
}

void BaseBrain::Stop() {
    ErrInfo stopped = _eventQueue->Stop(true);
    // No queue thread now: the stop handlers run here, before Stop returns.
    FireSyncEvent(Sync::EventIds::ServiceStopping);
}

void BaseBrain::OnEvent(const std::shared_ptr<Sync::Event>& event) {
    const int64_t start = static_cast<int64_t>(hrt::GetClock());
    FireSyncEvent(event);
    _retiredHandlers.clear();
    _brainEventsStatistic->AddStep(start, static_cast<int64_t>(hrt::GetClock()));
}

void BaseBrain::FireSyncEvent(const std::shared_ptr<Sync::Event>& event) {
    if (!event)
        return;
    if (IsBrainQueueThread()) {
        _Dispatch(*event);
        return;
    }
    DoVoidFuncSync([this, event] { FireSyncEvent(event); });
}

void BaseBrain::FireSyncEvent(uint32_t eventId) {
    FireSyncEvent(std::make_shared<Sync::Event>(eventId));
}

void BaseBrain::FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) {
    if (event)
        _eventQueue->OnEvent(event);
}

void BaseBrain::FireAsyncEvent(uint32_t eventId) {
    FireAsyncEvent(std::make_shared<Sync::Event>(eventId));
}

Sync::EventHandlerId BaseBrain::AddEventHandler(uint32_t eventId, Sync::EventHandler&& handler) {
    // The result lives with the posted function: a registration done after the caller gave up
    // writes into it, never into the caller's released frame.
    auto result = std::make_shared<Sync::EventHandlerId>();
    auto shared = std::make_shared<const Sync::EventHandler>(std::move(handler));
    if (!_RunSync([this, eventId, shared, result] { *result = _AddHandlerMthr(eventId, shared); }))
        return Sync::EventHandlerId();
    return *result;
}

bool BaseBrain::RemoveEventHandler(const Sync::EventHandlerId& id) {
    auto result = std::make_shared<bool>(false);
    if (!_RunSync([this, id, result] { *result = _RemoveHandlerMthr(id); }))
        return false;
    return *result;
}

void BaseBrain::DoVoidFuncSync(const std::function<void()>& func) {
    _RunSync(func);
}

void BaseBrain::DoVoidFuncAsync(const std::function<void()>& func) {
    FireAsyncEvent(std::make_shared<Sync::DoVoidFuncEvent>(func));
}

bool BaseBrain::IsBrainQueueThread() const {
    const std::thread::id queueThread = _eventQueue->GetQueueThreadId();
    return queueThread == std::thread::id() || queueThread == std::this_thread::get_id();
}

void BaseBrain::AssertBrainQueueThread() const {
    const std::thread::id brain_queue_thread_id = _eventQueue->GetQueueThreadId();
    constexpr int line = __LINE__ + 1;  // the check's own line goes into the record
    if (brain_queue_thread_id == std::thread::id() || brain_queue_thread_id == std::this_thread::get_id())
        return;
    if (!_debugLog)
        return;
    _debugLog->LogRecord(std::wstring(L"ASSERT(brain_queue_thread_id == std::thread::id() || "
                                      L"brain_queue_thread_id == std::this_thread::get_id()) "
                                      L"Method=AssertBrainQueueThread File='") +
                             text::UTF8_UTF16(__FILE__) + L"' Line=" + std::to_wstring(line),
                         0);
}

bool BaseBrain::_RunSync(const std::function<void()>& func) {
    if (IsBrainQueueThread()) {
        func();
        return true;
    }
    auto state = std::make_shared<BrainSyncCallState>();
    const auto deadline = std::chrono::steady_clock::now() + _syncCallTimeout;
    FireAsyncEvent(std::make_shared<Sync::DoVoidFuncEvent>(
        [func, state, notice = std::make_shared<BrainSyncCallDropNotice>(state)] {
            std::exception_ptr error;
            try {
                func();
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(state->Mutex);
                state->Error = std::move(error);
                state->Done = true;
            }
            state->Cv.notify_all();
        }));

    std::unique_lock<std::mutex> lock(state->Mutex);
    state->Cv.wait_until(lock, deadline, [&state] { return state->Done || state->Dropped; });
    if (state->Done) {
        // Taken out of the shared state, so the exception is released on this thread only.
        std::exception_ptr error = std::move(state->Error);
        lock.unlock();
        if (error)
            std::rethrow_exception(error);
        return true;
    }
    // Reported by the error's destructor; the caller goes on as if the call had returned.
    ErrInfo err("DoVoidFuncSync", __FILE__, __LINE__);
    if (state->Dropped)
        err.StrError(L"Reply timeout: the call was dropped before it ran (brain queue stopped)");
    else
        err.StrError(L"Reply timeout");
    return false;
}

void BaseBrain::_Dispatch(const Sync::Event& event) {
    const auto found = _handlers.find(event.GetId());
    if (found == _handlers.end() || found->second.empty())
        return;
    std::list<EventHolder>& holders = found->second;
    BrainDispatchDepthGuard depth(_dispatchDepth);
    // Handlers added while the event is dispatched wait for the next event. Removed holders
    // are unlinked only by the outermost dispatch: a nested dispatch of the same id must not
    // unlink the holder an outer one stands on.
    const auto last = std::prev(holders.end());
    for (auto it = holders.begin();;) {
        const bool atLast = it == last;
        if (it->Number == 0) {
            it = _dispatchDepth == 1 ? holders.erase(it) : std::next(it);
        } else {
            const std::shared_ptr<const Sync::EventHandler> handler = it->Handler;
            ++it;
            (*handler)(event);
        }
        if (atLast)
            break;
    }
}

Sync::EventHandlerId BaseBrain::_AddHandlerMthr(uint32_t eventId,
                                                std::shared_ptr<const Sync::EventHandler> handler) {
    const uint64_t number = ++_handlerCounter;
    _handlers[eventId].push_back(EventHolder{number, std::move(handler)});
    return Sync::EventHandlerId{eventId, number};
}

bool BaseBrain::_RemoveHandlerMthr(const Sync::EventHandlerId& id) {
    if (id.HandlerNumber == 0)
        return false;
    const auto found = _handlers.find(id.EventId);
    if (found == _handlers.end())
        return false;
    for (EventHolder& holder : found->second) {
        if (holder.Number != id.HandlerNumber)
            continue;
        holder.Number = 0;
        // A running handler holds its own reference; the retired one keeps the function from
        // being freed inside a dispatch.
        if (_dispatchDepth > 0)
            _retiredHandlers.push_back(std::move(holder.Handler));
        else
            holder.Handler.reset();
        return true;
    }
    return false;
}

}  // namespace Core
