/*
 * Runs a network monitor on its own thread and mirrors what it reports into the network state
 * record in the brain's storage. Monitor callbacks copy their data and post it to the brain, where
 * the _apply functions change a clone of the record, store it and, for most changes, fire an
 * event. Init starts the thread and Deinit stops and joins it; an Activity flag shared with the
 * posted work cuts off what is still queued after a stop. A run that fails with a receive overrun
 * or an interrupted enumeration is started again after a growing pause.
 */
#include "network/NetController.h"

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "NetworkState.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "network/NetInterfaceEvents.h"
#include "network/NetMonitor.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace Core {

NetController::NetController(BaseBrain& brain, unsigned int id, NetControllerOptions options)
    : Controller(brain, id, Sync::EventIds::ServiceStarted, Sync::EventIds::ServiceStopping),
      _options(std::move(options)) {
    Environment env;
    _debugLog = env->DebugLog();
    _logOn = _debugLog && _debugLog->IsLogEnabled(LogStringKey);
    _brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { (void)Init(); });
    _brain.AddEventHandler(Sync::EventIds::ServiceStopping, [this](const Sync::Event&) { Deinit(); });
}

// Calling Deinit again after a stop is harmless: with no io_context left it skips the wait, and
// there is no thread to join.
NetController::~NetController() {
    Deinit();
}

void NetController::_log(const std::wstring& text, int level) const {
    if (_logOn && _debugLog)
        _debugLog->LogRecord(_logPrefix + text, level);
}

ErrInfo NetController::Init() {
    ErrInfo err("Init", __FILE__, __LINE__);
    _log(L"Starting monitoring.", 0);
    // A thread stays joinable after its function has returned, so a run that ended by itself with
    // an error also needs a Deinit before the next Init.
    if (_thread.joinable()) {
        err.StrError(L"NetController: monitoring is running already; stop it before starting it again");
        return err;
    }
    // Each start gets its own flag. Work still queued from an earlier run holds the earlier flag,
    // which stays false, so a restart cannot bring it back to life.
    auto activity = std::make_shared<Activity>();
    // The run's io_context exists before the thread does, so a stop right after this start
    // always reaches the run.
    std::shared_ptr<boost::asio::io_context> io;
    try {
        io = std::make_shared<boost::asio::io_context>();
    } catch (const std::exception& error) {
        _log(L"Start monitoring failed, closing thread", 0);
        return err.StrError(L"NetController: no io_context for the monitoring run: " + text::UTF8_UTF16(error.what()));
    }
    {
        std::lock_guard<std::mutex> lock(_ioMutex);
        _stopRequested = false;
        _io = io;
    }
    // The results of an earlier run are cleared before the new thread exists; done later, this
    // could wipe out the signal of a run that ends at once.
    _activity = activity;
    _endedByStop.store(false);
    _waiter.Reset();
    try {
        _thread = std::thread([this, activity, io] { _process(activity, io); });
    } catch (const std::system_error&) {
    }
    if (_thread.joinable())
        _log(L"Start monitoring thread successful, thread is runnning", 4);
    else
        _log(L"Start monitoring failed, closing thread", 0);
    return err;
}

// Stops in a fixed order: cut off posted work, stop the io_context, wake a restart pause, wait for
// the end signal, join, then drop the shared objects. It must not be called on the monitoring
// thread, because it joins that thread.
void NetController::Deinit() {
    _log(L"Stopping monitoring thread", 4);
    if (_activity)
        _activity->active.store(false);
    std::shared_ptr<boost::asio::io_context> io;
    {
        // The flag and the stop go under one lock because _process swaps _io under the same lock
        // after testing the flag. A stop therefore either hits the context in use or is seen
        // before a new one is made. It also works before run() is reached, since a stopped
        // io_context returns from run() at once.
        std::lock_guard<std::mutex> lock(_ioMutex);
        _stopRequested = true;
        io = _io;
        if (io)
            io->stop();
    }
    _stopCv.notify_all();
    if (io) {
        // The thread signals when it ends, stopped or not; only a run that the stop ended is a
        // clean stop.
        const bool ended = _waiter.WaitFor(_options.stopWait);
        // The time limit decides just whether this line is logged; the join below waits as long as
        // the thread needs.
        if (!ended || !_endedByStop.load())
            _log(L"ASIO service could not be stopped during last 1 second", 0);
    }
    if (_thread.joinable())
        _thread.join();
    {
        std::lock_guard<std::mutex> lock(_ioMutex);
        _io.reset();
    }
    _activity.reset();
    if (_options.pauseAfterStop.count() > 0)
        std::this_thread::sleep_for(_options.pauseAfterStop);
}

