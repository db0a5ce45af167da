/*
 * Keeps a table of the machine's Ethernet and loopback interfaces with their addresses, fed by a
 * route netlink socket, and tells the owner of each change. Construction starts the first read and
 * asks for a dump of the links; the end of that dump asks for the addresses, and the end of those
 * reports the enumeration as completed. Notifications that arrive during the dumps are set aside
 * and replayed over the finished table; later ones are parsed as they come. Everything after
 * construction runs in io_context handlers, and errors there are thrown out of them. No lock is
 * taken, so the getters must not run alongside the handlers.
 */
#include "network/detail/NetMonitorImpl.h"

// The C library's interface header first: the kernel's headers then leave out what it defines,
// in whatever order further sources of a unity batch include them.
#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "network/NetAddrImpl.h"
#include "text/text_conv.h"

namespace Network {

namespace {

// The dump request on the wire, in host byte order as netlink wants it. The address dump
// sends the same link-info body: the kernel reads only the family of either.
struct RtnlRequest {
    nlmsghdr header;
    ifinfomsg info;
    rtattr extMaskAttr;
    uint32_t extMask;
};
// 16 bytes of nlmsghdr, 16 of ifinfomsg, 4 of rtattr and 4 of mask: there is no padding, so the
// struct goes out exactly as it lies in memory.
static_assert(sizeof(RtnlRequest) == 40);

// Bits 0x1, 0x2, 0x10 and 0x100 add up to 0x113. No route group is among them; the route names in
// NetlinkTypeName serve the trace alone.
constexpr uint32_t kNetMonitorGroups = RTMGRP_LINK | RTMGRP_NOTIFY | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
static_assert(kNetMonitorGroups == 0x113);

std::string NetMonitorSystemText(int error) {
    return std::system_category().message(error);
}

// An unknown type gives an empty string, so the trace then shows the bare number.
const wchar_t* NetlinkTypeName(uint16_t type) {
    switch (type) {
        case NLMSG_NOOP: return L"<NOOP>";
        case NLMSG_ERROR: return L"<ERROR>";
        case NLMSG_DONE: return L"<DONE>";
        case NLMSG_OVERRUN: return L"<OVERRUN>";
        case RTM_NEWLINK: return L"<NEWLINK>";
        case RTM_DELLINK: return L"<DELLINK>";
        case RTM_NEWADDR: return L"<NEWADDR>";
        case RTM_DELADDR: return L"<DELADDR>";
        case RTM_NEWROUTE: return L"<NEWROUTE>";
        case RTM_DELROUTE: return L"<DELROUTE>";
        default: return L"";
    }
}

AddressFamily NetMonitorFamily(uint8_t family) {
    switch (family) {
        case AF_INET: return AddressFamily_V4;
        case AF_INET6: return AddressFamily_V6;
        default: return AddressFamily_Unspecified;
    }
}

// Universe, site and user-defined scopes all end as global.
AddressScope NetMonitorScope(uint8_t scope) {
    switch (scope) {
        case RT_SCOPE_LINK: return AddressScope_Link;
        case RT_SCOPE_HOST: return AddressScope_Host;
        case RT_SCOPE_NOWHERE: return AddressScope_Abonent;
        default: return AddressScope_Global;
    }
}

// Calls fn(type, payload, payloadSize) for each attribute of the area, by the RTA_OK and
// RTA_NEXT rule: only attributes that lie whole inside the area are looked at.
template <class Fn>
void ForEachNetlinkAttribute(const unsigned char* area, size_t size, Fn&& fn) {
    // What is left must hold at least the 4-byte attribute header before it is copied out. The
    // copy also spares the area any alignment demand.
    while (size >= sizeof(rtattr)) {
        rtattr attr;
        std::memcpy(&attr, area, sizeof(attr));
        // rta_len counts its own header, so less than 4 is malformed; a zero length would
        // otherwise keep the loop on the same spot.
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > size)
            return;
        fn(attr.rta_type, area + RTA_LENGTH(0), static_cast<size_t>(attr.rta_len - RTA_LENGTH(0)));
        // Attributes start on 4-byte boundaries: an IFLA_IFNAME of "eth0" with its NUL has rta_len
        // 9 and a step of 12. The last one may lack its padding, so the step can exceed what is
        // left; without the check below, the unsigned size would wrap.
        const size_t step = RTA_ALIGN(attr.rta_len);
        if (step >= size)
            return;
        area += step;
        size -= step;
    }
}

// In the AddressSanitizer build the part of the receive buffer that the last read did not
// fill is poisoned: parsing that strays past the received bytes is a fatal report there.
void MarkReceived(unsigned char* buffer, size_t received, size_t capacity) {
#if defined(__SANITIZE_ADDRESS__)
    // The whole buffer is opened first, since the previous read may have left a longer tail
    // poisoned than this one.
    ASAN_UNPOISON_MEMORY_REGION(buffer, capacity);
    ASAN_POISON_MEMORY_REGION(buffer + received, capacity - received);
#else
    (void)buffer;
    (void)received;
    (void)capacity;
#endif
}

uint32_t ReadU32(const unsigned char* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

}  // namespace

// The order matters: _construct sets up the log that _initSocket writes to, and _initSocket learns
// the port id that the dump request carries and its replies are matched by. The read is armed
// before the request is sent. _linkDump may be set last because asio does not run a handler from
// inside the call that starts the operation.
NetMonitor::Impl::Impl(NetMonitor& owner, boost::asio::io_context& io) : _owner(owner) {
    _construct();
    _initSocket(io);
    _doAsyncRead();
    _log(L"enumerating links", 4);
    _sendDumpRequest(RTM_GETLINK);
    _linkDump = true;
}

// Runs on a descriptor handed over by the caller, which belongs to this object from the call on:
// it is adopted first, so an exception in a later step still closes it. With _checkSender off the
// sender's address is not examined, and a read of 0 bytes means that the peer has gone. Replies
// must carry portId to be taken as the dump.
NetMonitor::Impl::Impl(NetMonitor& owner, boost::asio::io_context& io, int datagramFd, uint32_t portId)
    : _owner(owner) {
    _adopt(io, datagramFd);
    _construct();
    _checkSender = false;
    _portId = portId;
    _doAsyncRead();
    _log(L"enumerating links", 4);
    _sendDumpRequest(RTM_GETLINK);
    _linkDump = true;
}

NetMonitor::Impl::~Impl() {
    // The buffer's memory goes back to the allocator or to other uses, so no part of it may stay
    // poisoned.
    MarkReceived(_buffer.data(), _buffer.size(), _buffer.size());
    boost::system::error_code ignored;
    // Closing cancels the pending wait. Its handler still runs later, but finds _alive expired and
    // leaves without touching this object.
    if (_socket)
        _socket->close(ignored);
}

void NetMonitor::Impl::_adopt(boost::asio::io_context& io, int fd) {
    // The io_context makes its reactor on first use; should that fail, the descriptor is not
    // left open.
    try {
        _socket = std::make_shared<boost::asio::posix::stream_descriptor>(io);
        _socket->assign(fd);
    } catch (...) {
        _socket.reset();
        ::close(fd);
        throw;
    }
}

void NetMonitor::Impl::_construct() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Only the low 32 bits of the nanosecond count are kept. The value is just a starting point
    // that differs from run to run; _sendDumpRequest increments it, and a wrap is harmless.
    _sequence = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    Environment env;
    _debugLog = env->DebugLog();
    // Decided once, here: with a log level of 3 or less at this moment the object stays silent for
    // its whole life, even for its level 0 messages. Raising the level later does not turn it on.
    _logOn = _debugLog && _debugLog->GetLogLevel() > 3 && _debugLog->IsLogEnabled(L"NetMonitor");
}

