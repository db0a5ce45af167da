#pragma once
// Test support for the network monitor and the network controller: crafted rtnetlink
// datagrams, shell commands, and running this test program again inside a network namespace of
// its own (`unshare -rn`), where links can be added and removed without touching the host.

// The C library's interface header before the kernel's, which then leave out what it defines.
#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_program.h"

namespace karbis_test {

// One datagram of netlink messages, built message by message in host byte order.
class NetlinkDatagram {
public:
    // Starts a message; its length is fixed by the next Begin or by Bytes.
    NetlinkDatagram& Begin(uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid) {
        _Close();
        _start = _bytes.size();
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = seq;
        header.nlmsg_pid = pid;
        _Append(&header, sizeof(header));
        _open = true;
        return *this;
    }
    NetlinkDatagram& Link(uint16_t type, uint32_t seq, uint32_t pid, int index, uint16_t arphrd, uint32_t flags) {
        Begin(type, seq != 0 ? NLM_F_MULTI : 0, seq, pid);
        ifinfomsg info{};
        info.ifi_family = AF_UNSPEC;
        info.ifi_type = arphrd;
        info.ifi_index = index;
        info.ifi_flags = flags;
        _Append(&info, sizeof(info));
        return *this;
    }
    NetlinkDatagram& Address(uint16_t type, uint32_t seq, uint32_t pid, uint8_t family, int index, uint8_t prefix,
                             uint8_t scope = RT_SCOPE_UNIVERSE, uint8_t flags = 0) {
        Begin(type, seq != 0 ? NLM_F_MULTI : 0, seq, pid);
        ifaddrmsg info{};
        info.ifa_family = family;
        info.ifa_prefixlen = prefix;
        info.ifa_flags = flags;
        info.ifa_scope = scope;
        info.ifa_index = static_cast<uint32_t>(index);
        _Append(&info, sizeof(info));
        return *this;
    }
    NetlinkDatagram& Attr(uint16_t type, const void* data, size_t size) {
        rtattr attr{};
        attr.rta_type = type;
        attr.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
        _Append(&attr, sizeof(attr));
        _Append(data, size);
        _bytes.resize(_start + NLMSG_ALIGN(_bytes.size() - _start));
        return *this;
    }
    NetlinkDatagram& AttrU32(uint16_t type, uint32_t value) { return Attr(type, &value, sizeof(value)); }
    NetlinkDatagram& AttrU8(uint16_t type, uint8_t value) { return Attr(type, &value, sizeof(value)); }
    NetlinkDatagram& AttrText(uint16_t type, const std::string& text) { return Attr(type, text.c_str(), text.size() + 1); }
    NetlinkDatagram& Done(uint32_t seq, uint32_t pid, uint16_t flags = NLM_F_MULTI) {
        Begin(NLMSG_DONE, flags, seq, pid);
        const int32_t zero = 0;
        _Append(&zero, sizeof(zero));
        return *this;
    }
    // An NLMSG_ERROR with its error field and the request's header (36 bytes), or only
    // `size` bytes of it.
    NetlinkDatagram& Error(uint32_t seq, uint32_t pid, int32_t error, size_t size = 36) {
        Begin(NLMSG_ERROR, 0, seq, pid);
        nlmsgerr body{};
        body.error = error;
        std::vector<unsigned char> raw(sizeof(body));
        std::memcpy(raw.data(), &body, sizeof(body));
        _Append(raw.data(), size - sizeof(nlmsghdr));
        return *this;
    }
    // Raw bytes after the last message, outside any message.
    NetlinkDatagram& Raw(const std::vector<unsigned char>& bytes) {
        _Close();
        _bytes.insert(_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Sets the length field of the last message to `length`, whatever follows.
    NetlinkDatagram& ClaimLength(uint32_t length) {
        _Close();
        std::memcpy(_bytes.data() + _start, &length, sizeof(length));
        return *this;
    }
    std::vector<unsigned char> Bytes() {
        _Close();
        return _bytes;
    }

private:
    void _Append(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        _bytes.insert(_bytes.end(), bytes, bytes + size);
    }
    void _Close() {
        if (!_open)
            return;
        _open = false;
        const auto length = static_cast<uint32_t>(_bytes.size() - _start);
        std::memcpy(_bytes.data() + _start, &length, sizeof(length));
        _bytes.resize(_start + NLMSG_ALIGN(length));
    }

    std::vector<unsigned char> _bytes;
    size_t _start = 0;
    bool _open = false;
};

inline std::string NetlinkSelfExe() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// How soon after the last change of a burst the stored network state must equal the kernel's:
// a second, and more where the sanitizers slow every step down.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds kNetlinkSettleLimit{3000};
#else
inline constexpr std::chrono::milliseconds kNetlinkSettleLimit{1000};
#endif

// True in the copy of this program that RunInNetworkNamespace started.
inline bool InNetworkNamespaceChild(const char* envVar) {
    return std::getenv(envVar) != nullptr;
}

// Runs the tests that `filter` names in a copy of this program inside a new network namespace
// (with envVar=1), at most `limitSec` seconds. Empty when the machine refuses the namespace.
inline std::optional<CommandResult> RunInNetworkNamespace(const std::string& envVar, const std::string& filter,
                                                          int limitSec = 240) {
    if (RunCapturing("unshare -rn true").exitCode != 0)
        return std::nullopt;
    const std::string cmd = UnsetShardCommand() + envVar + "=1 timeout " + std::to_string(limitSec) +
                            " unshare -rn '" + NetlinkSelfExe() + "' --gtest_filter=" + filter + " --gtest_color=no";
    return RunCapturing(cmd);
}

// `ip -json link` and `ip -json addr` of the namespace as sorted lines, through Python's own
// JSON reader: "link <index> <name> <mtu> <mac>" for Ethernet and loopback links, and
// "addr <name> <ip>/<prefix>" for their addresses. Empty when the tools fail.
inline std::vector<std::string> IpJsonView() {
    const char* script =
        "/usr/bin/python3 -c '"
        "import json, subprocess\n"
        "links = json.loads(subprocess.check_output([\"ip\", \"-json\", \"link\"]))\n"
        "addrs = json.loads(subprocess.check_output([\"ip\", \"-json\", \"addr\"]))\n"
        "kept = set()\n"
        "for l in links:\n"
        "    if l.get(\"link_type\") in (\"ether\", \"loopback\"):\n"
        "        kept.add(l[\"ifname\"])\n"
        "        print(\"link\", l[\"ifindex\"], l[\"ifname\"], l[\"mtu\"], l.get(\"address\", \"\"))\n"
        "for a in addrs:\n"
        "    if a[\"ifname\"] in kept:\n"
        "        for i in a.get(\"addr_info\", []):\n"
        "            print(\"addr\", a[\"ifname\"], \"%s/%d\" % (i[\"local\"], i[\"prefixlen\"]))\n"
        "'";
    const CommandResult run = RunCapturing(script);
    std::vector<std::string> lines;
    if (run.exitCode != 0)
        return lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Adds an Ethernet link of the first kind the kernel offers, from `kinds`
// ("dummy", "veth", "bridge", "tap"); the kind used, or empty.
inline std::string AddEthernetLink(const std::string& name, std::initializer_list<const char*> kinds) {
    for (const char* kind : kinds) {
        std::string cmd;
        if (std::string(kind) == "tap")
            cmd = "ip tuntap add dev " + name + " mode tap";
        else if (std::string(kind) == "veth")
            cmd = "ip link add " + name + " type veth peer name " + name + "p";
        else
            cmd = "ip link add " + name + " type " + kind;
        if (RunCapturing(cmd).exitCode == 0)
            return kind;
    }
    return std::string();
}

}  // namespace karbis_test