// The flag is tested when the work runs on the brain, not when it is posted. The posted functions
// hold a plain this pointer, so the test has to come before they touch the controller; the shared
// pointer keeps the flag itself alive for as long as the work is queued.
void NetController::_post(const std::shared_ptr<Activity>& activity, std::function<void()> work) {
    _brain.DoVoidFuncAsync([activity, work = std::move(work)] {
        if (activity->active.load())
            work();
    });
}

// One pass of the loop is one monitoring run with a new monitor. The thread leaves the loop after
// a normal return of run(), after an exception that is not worth a retry, or when a stop arrives
// during the pause between runs.
void NetController::_process(std::shared_ptr<Activity> activity, std::shared_ptr<boost::asio::io_context> io) {
    std::chrono::milliseconds pause{0};
    for (unsigned run = 0;; ++run) {
        bool again = false;
        const auto runStart = std::chrono::steady_clock::now();
        try {
            // Construction can throw as well, so it belongs inside the try. The monitor dies with
            // this block, before a restart replaces the io_context it was built on.
            auto monitor = std::make_unique<Network::NetMonitor>(*io);
            if (_options.onMonitorBuilt)
                _options.onMonitorBuilt(*monitor, run);
            // Readers see no network state until this run's enumeration is stored.
            _post(activity, [this] { _applyRunStarted(); });
            // The plain pointer stays valid throughout run() below, because the monitor lives to
            // the end of the try block.
            Network::NetMonitor* m = monitor.get();
            monitor->SubscribeEnumerationCompleted([this, activity, m] { _onEnumerationCompleted(activity, *m); });
            monitor->SubscribeStateChanged([this, activity](std::shared_ptr<Network::NetInterface> iface,
                                                            Network::InterfaceState from, Network::InterfaceState to) {
                _onNetworkStateChanged(activity, std::move(iface), from, to);
            });
            monitor->SubscribeAddressRemoved(
                [this, activity](std::shared_ptr<Network::NetInterface> iface, const Network::NetAddress& address) {
                    _onAddressRemoved(activity, std::move(iface), address);
                });
            monitor->SubscribeAddressAdded(
                [this, activity](std::shared_ptr<Network::NetInterface> iface, const Network::NetAddress& address) {
                    _onAddressAdded(activity, std::move(iface), address);
                });
            monitor->SubscribeInterfaceRemoved([this, activity](std::shared_ptr<Network::NetInterface> iface) {
                _onInterfaceRemoved(activity, std::move(iface));
            });
            monitor->SubscribeInterfaceAdded([this, activity](std::shared_ptr<Network::NetInterface> iface) {
                _onInterfaceAdded(activity, std::move(iface));
            });
            // Blocks for the whole run. A normal return counts as a clean stop; an exception skips
            // the next line, and that is how Deinit tells a failed run from a stopped one.
            io->run();
            _endedByStop.store(true);
        } catch (const Network::INetMonitor::Error& error) {
            const std::wstring text = text::UTF8_UTF16(error.what());
            _log(L"NetController exception: " + text, 0);
            // An event burst overran the socket's receive buffer, or the kernel's tables kept
            // changing under every dump: the stored state is rebuilt by a new run.
            const bool overrun = error.Code() == std::error_code(ENOBUFS, std::system_category());
            // Comparing error codes compares their categories too: the overrun has to arrive in
            // the system category and the interruption in the generic one, or no restart follows.
            const bool interrupted = error.Code() == std::make_error_code(std::errc::interrupted);
            // This error stays raised across the retries until _applyEnumeration has stored a
            // complete list and removes it.
            if (interrupted)
                _brain.SetError(kEnumerationErrorCode, L"Network interfaces not enumerated: " + text);
            again = overrun || interrupted;
        } catch (const std::exception& error) {
            _log(L"NetController exception: " + text::UTF8_UTF16(error.what()), 0);
        }
        // Other failures leave the flag false and end the thread; monitoring then stays off until
        // Deinit and Init are called.
        if (!again)
            break;
        // Runs that fail soon after their start wait longer and longer before the next.
        if (std::chrono::steady_clock::now() - runStart >= _options.steadyRun || pause.count() == 0)
            pause = _options.firstRestartPause;
        else
            pause = std::min(pause * 2, _options.lastRestartPause);
        std::unique_lock<std::mutex> lock(_ioMutex);
        _log(L"restarting monitoring in " + std::to_wstring(pause.count()) + L" ms", 0);
        // The predicate is tested before waiting, so a stop requested while the run was failing
        // ends the loop without a pause. The lock is held from this test until the new _io is in
        // place, which leaves no gap for a stop to miss it.
        if (_stopCv.wait_for(lock, pause, [this] { return _stopRequested; })) {
            _endedByStop.store(true);
            break;
        }
        // A new context rather than a reused one: handlers left over from the failed run go away
        // with the old context.
        io = std::make_shared<boost::asio::io_context>();
        _io = io;
    }
    // Each break of the loop leads here, so Deinit is also released when the run failed by itself.
    _waiter.NotifyOne();
}