bool NetMonitor::Impl::_tracing(int level) const {
    return _logOn && _debugLog && _debugLog->GetLogLevel() >= level;
}

void NetMonitor::Impl::_log(const std::wstring& text, int level) const {
    if (_tracing(level))
        _debugLog->LogRecord(_logPrefix + text, level);
}

void NetMonitor::Impl::_initSocket(boost::asio::io_context& io) {
    _log(L"is creating netlink socket", 4);
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        // errno is saved before anything else, since building the message may change it.
        const int error = errno;
        throw Error("Cannot create netlink socket (" + NetMonitorSystemText(error) + ")",
                    std::error_code(error, std::system_category()));
    }
    // Adopted before bind, so that the throws below leave the descriptor to _socket, which closes
    // it.
    _adopt(io, fd);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = 0;  // the kernel chooses the port id
    local.nl_groups = kNetMonitorGroups;
    // Binding also joins the groups. It comes before the first dump request, so a change made
    // while the dump runs arrives as a notification and is not missed.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        const int error = errno;
        throw Error("Cannot bind netlink socket (" + NetMonitorSystemText(error) + ")",
                    std::error_code(error, std::system_category()));
    }
    // The port id that the kernel picked has to be read back: _handleRead recognises the replies
    // to our dump by it.
    sockaddr_nl bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        const int error = errno;
        throw Error("Cannot obtain netlink socket address (" + NetMonitorSystemText(error) + ")",
                    std::error_code(error, std::system_category()));
    }
    if (length != sizeof(bound))
        throw Error("Wrong address length (" + std::to_string(length) + ")");
    if (bound.nl_family != AF_NETLINK)
        throw Error("Wrong address family (" + std::to_string(bound.nl_family) + ")");
    _portId = bound.nl_pid;
    _log(L"Our PID is " + std::to_wstring(_portId), 4);
}

