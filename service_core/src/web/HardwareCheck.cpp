/*
 * Keeps one process-wide flag, false until set; relaxed order is enough because no other data is
 * published through it.
 */
#include "web/HardwareCheck.h"

#include <atomic>

namespace Core {

namespace hardware_check_detail {
std::atomic<bool> g_qm100ForTests{false};
}

bool HardwareCheck::IsQM100Hardware() { return hardware_check_detail::g_qm100ForTests.load(std::memory_order_relaxed); }

void HardwareCheck::SetQM100HardwareForTests(bool isQm100) {
    hardware_check_detail::g_qm100ForTests.store(isQm100, std::memory_order_relaxed);
}

}  // namespace Core