// ---- monitoring thread

void NetController::_onEnumerationCompleted(const std::shared_ptr<Activity>& activity,
                                            const Network::NetMonitor& monitor) {
    // The monitor hands out its own shared objects and goes on changing them on this thread, so
    // the brain is given copies by value.
    std::vector<Network::NetInterface> interfaces;
    for (const auto& iface : monitor.ListNetworkInterfaces())
        interfaces.push_back(*iface);
    _post(activity, [this, interfaces = std::move(interfaces)] { _applyEnumeration(interfaces); });
}

void NetController::_onInterfaceAdded(const std::shared_ptr<Activity>& activity,
                                      std::shared_ptr<Network::NetInterface> iface) {
    // The copy is taken here, on the monitoring thread, for the same reason as in the enumeration;
    // an empty pointer is ignored.
    if (iface)
        _post(activity, [this, copy = *iface] { _applyInterfaceAdded(copy); });
}

void NetController::_onInterfaceRemoved(const std::shared_ptr<Activity>& activity,
                                        std::shared_ptr<Network::NetInterface> iface) {
    if (iface)
        _post(activity, [this, copy = *iface] { _applyInterfaceRemoved(copy); });
}

void NetController::_onNetworkStateChanged(const std::shared_ptr<Activity>& activity,
                                           std::shared_ptr<Network::NetInterface> iface,
                                           Network::InterfaceState oldState, Network::InterfaceState newState) {
    // Both states travel beside the copy, since the interface alone cannot tell what it changed
    // from.
    if (iface)
        _post(activity, [this, copy = *iface, oldState, newState] { _applyStateChanged(copy, oldState, newState); });
}

void NetController::_onAddressAdded(const std::shared_ptr<Activity>& activity,
                                    std::shared_ptr<Network::NetInterface> iface, const Network::NetAddress& address) {
    // The capture copies the address although the parameter is a reference, which may be gone by
    // the time the work runs.
    if (iface)
        _post(activity, [this, copy = *iface, address] { _applyAddressChange(copy, address, true); });
}

void NetController::_onAddressRemoved(const std::shared_ptr<Activity>& activity,
                                      std::shared_ptr<Network::NetInterface> iface, const Network::NetAddress& address) {
    if (iface)
        _post(activity, [this, copy = *iface, address] { _applyAddressChange(copy, address, false); });
}

// ---- brain thread

namespace {

// The stored record's clone to change, or empty when there is no record to change.
std::shared_ptr<NetworkStateValue> NetControllerStoredClone(BaseBrain& brain) {
    const auto stored = brain.GetStorageProxy()->GetValue<NetworkStateValue>(NetworkStateTypeId);
    return stored ? stored->Clone() : nullptr;
}

// Replaces the whole record. The name of the operation is recorded with single changes, while the
// enumeration passes null and stores without one.
void NetControllerStore(BaseBrain& brain, std::shared_ptr<NetworkStateValue> value, const wchar_t* operation) {
    brain.GetStorageProxy()->SetValue(NetworkStateTypeId, std::move(value),
                                      operation != nullptr ? Storage::OperationInfo::CreateSystem(operation) : nullptr);
}

}  // namespace

void NetController::_applyRunStarted() {
    // Closes the gate for changes until this run's own enumeration has been applied, so that they
    // cannot be mixed into the list of an earlier run.
    _enumerationCompleted = false;
    if (_brain.GetStorageProxy()->GetAnyTypeValue(NetworkStateTypeId))
        _brain.GetStorageProxy()->SetAnyTypeValue(NetworkStateTypeId, nullptr, nullptr);
}

void NetController::_applyEnumeration(const std::vector<Network::NetInterface>& interfaces) {
    std::shared_ptr<NetworkStateValue> value = NetworkStateValue::CreateNewValue();
    if (!value)
        value = std::make_shared<NetworkStateValue>();
    // The record starts from a new value, so interfaces that vanished between two runs drop out.
    // Should a name occur twice, the later entry wins.
    for (const Network::NetInterface& iface : interfaces)
        value->interfaces[text::UTF8_UTF16(iface.name)] = iface;
    NetControllerStore(_brain, value, nullptr);
    // Set after the store, because from here on changes expect a record they can clone.
    _enumerationCompleted = true;
    _brain.RemoveError(kEnumerationErrorCode);
    _brain.FireAsyncEvent(std::make_shared<Network::NetInterfaceEnumerationCompletedEvent>());
}

