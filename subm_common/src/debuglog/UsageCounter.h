#pragma once

// The member that counts the live objects of one class (see debuglog/UsageCounters.h for the
// manager that reports them). Kept apart from the manager so that a class header can hold the
// member without pulling in the manager's threads and locks.

#include <atomic>
#include <cstdint>
#include <memory>

#include "debuglog/IUsageCounterManager.h"
#include "env/Environment.h"

namespace cmn {

// Index values kept by a counted class: not registered yet, and switched off.
constexpr uint64_t kUsageCounterUnregistered = 0;
constexpr uint64_t kUsageCounterOff = ~uint64_t(0);

template <class T>
class UsageCounter {
public:
    // Counts nothing.
    UsageCounter() = default;
    explicit UsageCounter(const char* name) {
        Environment env;
        _manager = env->UsageCounterManager();
        if (!_manager)
            return;
        if (_CounterIndex.load() == kUsageCounterUnregistered)
            _manager->RegisterCounter(name, &_CounterMemory, _CounterIndex);
        _manager->IncrementCounter(_CounterIndex.load());
    }
    // A copy is one more live object.
    UsageCounter(const UsageCounter& other) : _manager(other._manager) {
        if (_manager)
            _manager->IncrementCounter(_CounterIndex.load());
    }
    UsageCounter(UsageCounter&& other) : _manager(other._manager) {
        if (_manager)
            _manager->IncrementCounter(_CounterIndex.load());
    }
    // Both objects stay alive and counted.
    UsageCounter& operator=(const UsageCounter&) { return *this; }
    UsageCounter& operator=(UsageCounter&&) { return *this; }
    ~UsageCounter() {
        if (_manager)
            _manager->DecrementCounter(_CounterIndex.load());
    }

    // Per counted class, for the life of the process.
    static std::atomic<uint64_t> _CounterIndex;
    static std::atomic<int64_t> _CounterMemory;

private:
    std::shared_ptr<IUsageCounterManager> _manager;
};

template <class T>
std::atomic<uint64_t> UsageCounter<T>::_CounterIndex{kUsageCounterUnregistered};
template <class T>
std::atomic<int64_t> UsageCounter<T>::_CounterMemory{0};

}  // namespace cmn
