#pragma once

// The network controller keeps the stored record "NetworkState" equal to the machine's network
// interfaces. A thread of its own runs the network monitor; once the monitor has enumerated the
// interfaces the whole state is stored, and from then on every interface and address change is
// applied to the record and interface changes are announced as brain events 110021 to 110024
// (network/NetInterfaceEvents.h). Readers read the record, never the monitor.
//
// The monitoring thread never waits on the brain: each change goes to the brain thread as one
// task (read the record, clone, change, store, fire the event), in the kernel's order. A
// receive-buffer overrun, or an enumeration whose dumps the kernel kept interrupting, starts a
// new run after a pause that grows while runs keep failing soon after their start; the new run
// enumerates and stores anew. An enumeration given up is listed in the brain's error list
// (kEnumerationErrorCode) until a run has stored one. Any other monitor failure ends
// monitoring until the next start.
//
// The brain makes it with CreateNetworkController; it starts on the service-started event
// (110002) and stops on the stopping event (110003).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CoreBaseBrain.h"
#include "CoreController.h"
#include "EventWaiter.h"
#include "errors/ErrInfo.h"
#include "network/NetAddress.h"
#include "network/NetInterface.h"

class IDebugLog;

namespace boost::asio {
class io_context;
}
namespace Network {
class NetMonitor;
}

namespace Core {

struct NetControllerOptions {
    // How long a stop waits for the monitoring run to end before it says so.
    std::chrono::milliseconds stopWait{1000};
    // The pause at the end of every stop.
    std::chrono::milliseconds pauseAfterStop{1000};
    // The pause before a run that follows a failed one: the first after a run that lasted at
    // least `steadyRun`, doubled after each shorter one up to the last.
    std::chrono::milliseconds firstRestartPause{50};
    std::chrono::milliseconds lastRestartPause{5000};
    std::chrono::milliseconds steadyRun{10000};
    // Called on the monitoring thread with each monitor a run has built (runs count from 0),
    // before it reads anything: the place where a test installs a read fault.
    std::function<void(Network::NetMonitor&, unsigned run)> onMonitorBuilt;
};

class NetController : public Controller<BaseBrain, unsigned int> {
public:
    static constexpr const wchar_t* LogStringKey = L"NetworkController";
    // Listed in the brain's error list while the interfaces could not be enumerated.
    static constexpr uint32_t kEnumerationErrorCode = 1002;

    NetController(BaseBrain& brain, unsigned int id, NetControllerOptions options = {});
    // Stops monitoring first.
    ~NetController() override;

    // Starts the monitoring thread (brain thread, on 110002). Refused while a run is active.
    ErrInfo Init();
    // Stops the monitoring thread and joins it, then pauses (on 110003, and from the
    // destructor). Changes still queued for the brain thread are dropped.
    void Deinit();

private:
    // What one start shares between the monitoring thread and its brain tasks: a task does
    // nothing once the start it belongs to is being stopped.
    struct Activity {
        std::atomic<bool> active{true};
    };

    void _process(std::shared_ptr<Activity> activity, std::shared_ptr<boost::asio::io_context> io);
    // Queues work for the brain thread that runs only while the activity is active.
    void _post(const std::shared_ptr<Activity>& activity, std::function<void()> work);

    // Monitoring thread: copy what changed, queue it.
    void _onEnumerationCompleted(const std::shared_ptr<Activity>& activity, const Network::NetMonitor& monitor);
    void _onInterfaceAdded(const std::shared_ptr<Activity>& activity, std::shared_ptr<Network::NetInterface> iface);
    void _onInterfaceRemoved(const std::shared_ptr<Activity>& activity, std::shared_ptr<Network::NetInterface> iface);
    void _onNetworkStateChanged(const std::shared_ptr<Activity>& activity, std::shared_ptr<Network::NetInterface> iface,
                                Network::InterfaceState oldState, Network::InterfaceState newState);
    void _onAddressAdded(const std::shared_ptr<Activity>& activity, std::shared_ptr<Network::NetInterface> iface,
                         const Network::NetAddress& address);
    void _onAddressRemoved(const std::shared_ptr<Activity>& activity, std::shared_ptr<Network::NetInterface> iface,
                           const Network::NetAddress& address);

    // Brain thread.
    void _applyRunStarted();
    void _applyEnumeration(const std::vector<Network::NetInterface>& interfaces);
    void _applyInterfaceAdded(const Network::NetInterface& iface);
    void _applyInterfaceRemoved(const Network::NetInterface& iface);
    void _applyStateChanged(const Network::NetInterface& iface, Network::InterfaceState oldState,
                            Network::InterfaceState newState);
    void _applyAddressChange(const Network::NetInterface& iface, const Network::NetAddress& address, bool added);

    void _log(const std::wstring& text, int level) const;

    const NetControllerOptions _options;
    std::shared_ptr<IDebugLog> _debugLog;
    const std::wstring _logPrefix = L"NetworkController: ";
    bool _logOn = false;

    // Guards the run's io_context and the stop request between Deinit and the monitoring
    // thread, which makes a new io_context for a run it starts again.
    std::mutex _ioMutex;
    std::condition_variable _stopCv;  // wakes a restart pause when the stop comes
    std::shared_ptr<boost::asio::io_context> _io;
    bool _stopRequested = false;

    std::shared_ptr<Activity> _activity;
    std::thread _thread;
    // Signalled by the monitoring thread when it ends, for whatever reason; _endedByStop is
    // set when its io_context's run returned (the stop ended it), not when an error did.
    EventWaiter _waiter;
    std::atomic<bool> _endedByStop{false};
    // Brain thread only (the tasks): false from the start of each run until its enumeration
    // has been stored.
    bool _enumerationCompleted = false;
};

}  // namespace Core
