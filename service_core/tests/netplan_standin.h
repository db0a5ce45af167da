#pragma once

// A stand-in netplan for tests: <root>/bin/netplan, put first in PATH by the test. It records the
// start and the end of each run in the calls file; "generate" runs netplan's own generator on
// the root (--root-dir), so that what it refuses is refused with netplan's own text; "apply"
// fails with the text of <root>/apply.fail when that file exists (of <root>/apply.fail.once
// once, removing it); anything else fails.

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace netplan_standin {

inline constexpr const char* kRealNetplan = "/usr/sbin/netplan";

// False when the script could not be written.
inline bool WriteNetplanStandIn(const std::string& root, const std::string& calls) {
    const std::string script = root + "/bin/netplan";
    {
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\nprintf 'start %s\\n' \"$*\" >> '" + calls +
                   "'\nrc=0\ncase \"$1\" in\n"
                   "generate) " + kRealNetplan + " generate --root-dir '" + root + "' || rc=$? ;;\n"
                   "apply) if [ -f '" + root + "/apply.fail' ]; then cat '" + root +
                   "/apply.fail'; rc=1; fi; if [ -f '" + root + "/apply.fail.once' ]; then cat '" + root +
                   "/apply.fail.once'; rm -f '" + root + "/apply.fail.once'; rc=1; fi ;;\n"
                   "*) rc=2 ;;\nesac\nprintf 'end %s\\n' \"$1\" >> '" + calls + "'\nexit $rc\n";
        if (!out.good())
            return false;
    }
    return ::chmod(script.c_str(), 0755) == 0;
}

}  // namespace netplan_standin
