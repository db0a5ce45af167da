#pragma once

// Counts live objects of selected classes so that a leak shows in the debug log. The process
// environment makes the one manager; counted classes reach it through the environment.

#include <atomic>
#include <cstdint>
#include <memory>

namespace cmn {

class IUsageCounterManager {
public:
    virtual ~IUsageCounterManager() = default;
    // Registers the counter variable of one class under its name and stores the class's index
    // (0 not registered yet, all bits set: counting switched off, otherwise position + 1).
    virtual void RegisterCounter(const char* name, std::atomic<int64_t>* counter,
                                 std::atomic<uint64_t>& index) = 0;
    virtual void IncrementCounter(uint64_t index) = 0;
    virtual void DecrementCounter(uint64_t index) = 0;
};

// A new manager with its reporting thread already started.
std::shared_ptr<IUsageCounterManager> CreateUsageCounterManager();

}  // namespace cmn
