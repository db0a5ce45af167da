#pragma once

// The worker of NetMonitor: the rtnetlink socket on the io_context, the dump requests, the
// datagram reads and the parsing of link and address messages into the interface table.

#include <linux/netlink.h>

#include <array>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/NetMonitor.h"

namespace Network {

class NetMonitor::Impl final : public INetMonitor {
public:
    Impl(NetMonitor& owner, boost::asio::io_context& io);
    Impl(NetMonitor& owner, boost::asio::io_context& io, int datagramFd, uint32_t portId);
    // Closes the socket: its pending operations complete as aborted and find the object gone.
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    uint32_t GetCapabilities() const override { return 31; }
    std::shared_ptr<NetInterface> GetNetworkInterface(const std::string& name) const override;
    std::vector<std::shared_ptr<NetInterface>> ListNetworkInterfaces() const override;

    DropCounts GetDropCounts() const { return _drops; }
    void SetReadFault(ReadFault fault) { _readFault = std::move(fault); }

    static constexpr size_t kReceiveBufferSize = 16384;
    // An interrupted dump is asked for again after a pause that doubles from the first to the
    // last; after kDumpTries interrupted answers in a row the enumeration fails.
    static constexpr unsigned kDumpTries = 6;
    static constexpr std::chrono::milliseconds kFirstDumpPause{10};
    static constexpr std::chrono::milliseconds kLastDumpPause{160};
    // Notifications kept during the enumeration, to be applied after it; beyond these the
    // enumeration starts again from the links.
    static constexpr size_t kKeptNotificationBytes = 2u << 20;

private:
    void _construct();
    void _initSocket(boost::asio::io_context& io);
    void _adopt(boost::asio::io_context& io, int fd);
    void _sendDumpRequest(uint16_t type);
    void _askForDumpAgain(uint16_t type);
    void _keepNotification(size_t size);
    void _applyKeptNotifications();
    void _doAsyncRead();
    void _handleRead(const boost::system::error_code& error);
    [[noreturn]] void _readFailed(int error);
    void _parseNetlinkMessage(const unsigned char* data, size_t size);
    void _parseLinkMessage(const unsigned char* message, const nlmsghdr& header);
    void _parseAddressMessage(const unsigned char* message, const nlmsghdr& header);
    void _updateInterfaceState(const std::shared_ptr<NetInterface>& iface, uint8_t operState);
    void _endOfDump();
    void _traceMessage(const nlmsghdr& header);
    bool _isEnumerating() const { return _linkDump || _addressDump; }
    bool _tracing(int level) const;
    void _log(const std::wstring& text, int level) const;

    NetMonitor& _owner;
    std::unordered_map<int32_t, std::shared_ptr<NetInterface>> _table;
    alignas(8) std::array<unsigned char, kReceiveBufferSize> _buffer{};
    std::shared_ptr<boost::asio::posix::stream_descriptor> _socket;
    uint32_t _portId = 0;
    uint32_t _sequence = 0;
    bool _linkDump = false;
    bool _addressDump = false;
    // Set when a message of the dump now being answered carried NLM_F_DUMP_INTR: its DONE asks
    // for the dump again. _dumpTries counts the interrupted answers in a row.
    bool _dumpInterrupted = false;
    unsigned _dumpTries = 0;
    std::unique_ptr<boost::asio::steady_timer> _dumpTimer;
    // Kernel notifications read during the enumeration, whole datagrams in arrival order; when
    // they outgrow the bound they are given up and the enumeration is repeated.
    std::deque<std::vector<unsigned char>> _keptNotifications;
    size_t _keptBytes = 0;
    bool _keptOverflow = false;
    // Only the kernel (port 0) speaks on a netlink socket; a handed-over descriptor has no
    // such sender address.
    bool _checkSender = true;
    DropCounts _drops;
    ReadFault _readFault;
    std::shared_ptr<IDebugLog> _debugLog;
    const std::wstring _logPrefix = L"NetMonitor: ";
    bool _logOn = false;
    // Pending handlers hold it weakly: once the object is gone they do nothing.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace Network
