#pragma once

// Which hardware the service runs on. The appliance's own model is not detected yet, so the
// answer is "not that hardware"; tests switch it to reach the branches written for it.

namespace Core {

class HardwareCheck {
public:
    static bool IsQM100Hardware();
    // For tests only: what IsQM100Hardware answers from now on.
    static void SetQM100HardwareForTests(bool isQm100);
};

}  // namespace Core