void NetMonitor::Impl::_sendDumpRequest(uint16_t type) {
    // The handler below holds this pointer, which keeps the bytes alive until the write is over.
    // It captures nothing of the monitor, so it may run after the monitor is gone.
    auto request = std::make_shared<RtnlRequest>();
    std::memset(request.get(), 0, sizeof(RtnlRequest));
    request->header.nlmsg_len = sizeof(RtnlRequest);
    request->header.nlmsg_type = type;
    request->header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Each request gets a new number, so leftovers of an earlier dump no longer match and are
    // ignored by _handleRead.
    request->header.nlmsg_seq = ++_sequence;
    request->header.nlmsg_pid = _portId;
    request->info.ifi_family = AF_UNSPEC;
    // 4 bytes of header and 4 of payload make 8. The mask asks the kernel to leave the interface
    // statistics out of its link messages, which this code does not read.
    request->extMaskAttr.rta_len = RTA_LENGTH(sizeof(uint32_t));
    request->extMaskAttr.rta_type = IFLA_EXT_MASK;
    request->extMask = RTEXT_FILTER_SKIP_STATS;
    boost::asio::async_write(
        *_socket, boost::asio::buffer(request.get(), sizeof(RtnlRequest)),
        [request](const boost::system::error_code& error, size_t) {
            if (!error || error == boost::asio::error::operation_aborted)
                return;
            throw Error("Failed to send netlink request (" + error.message() + ")",
                        std::error_code(error.value(), std::system_category()));
        });
}

void NetMonitor::Impl::_doAsyncRead() {
    // Waits for readiness only; _handleRead receives by itself because it needs the sender's
    // address and the truncation flag. One wait is pending at a time, armed again by _handleRead.
    // The captured socket outlives the monitor if need be, so the handler must check alive before
    // it uses this.
    _socket->async_wait(boost::asio::posix::descriptor_base::wait_read,
                        [this, alive = std::weak_ptr<int>(_alive), socket = _socket](const boost::system::error_code& error) {
                            if (alive.expired())
                                return;
                            _handleRead(error);
                        });
}