// A change applies only after the enumeration has been stored, and only to a stored record:
// a copy of it to change and store, or null.
static std::shared_ptr<NetworkStateValue> NetControllerChangeableState(BaseBrain& brain, bool enumerationCompleted) {
    return enumerationCompleted ? NetControllerStoredClone(brain) : nullptr;
}

void NetController::_applyInterfaceAdded(const Network::NetInterface& iface) {
    std::shared_ptr<NetworkStateValue> state = NetControllerChangeableState(_brain, _enumerationCompleted);
    if (!state)
        return;
    const std::wstring name = text::UTF8_UTF16(iface.name);
    // An entry already stored under this name is kept, as emplace does not overwrite; the record
    // is stored and the event fired either way.
    state->interfaces.emplace(name, iface);
    _log(wstring_format(L"Network interface %ls was added", name.c_str()), 2);
    NetControllerStore(_brain, state, L"NetController::InterfaceAdded");
    _brain.FireAsyncEvent(std::make_shared<Network::NetInterfaceAddedEvent>(iface));
}

void NetController::_applyInterfaceRemoved(const Network::NetInterface& iface) {
    std::shared_ptr<NetworkStateValue> state = NetControllerChangeableState(_brain, _enumerationCompleted);
    if (!state)
        return;
    const std::wstring name = text::UTF8_UTF16(iface.name);
    // Storage is written just when an entry was really erased, but the log line and the event
    // follow in both cases.
    if (state->interfaces.erase(name) != 0)
        NetControllerStore(_brain, state, L"NetController::InterfaceRemoved");
    _log(wstring_format(L"Network interface %ls was removed", name.c_str()), 2);
    _brain.FireAsyncEvent(std::make_shared<Network::NetInterfaceRemovedEvent>(iface));
}

void NetController::_applyStateChanged(const Network::NetInterface& iface, Network::InterfaceState oldState,
                                       Network::InterfaceState newState) {
    std::shared_ptr<NetworkStateValue> state = NetControllerChangeableState(_brain, _enumerationCompleted);
    if (!state)
        return;
    const std::wstring name = text::UTF8_UTF16(iface.name);
    const auto found = state->interfaces.find(name);
    // For a known interface just the state is replaced, which keeps the addresses that earlier
    // changes put into the entry. An unknown one is taken over whole from the copy.
    if (found != state->interfaces.end())
        found->second.state = newState;
    else
        state->interfaces.emplace(name, iface);
    const std::wstring from = Network::InterfaceState2Str(oldState);
    const std::wstring to = Network::InterfaceState2Str(newState);
    _log(wstring_format(L"Network interface %ls changed state from %ls to %ls", name.c_str(), from.c_str(), to.c_str()),
         2);
    // Stored before the event is fired, so a handler that reads the storage finds the new state.
    NetControllerStore(_brain, state, L"NetController::InterfaceStateChanged");
    _brain.FireAsyncEvent(std::make_shared<Network::NetInterfaceStateChangedEvent>(iface));
}

// Serves both directions, with `added` choosing the operation, the log text and the operation
// name. An address of an interface that is not in the record changes no entry.
void NetController::_applyAddressChange(const Network::NetInterface& iface, const Network::NetAddress& address,
                                        bool added) {
    std::shared_ptr<NetworkStateValue> state = NetControllerChangeableState(_brain, _enumerationCompleted);
    if (!state)
        return;
    const std::wstring name = text::UTF8_UTF16(iface.name);
    const auto found = state->interfaces.find(name);
    if (found != state->interfaces.end()) {
        if (added)
            found->second.AddNetworkAddress(address);
        else
            found->second.RemoveNetworkAddress(address);
    }
    const std::wstring ip = text::UTF8_UTF16(address.getIpString());
    if (added)
        _log(wstring_format(L"Network address %ls was added to interface %ls", ip.c_str(), name.c_str()), 2);
    else
        _log(wstring_format(L"Network address %ls was removed from interface %ls", ip.c_str(), name.c_str()), 2);
    NetControllerStore(_brain, state,
                       added ? L"NetController::InterfaceAddressAdded" : L"NetController::InterfaceAddressRemoved");
}

}  // namespace Core
