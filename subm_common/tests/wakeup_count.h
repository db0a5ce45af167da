#pragma once
// Counting the wake-ups of a thread over an interval bounded by an event: how often a thread of
// this process has slept so far (its voluntary context switches, from /proc), and a clock of its
// own whose cycles bound the interval.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "network/ISyncManager.h"
#include "wait_until.h"

namespace karbis_test {

// -1 when the thread is gone.
inline long VoluntarySwitches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    long value = -1;
    while (status >> key)
        if (key == "voluntary_ctxt_switches:" && status >> value)
            break;
    return value;
}

inline long CurrentThreadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

// Counts the cycles of the sync manager it is a target of.
class CycleCounter : public Network::ISyncTarget {
public:
    void OnSync(Network::ISyncSource*, long, int) override { _count.fetch_add(1, std::memory_order_release); }
    uint32_t Count() const { return _count.load(std::memory_order_acquire); }
    // Until `more` cycles after the first look; false after 30 s.
    bool WaitForMore(uint32_t more) const {
        const uint32_t from = Count();
        return WaitUntil([&] { return Count() >= from + more; }, std::chrono::seconds(30));
    }

private:
    std::atomic<uint32_t> _count{0};
};

}  // namespace karbis_test