// Does not return: callers count on the throw and have no return of their own after it. No new
// read is armed, so the monitoring ends here.
void NetMonitor::Impl::_readFailed(int error) {
    const std::string text = "Netlink socket read failed (" + NetMonitorSystemText(error) + ")";
    _log(text::UTF8_UTF16(text), 0);
    throw Error(text, std::error_code(error, std::system_category()));
}

void NetMonitor::Impl::_handleRead(const boost::system::error_code& error) {
    // Returning without _doAsyncRead ends the reading for good; this is the orderly way out.
    if (!_socket->is_open() || error == boost::asio::error::operation_aborted) {
        _log(L"Socket closed or operation aborted", 0);
        return;
    }
    if (error)
        _readFailed(error.value());
    // When set, this hook is asked before each receive; a non-zero result is handled as the errno
    // of a failed read.
    if (_readFault) {
        if (const int injected = _readFault())
            _readFailed(injected);
    }

    sockaddr_nl sender{};
    iovec vector{_buffer.data(), _buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // The last read may have left the tail poisoned, and recvmsg is given the full capacity to
    // write into.
    MarkReceived(_buffer.data(), _buffer.size(), _buffer.size());
    ssize_t received;
    do {
        received = ::recvmsg(_socket->native_handle(), &message, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        const int readError = errno;
        // Readiness may turn out to be false; with MSG_DONTWAIT that shows as this error and not
        // as a blocked io thread, and the wait is simply armed again.
        if (readError == EAGAIN || readError == EWOULDBLOCK) {
            _doAsyncRead();
            return;
        }
        // Other errors are final. That includes ENOBUFS, by which netlink says that its receive
        // queue overflowed and messages were lost.
        _readFailed(readError);
    }
    if (received == 0 && !_checkSender) {
        // A handed-over stream socket reads 0 only when its peer has gone.
        _log(L"Socket closed or operation aborted", 0);
        return;
    }
    const auto size = static_cast<size_t>(received);
    MarkReceived(_buffer.data(), size, _buffer.size());
    // The tail of a cut datagram is gone, so none of it is used, not even the messages that
    // arrived whole.
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        ++_drops.truncated;
        _log(L"datagram cut to the receive buffer, dropped", 0);
    } else if (_checkSender && (message.msg_namelen != sizeof(sender) || sender.nl_family != AF_NETLINK ||
                                sender.nl_pid != 0)) {
        ++_drops.foreignSender;
        _log(L"datagram from port " + std::to_wstring(sender.nl_pid) + L" dropped: only the kernel speaks here", 0);
    } else if (_isEnumerating()) {
        // The first header decides for the whole datagram. With the current sequence number and
        // our port id it is part of the running dump and is parsed at once. Anything else without
        // NLM_F_MULTI is a notification and is kept for later. A multi-part message with other
        // numbers belongs to a dump given up earlier and is ignored.
        nlmsghdr first{};
        if (size >= sizeof(first))
            std::memcpy(&first, _buffer.data(), sizeof(first));
        if (size >= sizeof(first) && first.nlmsg_seq == _sequence && first.nlmsg_pid == _portId)
            _parseNetlinkMessage(_buffer.data(), size);
        else if (size >= sizeof(first) && (first.nlmsg_flags & NLM_F_MULTI) == 0)
            _keepNotification(size);
        else
            _log(L"seq/pid mismatch, ignoring", 4);
    } else {
        // Once enumeration is over there is no request to match, so the numbers are not compared.
        _parseNetlinkMessage(_buffer.data(), size);
    }
    // Armed only after the parsing, because the next read overwrites _buffer.
    _doAsyncRead();
}

void NetMonitor::Impl::_traceMessage(const nlmsghdr& header) {
    // Checked here as well as in _log, so that the text is not built for every message when nobody
    // reads it.
    if (!_tracing(4))
        return;
    std::wstring text = L"Parsing ";
    if ((header.nlmsg_flags & NLM_F_MULTI) != 0)
        text += L"multi-part ";
    text += L"message type=" + std::to_wstring(header.nlmsg_type) + NetlinkTypeName(header.nlmsg_type) +
            L" len=" + std::to_wstring(header.nlmsg_len) + L" seq=" + std::to_wstring(header.nlmsg_seq) +
            L" pid=" + std::to_wstring(header.nlmsg_pid);
    _log(text, 4);
}

void NetMonitor::Impl::_parseNetlinkMessage(const unsigned char* data, size_t size) {
    size_t offset = 0;
    // offset stays at or below size, so the subtraction cannot wrap.
    while (size - offset >= sizeof(nlmsghdr)) {
        const size_t remaining = size - offset;
        const unsigned char* message = data + offset;
        nlmsghdr header;
        std::memcpy(&header, message, sizeof(header));
        // A length shorter than the header or longer than the rest of the datagram leaves no way
        // to find the next message, so the rest is given up.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > remaining)
            return;
        _traceMessage(header);
        if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
            if (!_isEnumerating()) {
                _log(L"Netlink dump was interrupted", 0);
                if (header.nlmsg_type == NLMSG_DONE)
                    _endOfDump();
                return;
            }
            // The kernel's tables changed under the dump: what it sends is read to its end,
            // and the dump is asked for again at its DONE.
            if (!_dumpInterrupted)
                _log(L"Netlink dump was interrupted", 0);
            _dumpInterrupted = true;
        }
        switch (header.nlmsg_type) {
            case NLMSG_ERROR:
                if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    int error;
                    std::memcpy(&error, message + NLMSG_HDRLEN, sizeof(error));
                    // The kernel sends the error as a negative errno. It is widened to 64 bits
                    // before the sign is turned, because negating -2147483648 would overflow an
                    // int; that value ends clamped to 2147483647. Zero is a plain acknowledgement.
                    if (error != 0)
                        _log(text::UTF8_UTF16(NetMonitorSystemText(static_cast<int>(std::min<int64_t>(
                            error < 0 ? -static_cast<int64_t>(error) : error, INT32_MAX)))),
                             0);
                    else
                        _log(L"ACK received", 4);
                } else {
                    _log(L"Truncated NLMSG_ERROR", 4);
                }
                break;
            case NLMSG_DONE:
                _endOfDump();
                return;
            case RTM_NEWLINK:
            case RTM_DELLINK:
                _parseLinkMessage(message, header);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                _parseAddressMessage(message, header);
                break;
            default:
                break;
        }
        // Messages are padded to 4 bytes: one of 45 bytes is followed by the next at 48. The last
        // may come without its padding, hence the comparison before offset moves on.
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= remaining)
            return;
        offset += step;
    }
}

