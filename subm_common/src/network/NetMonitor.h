#pragma once

// The network monitor: a table of the machine's Ethernet and loopback interfaces with their IP
// addresses, MTU and link state, kept from the kernel's routing-netlink socket. At start it asks
// for a dump of the links, then of the addresses, and from then on follows the kernel's
// notifications; every change is reported through the seven notifications of
// NetEventsNotifier.h. Notifications that arrive during the dumps are applied after them, in
// their order, before EnumerationCompleted; a dump the kernel marks interrupted is asked for
// again, a few times with a growing pause.
//
//     boost::asio::io_context io;
//     Network::NetMonitor monitor(io);          // socket set up, link dump requested
//     monitor.SubscribeEnumerationCompleted([&] { ... monitor.ListNetworkInterfaces() ... });
//     io.run();                                 // everything happens inside run
//
// The monitor lives on one thread, the one that runs the io_context, and takes no locks. It is
// destroyed after run has returned, before the io_context.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/INetMonitor.h"
#include "network/NetEventsNotifier.h"

class IDebugLog;

namespace boost::asio {
class io_context;
}

namespace Network {

class NetMonitor : public INetMonitor, public NetEventsNotifierStub {
public:
    class Impl;

    // Creates and binds the rtnetlink socket, arms the first read and sends the link-dump
    // request; nothing is received before the owner runs io. Socket set-up failures raise
    // INetMonitor::Error ("Cannot create netlink socket (...)" and the like), a refused
    // registration with io a boost::system::system_error.
    explicit NetMonitor(boost::asio::io_context& io);
    // The same over an open datagram descriptor that the monitor takes over (closed also when
    // construction fails), standing for a netlink socket bound to portId: the read, request and
    // parse path of the first constructor, without the sender check (such a descriptor has no
    // netlink sender address).
    NetMonitor(boost::asio::io_context& io, int datagramFd, uint32_t portId);
    ~NetMonitor();

    NetMonitor(const NetMonitor&) = delete;
    NetMonitor& operator=(const NetMonitor&) = delete;

    uint32_t GetCapabilities() const override;
    std::shared_ptr<NetInterface> GetNetworkInterface(const std::string& name) const override;
    std::vector<std::shared_ptr<NetInterface>> ListNetworkInterfaces() const override;

    // Datagrams read and dropped unparsed: sent by another socket than the kernel's, or cut by
    // the kernel to the receive buffer.
    struct DropCounts {
        uint64_t foreignSender = 0;
        uint64_t truncated = 0;
    };
    DropCounts GetDropCounts() const;

    // Fault injection, for owners that must show how they meet a failed read: asked each time
    // the socket is readable, before the datagram is read; a non-zero errno value makes that
    // read fail with it as if the system had refused it.
    using ReadFault = std::function<int()>;
    void SetReadFault(ReadFault fault);

private:
    friend class Impl;

    std::shared_ptr<IDebugLog> _debugLog;
    const std::wstring _logPrefix = L"NetworkMonitor: ";
    bool _logOn = false;
    // Last member: it goes first, before the callbacks it notifies.
    std::unique_ptr<Impl> _impl;
};

}  // namespace Network
