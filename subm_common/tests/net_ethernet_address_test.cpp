/*
 * Checks how Ethernet addresses are read from text, classified and written back. Both tests run a
 * table of rows through Address and print the offending text or address on a mismatch. Text that
 * does not parse gives the null address, so a rejected row expects all zeros.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unordered_set>

#include "network/EthernetAddress.h"

namespace net_ethernet_address_test {

using Network::ethernet::Address;

TEST(EthernetAddress, FromStringAcceptsOneSeparatorKindAndNothingElse) {
    struct Row {
        const char* text;
        const char* expected;  // ToString(':') of the result
    };
    // Hex digits of either case come out in lower case, and a one-digit group is padded: "0" is
    // written as "00".
    const Row rows[] = {
        {"00:1A:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
        {"0-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5e"},
        {"ff:ff:ff:ff:ff:ff", "ff:ff:ff:ff:ff:ff"},
        {"00:1a-2b:3c:4d:5e", "00:00:00:00:00:00"},   // mixed separators
        {"00:1a:2b:3c:4d", "00:00:00:00:00:00"},      // five groups
        {"00:1a:2b:3c:4d:5e:", "00:00:00:00:00:00"},  // trailing character
        {"001a2b3c4d5e", "00:00:00:00:00:00"},        // no separators
        {"00:1a:2b:3c:4d:100", "00:00:00:00:00:00"},  // a three-digit group
        {"", "00:00:00:00:00:00"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Address::FromString(row.text).ToString(':'), row.expected) << row.text;
    // The explicit length 19 keeps the embedded NUL and the x behind it. A parser that stopped at
    // the NUL would see 17 valid characters and accept them.
    EXPECT_TRUE(Address::FromString(std::string("00:1a:2b:3c:4d:5e\0x", 19)).IsNull());
}

TEST(EthernetAddress, ClassifiesAndWrites) {
    struct Row {
        Address address;
        bool broadcast, multicast, null;
    };
    // Broadcast counts as multicast too: the lowest bit of the first octet, which marks a group
    // address, is set in ff and 01 but not in 00.
    const Row rows[] = {
        {Network::ethernet::GetBroadcastAddress(), true, true, false},
        {Network::ethernet::GetDefaultMulticastAddress(), false, true, false},
        {Address(), false, false, true},
        {Address(0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e), false, false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.address.IsBroadcast(), row.broadcast) << row.address;
        EXPECT_EQ(row.address.IsMulticast(), row.multicast) << row.address;
        EXPECT_EQ(row.address.IsNull(), row.null) << row.address;
    }
    EXPECT_EQ(Network::ethernet::GetBroadcastAddress().ToString('-'), "ff-ff-ff-ff-ff-ff");
    const unsigned char bytes[6] = {0x01, 0x00, 0x5e, 0x00, 0x17, 0xaa};
    std::ostringstream os;
    os << Address(bytes);
    EXPECT_EQ(os.str(), "01:00:5e:00:17:aa");
    EXPECT_EQ(Address(bytes), Network::ethernet::GetDefaultMulticastAddress());
}

}  // namespace net_ethernet_address_test
