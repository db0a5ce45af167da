/*
 * Hands out shared pipes by name and passes packets through them to the callbacks their users
 * registered. GetPipe enters a user, who can then add receivers or subscribers; Send and Broadcast
 * walk those lists on the calling thread. Releasing the last user takes the pipe out of the map,
 * while shared pointers still held keep the object itself alive.
 */
#include "json/PacketPipe.h"

#include <algorithm>

namespace Network {

struct PacketPipeRegistry {
    std::mutex mutex;
    std::map<std::wstring, std::shared_ptr<PacketPipe>> pipes;

    // Holds the registry mutex from dropping the user to the erase, so GetPipe cannot hand the
    // pipe to a new user in between. The erase may drop the last reference, so the pipe is not
    // touched after it.
    void Release(PacketPipe& pipe, uint64_t user) {
        std::lock_guard<std::mutex> lock(mutex);
        pipe.DelUser(user);
        if (!pipe.InUse()) {
            auto it = pipes.find(pipe.GetId());
            // A pipe released earlier may still be held while GetPipe has made another under its
            // name; comparing addresses keeps that newer one in the map.
            if (it != pipes.end() && it->second.get() == &pipe)
                pipes.erase(it);
        }
    }
};

PacketPipe::PacketPipe(PacketPipeManager& manager, std::wstring id, uint64_t firstUser)
    : _registry(manager._registry), _id(std::move(id)) {
    _users.insert(firstUser);
    _receivers.reserve(10);
    _subscribers.reserve(10);
}

void PacketPipe::AddUser(uint64_t user) {
    std::lock_guard<std::mutex> lock(_mutex);
    _users.insert(user);
}

// Waits for a running Send or Broadcast, so once it returns neither calls this user's entries any
// more.
void PacketPipe::DelUser(uint64_t user) {
    std::lock_guard<std::mutex> lock(_mutex);
    _users.erase(user);
    _receivers.erase(std::remove_if(_receivers.begin(), _receivers.end(),
                                    [user](const auto& entry) { return entry.first == user; }),
                     _receivers.end());
    _subscribers.erase(std::remove_if(_subscribers.begin(), _subscribers.end(),
                                      [user](const auto& entry) { return entry.first == user; }),
                       _subscribers.end());
}

bool PacketPipe::InUse() {
    std::lock_guard<std::mutex> lock(_mutex);
    return !_users.empty();
}

void PacketPipe::AddReceiver(uint64_t user, IPacketPipeReceiver* receiver) {
    std::lock_guard<std::mutex> lock(_mutex);
    // A non-user's entry is silently ignored.
    if (_users.count(user) != 0)
        _receivers.emplace_back(user, receiver);
}

void PacketPipe::AddSubscriber(uint64_t user, IPacketPipeSubscriber* subscriber) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_users.count(user) != 0)
        _subscribers.emplace_back(user, subscriber);
}

void PacketPipe::Send(std::unique_ptr<Packet> packet) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& entry : _receivers) {
        // Tested before each call, so a null packet reaches no receiver.
        if (!packet)
            break;
        entry.second->OnDataReceived(packet);
    }
}

void PacketPipe::Broadcast(const std::shared_ptr<Packet>& packet) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& entry : _subscribers)
        entry.second->OnDataReceived(packet);
}

void PacketPipe::Release(uint64_t user) {
    // The hold keeps the registry for this call even when its manager goes meanwhile.
    if (std::shared_ptr<PacketPipeRegistry> registry = _registry.lock())
        registry->Release(*this, user);
    else
        DelUser(user);
}

PacketPipeManager::PacketPipeManager() : _registry(std::make_shared<PacketPipeRegistry>()) {}

PacketPipeManager::~PacketPipeManager() = default;

std::shared_ptr<PacketPipe> PacketPipeManager::GetPipe(const std::wstring& name, uint64_t user) {
    std::lock_guard<std::mutex> lock(_registry->mutex);
    auto it = _registry->pipes.find(name);
    if (it == _registry->pipes.end())
        it = _registry->pipes.emplace(name, std::make_shared<PacketPipe>(*this, name, user)).first;
    // Users form a set: if user 7 gets the pipe twice, one release removes 7 entirely.
    it->second->AddUser(user);
    return it->second;
}

void PacketPipeManager::ReleasePipe(PacketPipe& pipe, uint64_t user) {
    _registry->Release(pipe, user);
}

}  // namespace Network
