/*
 * Carries each change from the code that detects it to the one function registered for that kind
 * of change. The abstract class pairs a Subscribe with a Notify for every kind, and the stub
 * implements the pair with a stored function that Notify calls directly, with no queue between.
 * The slots have no lock, so subscribing must not overlap a Notify on another thread. A
 * notification sent before its subscription is lost, because nothing is kept for later.
 */
#pragma once

// The seven notifications of the network monitor, one subscriber per kind:
//
//     monitor.SubscribeAddressAdded([](std::shared_ptr<NetInterface> iface, const NetAddress& a) { ... });
//
// A later subscription replaces the earlier one; an empty function clears the kind. Callbacks
// run synchronously on the thread that runs the monitor, while its table is being changed; an
// exception they throw leaves the monitor's read handling and the io_context's run.

#include <cstdint>
#include <functional>
#include <memory>

#include "network/NetAddress.h"
#include "network/NetEnums.h"
#include "network/NetInterface.h"

namespace Network {

using StateChangedCallback = std::function<void(std::shared_ptr<NetInterface>, InterfaceState, InterfaceState)>;
using AddressChangedCallback = std::function<void(std::shared_ptr<NetInterface>, const NetAddress&)>;
using MtuChangedCallback = std::function<void(std::shared_ptr<NetInterface>, uint32_t, uint32_t)>;
using InterfaceCallback = std::function<void(std::shared_ptr<NetInterface>)>;
using EnumerationCompletedCallback = std::function<void()>;

// Both sides of the exchange in one interface: a subscriber needs just the first group of methods,
// the detecting code just the second. A new kind needs a method in each group and a slot in the
// stub.
class INetEventsNotifier {
public:
    virtual void SubscribeStateChanged(StateChangedCallback callback) = 0;
    virtual void SubscribeAddressAdded(AddressChangedCallback callback) = 0;
    virtual void SubscribeAddressRemoved(AddressChangedCallback callback) = 0;
    virtual void SubscribeMtuChanged(MtuChangedCallback callback) = 0;
    virtual void SubscribeInterfaceAdded(InterfaceCallback callback) = 0;
    virtual void SubscribeInterfaceRemoved(InterfaceCallback callback) = 0;
    virtual void SubscribeEnumerationCompleted(EnumerationCompletedCallback callback) = 0;

    virtual void NotifyStateChanged(std::shared_ptr<NetInterface> iface, InterfaceState oldState,
                                    InterfaceState newState) = 0;
    virtual void NotifyAddressAdded(std::shared_ptr<NetInterface> iface, const NetAddress& address) = 0;
    virtual void NotifyAddressRemoved(std::shared_ptr<NetInterface> iface, const NetAddress& address) = 0;
    // The old value comes before the new one, as in NotifyStateChanged. Both have the same type,
    // so swapped arguments would compile unnoticed.
    virtual void NotifyMtuChanged(std::shared_ptr<NetInterface> iface, uint32_t oldMtu, uint32_t newMtu) = 0;
    virtual void NotifyInterfaceAdded(std::shared_ptr<NetInterface> iface) = 0;
    virtual void NotifyInterfaceRemoved(std::shared_ptr<NetInterface> iface) = 0;
    virtual void NotifyEnumerationCompleted() = 0;

protected:
    // Protected and not virtual: an object can't be deleted through a pointer to this interface,
    // so its owner must hold it by its concrete type.
    ~INetEventsNotifier() = default;
};

// One callback slot per kind; a Notify with an empty slot does nothing.
class NetEventsNotifierStub : public INetEventsNotifier {
public:
    NetEventsNotifierStub() = default;
    // A copy would carry the same callbacks and could report one change twice. Declaring the copy
    // operations deleted also leaves the class without move operations.
    NetEventsNotifierStub(const NetEventsNotifierStub&) = delete;
    NetEventsNotifierStub& operator=(const NetEventsNotifierStub&) = delete;

    // The assignment destroys the callback held before, along with whatever it captured. A
    // callback must therefore not replace its own slot while it is running.
    void SubscribeStateChanged(StateChangedCallback callback) override { _stateChanged = std::move(callback); }
    void SubscribeAddressAdded(AddressChangedCallback callback) override { _addressAdded = std::move(callback); }
    void SubscribeAddressRemoved(AddressChangedCallback callback) override { _addressRemoved = std::move(callback); }
    void SubscribeMtuChanged(MtuChangedCallback callback) override { _mtuChanged = std::move(callback); }
    void SubscribeInterfaceAdded(InterfaceCallback callback) override { _interfaceAdded = std::move(callback); }
    void SubscribeInterfaceRemoved(InterfaceCallback callback) override { _interfaceRemoved = std::move(callback); }
    void SubscribeEnumerationCompleted(EnumerationCompletedCallback callback) override {
        _enumerationCompleted = std::move(callback);
    }

    void NotifyStateChanged(std::shared_ptr<NetInterface> iface, InterfaceState oldState,
                            InterfaceState newState) override {
        // The test is needed because calling an empty std::function throws std::bad_function_call.
        // The pointer is moved on, so the local parameter must not be used after the call.
        if (_stateChanged)
            _stateChanged(std::move(iface), oldState, newState);
    }
    void NotifyAddressAdded(std::shared_ptr<NetInterface> iface, const NetAddress& address) override {
        // The address goes on by reference while the interface is shared by pointer. A subscriber
        // that hands the work to another thread must copy the address before it returns.
        if (_addressAdded)
            _addressAdded(std::move(iface), address);
    }
    void NotifyAddressRemoved(std::shared_ptr<NetInterface> iface, const NetAddress& address) override {
        if (_addressRemoved)
            _addressRemoved(std::move(iface), address);
    }
    void NotifyMtuChanged(std::shared_ptr<NetInterface> iface, uint32_t oldMtu, uint32_t newMtu) override {
        if (_mtuChanged)
            _mtuChanged(std::move(iface), oldMtu, newMtu);
    }
    void NotifyInterfaceAdded(std::shared_ptr<NetInterface> iface) override {
        if (_interfaceAdded)
            _interfaceAdded(std::move(iface));
    }
    void NotifyInterfaceRemoved(std::shared_ptr<NetInterface> iface) override {
        if (_interfaceRemoved)
            _interfaceRemoved(std::move(iface));
    }
    void NotifyEnumerationCompleted() override {
        if (_enumerationCompleted)
            _enumerationCompleted();
    }

protected:
    // Protected like the base destructor, so the stub serves as a base class and can't be created
    // as a plain local object.
    ~NetEventsNotifierStub() = default;

private:
    StateChangedCallback _stateChanged;
    AddressChangedCallback _addressAdded;
    AddressChangedCallback _addressRemoved;
    MtuChangedCallback _mtuChanged;
    InterfaceCallback _interfaceAdded;
    InterfaceCallback _interfaceRemoved;
    EnumerationCompletedCallback _enumerationCompleted;
};

}  // namespace Network
