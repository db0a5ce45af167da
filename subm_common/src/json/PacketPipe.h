#pragma once

// Named pipes for binary packets between JSON-over-TCP connections. A pipe has users (numeric
// ids), receivers that are offered each sent packet until one takes it, and subscribers that
// all get each broadcast packet. Binding the receive pipe of one connection to the send pipe of
// another forwards the binary traffic of one peer to the other.
//
// Pipes never own their receivers or subscribers. Send and Broadcast hold the pipe's lock while
// they call out, so a receiver must not call back into the same pipe. The manager's mutex is
// taken before a pipe's lock, never the other way round. A pipe and the connections bound to it
// may outlive the manager that made it: the pipe then only drops its users.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "network/INet.h"

namespace Network {

class IPacketPipeReceiver {
public:
    // Takes the packet (leaving the reference empty) or leaves it for the next receiver.
    virtual void OnDataReceived(std::unique_ptr<Packet>& packet) = 0;

protected:
    ~IPacketPipeReceiver() = default;
};

class IPacketPipeSubscriber {
public:
    virtual void OnDataReceived(const std::shared_ptr<Packet>& packet) = 0;

protected:
    ~IPacketPipeSubscriber() = default;
};

class PacketPipeManager;
// The manager's lock and map of pipes; shared with its pipes, which do not keep it alive.
struct PacketPipeRegistry;

class PacketPipe {
public:
    PacketPipe(PacketPipeManager& manager, std::wstring id, uint64_t firstUser);
    virtual ~PacketPipe() = default;
    PacketPipe(const PacketPipe&) = delete;
    PacketPipe& operator=(const PacketPipe&) = delete;

    const std::wstring& GetId() const { return _id; }
    void AddUser(uint64_t user);
    // Removes the user with its receiver and subscriber entries.
    void DelUser(uint64_t user);
    bool InUse();
    // Only for a user of the pipe; the same pair twice is listed twice.
    void AddReceiver(uint64_t user, IPacketPipeReceiver* receiver);
    void AddSubscriber(uint64_t user, IPacketPipeSubscriber* subscriber);
    // Offers the packet to the receivers in order until one takes it; otherwise it is freed.
    void Send(std::unique_ptr<Packet> packet);
    void Broadcast(const std::shared_ptr<Packet>& packet);
    // The manager's ReleasePipe for this pipe; only DelUser once the manager is gone.
    void Release(uint64_t user);

private:
    const std::weak_ptr<PacketPipeRegistry> _registry;
    std::mutex _mutex;
    std::wstring _id;
    std::set<uint64_t> _users;
    std::vector<std::pair<uint64_t, IPacketPipeReceiver*>> _receivers;
    std::vector<std::pair<uint64_t, IPacketPipeSubscriber*>> _subscribers;
};

class PacketPipeManager {
public:
    PacketPipeManager();
    virtual ~PacketPipeManager();
    PacketPipeManager(const PacketPipeManager&) = delete;
    PacketPipeManager& operator=(const PacketPipeManager&) = delete;

    // The pipe of that name (made when missing), with the user added.
    std::shared_ptr<PacketPipe> GetPipe(const std::wstring& name, uint64_t user);
    // Removes the user; a pipe left without users leaves the map.
    void ReleasePipe(PacketPipe& pipe, uint64_t user);

private:
    friend class PacketPipe;
    const std::shared_ptr<PacketPipeRegistry> _registry;
};

}  // namespace Network
