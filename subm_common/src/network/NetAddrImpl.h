#pragma once

// The IP address a NetAddress holds. Kept apart from NetAddress.h so that only the producers
// and readers of raw addresses include Boost.Asio.

#include <boost/asio/ip/address.hpp>

#include "network/NetAddress.h"

namespace Network {

struct NetAddress::AddrImpl {
    boost::asio::ip::address address{boost::asio::ip::address_v4()};
};

}  // namespace Network