// Picks the next step after a DONE. Lost notifications come first, since starting over from the
// links also covers an interrupted dump. An interruption alone repeats just the dump that suffered
// it. Otherwise the links are followed by the addresses, and the addresses by completion.
void NetMonitor::Impl::_endOfDump() {
    if (!_isEnumerating())
        return;
    if (_keptOverflow) {
        // Notifications were lost: the table may hold what the kernel no longer does, so the
        // enumeration starts afresh. Nobody has seen the table as complete yet.
        _keptOverflow = false;
        _dumpInterrupted = false;
        _table.clear();
        _linkDump = true;
        _addressDump = false;
        _askForDumpAgain(RTM_GETLINK);
        return;
    }
    if (_dumpInterrupted) {
        _dumpInterrupted = false;
        _askForDumpAgain(_linkDump ? RTM_GETLINK : RTM_GETADDR);
        return;
    }
    // Only a dump that ended cleanly gets here, so _dumpTries counts failures in a row.
    _dumpTries = 0;
    if (_linkDump) {
        _linkDump = false;
        _log(L"Enumerating addresses", 4);
        // Addresses are asked for after the links because _parseAddressMessage drops an address
        // whose interface is not in the table.
        _sendDumpRequest(RTM_GETADDR);
        _addressDump = true;
    } else if (_addressDump) {
        _addressDump = false;
        // Replayed before the owner is told of the completion, so that listeners find a table that
        // already includes the changes made during the dumps.
        _applyKeptNotifications();
        _log(L"Enumeration completed", 4);
        _owner.NotifyEnumerationCompleted();
    }
}

