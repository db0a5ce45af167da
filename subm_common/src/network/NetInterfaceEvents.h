#pragma once

// The brain events of the network controller: the enumeration of a monitoring run has been
// stored (110021), and an interface was added (110022), removed (110023) or changed its state
// (110024). Each carries a copy of the interface as the monitor saw it at the change.

#include <utility>

#include "SyncEvent.h"
#include "network/NetInterface.h"

namespace Network {

class NetInterfaceEnumerationCompletedEvent : public Sync::Event {
public:
    NetInterfaceEnumerationCompletedEvent() : Sync::Event(Sync::EventIds::NetInterfaceEnumerationCompleted) {}
};

class NetInterfaceAddedEvent : public Sync::Event {
public:
    explicit NetInterfaceAddedEvent(NetInterface iface)
        : Sync::Event(Sync::EventIds::NetInterfaceAdded), Interface(std::move(iface)) {}
    const NetInterface Interface;
};

class NetInterfaceRemovedEvent : public Sync::Event {
public:
    explicit NetInterfaceRemovedEvent(NetInterface iface)
        : Sync::Event(Sync::EventIds::NetInterfaceRemoved), Interface(std::move(iface)) {}
    const NetInterface Interface;
};

// The interface holds its new state.
class NetInterfaceStateChangedEvent : public Sync::Event {
public:
    explicit NetInterfaceStateChangedEvent(NetInterface iface)
        : Sync::Event(Sync::EventIds::NetInterfaceStateChanged), Interface(std::move(iface)) {}
    const NetInterface Interface;
};

}  // namespace Network
