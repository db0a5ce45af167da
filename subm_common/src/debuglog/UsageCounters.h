#pragma once

// Live-object counters of selected classes, reported once a minute to the debug log so that a
// leak shows. A class takes part by holding a member
//
//     cmn::UsageCounter<ScheduleBlock> _usage{"ScheduleBlock"};
//
// which registers the class's counter with the process's manager on first use and counts its
// object up when made (also by copy or move) and down when destroyed. The debug log's stream
// "UsageCounters-Stat" switches all counters off, "counter.<name>" one of them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debuglog/IUsageCounterManager.h"
#include "debuglog/UsageCounter.h"

class IDebugLog;

namespace cmn {

class UsageCounterManager : public IUsageCounterManager {
public:
    struct CounterDescriptor {
        std::string Name;
        std::atomic<int64_t>* Counter;
    };

    // Reports through the process environment's debug log, at each new wall-clock minute.
    UsageCounterManager();
    // Reports through the given log (null: the environment's) at each change of the value the
    // minute clock returns.
    UsageCounterManager(std::shared_ptr<IDebugLog> log, std::function<uint64_t()> minuteClock);
    UsageCounterManager(const UsageCounterManager&) = delete;
    UsageCounterManager& operator=(const UsageCounterManager&) = delete;
    ~UsageCounterManager() override;

    void RegisterCounter(const char* name, std::atomic<int64_t>* counter,
                         std::atomic<uint64_t>& index) override;
    void IncrementCounter(uint64_t index) override;
    void DecrementCounter(uint64_t index) override;

private:
    std::shared_ptr<IDebugLog> _Log();
    void _ThreadBody(uint64_t minute);

    // Descriptors never move once registered, so that counting needs no lock: an index below
    // the published count always names a complete descriptor.
    static constexpr size_t kCapacity = 1024;

    bool _running = false;
    bool _stopRequested = false;
    std::unique_ptr<CounterDescriptor[]> _counters;
    std::atomic<size_t> _count{0};
    std::mutex _mutex;
    std::condition_variable _condition;
    std::thread _thread;
    std::shared_ptr<IDebugLog> _log;
    std::function<uint64_t()> _minuteClock;
};

}  // namespace cmn