// Schedules the same request again after a growing pause, or throws when the count reaches
// kDumpTries. The dump flags stay set during the pause, so notifications go on being kept and none
// is applied early.
void NetMonitor::Impl::_askForDumpAgain(uint16_t type) {
    ++_dumpTries;
    if (_dumpTries >= kDumpTries)
        throw Error("Netlink dump was interrupted " + std::to_string(_dumpTries) +
                        " times in a row; the interfaces could not be enumerated",
                    std::make_error_code(std::errc::interrupted));
    // The pause doubles up to a ceiling: with a first pause P the tries wait P, 2P, 4P and so on,
    // at most kLastDumpPause. _dumpTries is at least 1 here, so the shift count is not negative.
    const auto pause = std::min(kFirstDumpPause * (1u << (_dumpTries - 1)), kLastDumpPause);
    _log(L"asking for the dump again in " + std::to_wstring(pause.count()) + L" ms", 4);
    if (!_dumpTimer)
        _dumpTimer = std::make_unique<boost::asio::steady_timer>(_socket->get_executor());
    _dumpTimer->expires_after(pause);
    _dumpTimer->async_wait([this, type, alive = std::weak_ptr<int>(_alive)](const boost::system::error_code& error) {
        // An error means that the timer was cancelled. alive is tested first, as the handler may
        // run after the monitor has been destroyed.
        if (alive.expired() || error)
            return;
        _sendDumpRequest(type);
    });
}

// Copies the datagram, as the next read reuses _buffer. Once the limit is passed, what was kept is
// freed and nothing more is stored, because _endOfDump will start the enumeration over.
void NetMonitor::Impl::_keepNotification(size_t size) {
    if (_keptOverflow)
        return;
    if (_keptBytes + size > kKeptNotificationBytes) {
        _log(L"notifications during the enumeration exceed " + std::to_wstring(kKeptNotificationBytes) +
                 L" bytes; enumerating again",
             0);
        _keptOverflow = true;
        _keptNotifications.clear();
        _keptBytes = 0;
        return;
    }
    _keptNotifications.emplace_back(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(size));
    _keptBytes += size;
}

void NetMonitor::Impl::_applyKeptNotifications() {
    // In arrival order, over the dumped table: each interface and address ends as its last
    // notification left it, and what no notification touched is as dumped.
    std::deque<std::vector<unsigned char>> kept = std::move(_keptNotifications);
    // A moved-from deque is valid but its content is unspecified; the clear makes it surely empty
    // and in step with _keptBytes.
    _keptNotifications.clear();
    _keptBytes = 0;
    for (const std::vector<unsigned char>& datagram : kept)
        _parseNetlinkMessage(datagram.data(), datagram.size());
}

