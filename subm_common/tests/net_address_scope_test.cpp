/*
 * Checks how a network address treats the scope after the percent sign, and how Ethernet addresses
 * are hashed. The scope checks need a link called eth0, so one test starts this same program again
 * under `unshare -rn`, with an environment variable set and a filter naming a second test, which
 * does the work there. In an ordinary run that second test skips itself, and in the child run the
 * first one would. The hash is compared with values from a Python script that repeats its
 * arithmetic.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

#include "child_program.h"
#include "network/EthernetAddress.h"
#include "network/NetAddrImpl.h"
#include "network/NetAddress.h"

namespace net_address_scope_test {

std::string ScopeTestSelfExe() {
    char self[4096];
    // readlink does not end the text with a null, so the string is built from the returned count.
    // A failure gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

bool InScopeChild() {
    return std::getenv("KARBIS_NETADDR_SCOPE_CHILD") != nullptr;
}

// Runs only inside the network namespace that LinkLocalScopeNameRoundTrips makes: there it
// may add a link named eth0 without touching the host.
TEST(NetAddressScope, NamespaceChild) {
    if (!InScopeChild())
        GTEST_SKIP() << "runs inside a network namespace of its own only";
    // Kernels without dummy links still offer one of the others.
    bool added = false;
    // The kinds are tried in order and the first that succeeds ends the loop, so at most one eth0
    // is made. A tap needs `ip tuntap` instead of `ip link add`.
    for (const char* kind : {"dummy", "bridge", "tap"}) {
        const std::string cmd = std::string(kind) == "tap" ? "ip tuntap add dev eth0 mode tap"
                                                          : std::string("ip link add eth0 type ") + kind;
        if (karbis_test::RunCapturing(cmd).exitCode == 0) {
            added = true;
            break;
        }
    }
    ASSERT_TRUE(added) << "no link kind accepted";
    const unsigned index = ::if_nametoindex("eth0");
    ASSERT_NE(index, 0u);

    Network::NetAddress address;
    address.setIp(L"fe80::1%eth0");
    ASSERT_TRUE(address.getIp().address.is_v6());
    // The name must resolve to the kernel's index when parsed, and line up with the name again
    // when printed.
    EXPECT_EQ(address.getIp().address.to_v6().scope_id(), index);
    EXPECT_EQ(address.getIpString(), "fe80::1%eth0");
    // A global address keeps a numeric scope as a number.
    address.setIp(L"2001:db8::1%" + std::to_wstring(index));
    EXPECT_EQ(address.getIpString(), "2001:db8::1%" + std::to_string(index));
}

TEST(NetAddressScope, LinkLocalScopeNameRoundTrips) {
    if (InScopeChild())
        GTEST_SKIP();
    // Probes with a harmless command first, so that a machine forbidding namespaces skips the test
    // instead of failing it.
    if (karbis_test::RunCapturing("unshare -rn true").exitCode != 0)
        GTEST_SKIP() << "unshare -rn is not permitted here";
    const std::string cmd = karbis_test::UnsetShardCommand() + "KARBIS_NETADDR_SCOPE_CHILD=1 timeout 60 unshare -rn '" +
                            ScopeTestSelfExe() + "' --gtest_filter=NetAddressScope.NamespaceChild --gtest_color=no";
    const karbis_test::CommandResult run = karbis_test::RunCapturing(cmd);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // A child that skipped its test also exits with 0 but reports no passed test, so the exit code
    // alone would not show that the checks ran.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// The hash's arithmetic checked against Python's own unbounded integers.
TEST(EthernetAddressHash, MatchesAnIndependentComputation) {
    const char* texts[] = {"00:1a:2b:3c:4d:5e", "ff:ff:ff:ff:ff:ff", "00:00:00:00:00:00"};
    // Python integers do not wrap, so the script masks with M wherever 64-bit arithmetic would. `p
    // >> 64` is the high half of the product, folded into the low half by XOR.
    std::string cmd =
        "/usr/bin/python3 -c '"
        "import sys\n"
        "M = (1 << 64) - 1\n"
        "K, P, S = 0x78125CFCFCFF591D, 0xDF442D22CE4859B9, 0xE9B6294983B62AC8\n"
        "for t in sys.argv[1:]:\n"
        "    x = int.from_bytes(bytes.fromhex(t.replace(\":\", \"\")), \"little\")\n"
        "    p = ((x - K) & M) * P\n"
        "    b = ((S ^ (p & M) ^ (p >> 64)) - K) & M\n"
        "    p = b * P\n"
        "    print((p & M) ^ (p >> 64))\n"
        "'";
    for (const char* text : texts)
        cmd += std::string(" ") + text;
    const karbis_test::CommandResult run = karbis_test::RunCapturing(cmd);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::istringstream lines(run.output);
    // The script prints one number per argument in argument order, so the same loop pairs each
    // text with its value.
    for (const char* text : texts) {
        unsigned long long expected = 0;
        ASSERT_TRUE(lines >> expected) << run.output;
        EXPECT_EQ(std::hash<Network::ethernet::Address>()(Network::ethernet::Address::FromString(text)), expected)
            << text;
    }
}

}  // namespace net_address_scope_test
