#pragma once

// Lists the NTP servers named in chrony's configuration file and replaces them, then restarts
// chronyd so that it takes the new list. The player's API controller owns one and calls it from
// its REST routes, possibly from several threads at once: one lock serialises the operations.
//
// A server line, as written here, is "server <address> iburst"; every other line of the file is
// chrony's and is kept as it is.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "chrony_ntp/ChronyNtpServers.h"
#include "errors/ErrInfo.h"

class IDebugLog;

namespace Core {

class ChronyNtpManager {
public:
    // Runs a fixed shell command line and collects its output; 0 when it succeeded (as
    // os::ExecShellCommand answers).
    using CommandRunner = std::function<int32_t(const std::string& command, std::string& output)>;

    struct Options {
        // chrony's configuration file; empty: "/etc/chrony/chrony.conf" under KARBIS_SYSTEM_ROOT.
        std::string ConfigPath;
        // Empty: os::ExecShellCommand.
        CommandRunner RunCommand;
    };

    static constexpr const char* kDefaultConfigPath = "/etc/chrony/chrony.conf";
    // Set refuses more servers than this ("too many NTP servers: 17, at most 16").
    static constexpr size_t kMaxServers = 16;
    static constexpr const char* kRestartCommand = "systemctl restart chronyd > /dev/null 2>&1";

    // Takes the process debug log.
    ChronyNtpManager();
    explicit ChronyNtpManager(Options options);

    // Adds the address of every line holding "server " (up to the next blank) to `servers`. A
    // file that cannot be read gives none; always succeeds.
    ErrInfo Get(ChronyNtpServers& servers) const;
    // Checks every address, then replaces the lines holding "server " by one line per address
    // (after one blank line), writes the file anew beside the old one and renames it over it,
    // and restarts chronyd. Nothing is written or restarted when an address is refused; no
    // restart when the file cannot be written.
    ErrInfo Set(const ChronyNtpServers& servers);

    const std::string& ConfigPath() const { return _configPath; }

    // An IPv4 or IPv6 literal or a host name of letters, digits, '-' and '.' (labels of 1 to 63
    // characters, neither starting nor ending with '-', at most 253 characters in all).
    static bool IsValidServerAddress(std::wstring_view address);

private:
    ErrInfo _WriteConfig(const std::string& content) const;
    ErrInfo _RestartChronyd() const;

    std::shared_ptr<IDebugLog> _log;
    std::string _configPath;
    CommandRunner _runCommand;
    mutable std::mutex _mutex;
};

}  // namespace Core