void NetMonitor::Impl::_parseLinkMessage(const unsigned char* message, const nlmsghdr& header) {
    // A message too short for its link header is not read past its end.
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        _log(L"link message of " + std::to_wstring(header.nlmsg_len) + L" bytes too short, ignored", 4);
        return;
    }
    ifinfomsg info;
    std::memcpy(&info, message + NLMSG_HDRLEN, sizeof(info));
    // Other kinds, such as tunnels, do not enter the table, and their addresses are later dropped
    // as belonging to an unknown index.
    if (info.ifi_type != ARPHRD_ETHER && info.ifi_type != ARPHRD_LOOPBACK) {
        _log(L"unhandled interface type " + std::to_wstring(info.ifi_type), 4);
        return;
    }
    const auto found = _table.find(info.ifi_index);
    if (header.nlmsg_type == RTM_DELLINK) {
        if (found == _table.end())
            return;
        // This copy keeps the interface alive past the erase. The owner is told first, while the
        // interface can still be looked up.
        const std::shared_ptr<NetInterface> iface = found->second;
        _log(L"removing interface " + text::UTF8_UTF16(iface->name), 2);
        _owner.NotifyInterfaceRemoved(iface);
        _table.erase(info.ifi_index);
        return;
    }

    const bool isNew = found == _table.end();
    // A known interface is updated in place, so holders of the pointer see the new values without
    // asking again.
    const std::shared_ptr<NetInterface> iface = isNew ? std::make_shared<NetInterface>() : found->second;
    if (isNew)
        iface->SetIndex(info.ifi_index);
    iface->SetType(info.ifi_type == ARPHRD_ETHER ? InterfaceType_Ethernet : InterfaceType_Loopback);
    iface->SetFlags(info.ifi_flags);
    // Stays unknown when the message has no IFLA_OPERSTATE; _updateInterfaceState then goes by the
    // flags.
    uint8_t operState = linux_if::OPER_STATE_UNKNOWN;
    const size_t headerSize = NLMSG_LENGTH(sizeof(ifinfomsg));
    ForEachNetlinkAttribute(
        message + headerSize, header.nlmsg_len - headerSize,
        [&](uint16_t type, const unsigned char* payload, size_t payloadSize) {
            switch (type) {
                case IFLA_ADDRESS:
                    if (payloadSize == 6)
                        iface->SetEthernetAddress(ethernet::Address(payload));
                    break;
                case IFLA_BROADCAST:
                    if (payloadSize == 6)
                        iface->SetEthernetBroadcastAddress(ethernet::Address(payload));
                    break;
                case IFLA_IFNAME:
                    // The name ends at its NUL or, if there is none, at the end of the payload.
                    iface->SetName(std::string(reinterpret_cast<const char*>(payload),
                                               ::strnlen(reinterpret_cast<const char*>(payload), payloadSize)));
                    break;
                case IFLA_MTU:
                    if (payloadSize == 4) {
                        const uint32_t oldMtu = iface->mtu;
                        const uint32_t newMtu = ReadU32(payload);
                        // This happens in the middle of the attribute walk: attributes further on
                        // in the message are not yet applied when the owner is told.
                        if (iface->SetMtu(newMtu))
                            _owner.NotifyMtuChanged(iface, oldMtu, newMtu);
                    }
                    break;
                case IFLA_OPERSTATE:
                    if (payloadSize == 1)
                        operState = payload[0];
                    break;
                default:
                    break;
            }
        });
    // Done after the walk, since it needs both the flags and the operational state, which may
    // stand anywhere among the attributes.
    _updateInterfaceState(iface, operState);
    if (isNew) {
        _log(L"adding interface " + text::UTF8_UTF16(iface->name), 2);
        // Entered before the owner is told, so that a listener can already find the interface by
        // name.
        _table[info.ifi_index] = iface;
        _owner.NotifyInterfaceAdded(iface);
    }
}

// An operational state of up or dormant decides alone; otherwise the flags do. A loopback
// reporting unknown with LOWER_UP set is running; an Ethernet port with IFF_UP but no LOWER_UP has
// no carrier; without both flags it is down. The owner hears of it only if SetState reports a
// change.
void NetMonitor::Impl::_updateInterfaceState(const std::shared_ptr<NetInterface>& iface, uint8_t operState) {
    InterfaceState state;
    if (operState == linux_if::OPER_STATE_UP)
        state = InterfaceState_Running;
    else if (operState == linux_if::OPER_STATE_DORMANT)
        state = InterfaceState_Dormant;
    else if ((iface->flags & linux_if::FLAG_LOWER_UP) != 0 && (iface->flags & linux_if::FLAG_DORMANT) == 0)
        state = InterfaceState_Running;
    else
        state = (iface->flags & IFF_UP) != 0 ? InterfaceState_NoCarrier : InterfaceState_Down;
    const InterfaceState oldState = iface->state;
    if (iface->SetState(state))
        _owner.NotifyStateChanged(iface, oldState, state);
}

void NetMonitor::Impl::_parseAddressMessage(const unsigned char* message, const nlmsghdr& header) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        _log(L"address message of " + std::to_wstring(header.nlmsg_len) + L" bytes too short, ignored", 4);
        return;
    }
    ifaddrmsg info;
    std::memcpy(&info, message + NLMSG_HDRLEN, sizeof(info));
    // The kernel's address header has an unsigned index, while the table is keyed by the signed
    // one of the link header, hence the cast.
    const auto found = _table.find(static_cast<int32_t>(info.ifa_index));
    if (found == _table.end()) {
        _log(L"unknown interface index " + std::to_wstring(static_cast<int32_t>(info.ifa_index)), 4);
        return;
    }
    const std::shared_ptr<NetInterface> iface = found->second;
    NetAddress address;
    address.family = NetMonitorFamily(info.ifa_family);
    address.scope = NetMonitorScope(info.ifa_scope);
    address.prefixLength = info.ifa_prefixlen;
    address.flags = info.ifa_flags;
    const size_t headerSize = NLMSG_LENGTH(sizeof(ifaddrmsg));
    ForEachNetlinkAttribute(
        message + headerSize, header.nlmsg_len - headerSize,
        [&](uint16_t type, const unsigned char* payload, size_t payloadSize) {
            NetAddress::AddrImpl ip;
            switch (type) {
                // Taken for IPv6 only. For IPv4 on a point-to-point link this attribute holds the
                // peer's address, so the interface's own comes from IFA_LOCAL.
                case IFA_ADDRESS:
                    if (info.ifa_family == AF_INET6 && payloadSize == 16) {
                        boost::asio::ip::address_v6::bytes_type bytes;
                        std::memcpy(bytes.data(), payload, bytes.size());
                        // The scope id is left at 0 even for link-local addresses; the interface
                        // an address belongs to is known from the entry that holds it.
                        ip.address = boost::asio::ip::address_v6(bytes, 0);
                        address.setIp(ip);
                    }
                    break;
                case IFA_LOCAL:
                case IFA_BROADCAST:
                    if (info.ifa_family == AF_INET && payloadSize == 4) {
                        boost::asio::ip::address_v4::bytes_type bytes;
                        std::memcpy(bytes.data(), payload, bytes.size());
                        ip.address = boost::asio::ip::address_v4(bytes);
                        if (type == IFA_LOCAL)
                            address.setIp(ip);
                        else
                            address.setBroadcast(ip);
                    }
                    break;
                case IFA_FLAGS:
                    // The header has room for 8 flag bits only. This attribute carries all 32 and
                    // replaces them: 0x200, for example, would not fit in the header.
                    if (payloadSize == 4)
                        address.flags = ReadU32(payload);
                    break;
                default:
                    break;
            }
        });
    if (header.nlmsg_type == RTM_NEWADDR) {
        // The owner is told only if the interface's address list really changed, as the return
        // value says; the removal below follows the same rule.
        if (iface->AddNetworkAddress(address))
            _owner.NotifyAddressAdded(iface, address);
    } else if (iface->RemoveNetworkAddress(address)) {
        _owner.NotifyAddressRemoved(iface, address);
    }
}

// Walks the whole table, which is keyed by index and not by name. The result is null when no
// interface bears the name.
std::shared_ptr<NetInterface> NetMonitor::Impl::GetNetworkInterface(const std::string& name) const {
    for (const auto& [index, iface] : _table) {
        if (iface->name == name)
            return iface;
    }
    return {};
}

// The vector is a snapshot of which interfaces exist, but its pointers lead to the live objects,
// which later messages go on changing.
std::vector<std::shared_ptr<NetInterface>> NetMonitor::Impl::ListNetworkInterfaces() const {
    std::vector<std::shared_ptr<NetInterface>> list;
    list.reserve(_table.size());
    for (const auto& [index, iface] : _table)
        list.push_back(iface);
    return list;
}

}  // namespace Network
