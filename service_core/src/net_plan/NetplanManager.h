#pragma once

// The appliance's wired network settings in netplan's YAML file: reads them (with each
// interface's MAC address from a second file and, for DHCP interfaces, the address and default
// gateway they hold now), writes new settings, has netplan check and apply them and puts the
// previous file back when it refuses, and replaces the file by a factory copy. The player's API
// controller owns one; its REST threads and the front panel's reset call it, so one lock
// serialises every operation.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "errors/ErrInfo.h"
#include "net_plan/NetplanData.h"

class IDebugLog;
typedef struct sd_bus sd_bus;

namespace Core {

class NetplanManager {
public:
    // Runs a fixed shell command line and collects its output; 0 when it succeeded (as
    // os::ExecShellCommand answers).
    using CommandRunner = std::function<int32_t(const std::string& command, std::string& output)>;

    struct Options {
        // The folder of the netplan and MAC files; empty: "/etc/netplan/" under KARBIS_SYSTEM_ROOT.
        std::string Folder;
        // Empty: "netplan/default-melvar-netplan.yaml" in the folder of the running program.
        std::string FactoryPath;
        // Empty: os::ExecShellCommand.
        CommandRunner RunCommand;
        // The kernel's IPv4 route table; empty: "/proc/net/route".
        std::string RouteTablePath;
    };

    static constexpr const char* kDefaultFolder = "/etc/netplan/";
    static constexpr const char* kNetplanName = "melvar-netplan.yaml";
    static constexpr const char* kMacName = "MAC.yaml";
    static constexpr const char* kFactoryName = "default-melvar-netplan.yaml";
    static constexpr const char* kGenerateCommand = "netplan generate --debug 2>&1";
    static constexpr const char* kApplyCommand = "netplan apply 2>&1";
    // netplan warns about any wider mode: the file may hold secrets.
    static constexpr mode_t kFileMode = 0600;

    // Takes the process debug log.
    NetplanManager();
    explicit NetplanManager(Options options);

    // Names the netplan file and the MAC file inside the folder. Each must be a plain file name
    // ending ".yaml" (no '/', no control character, not longer than 255 bytes); otherwise the
    // paths stay as they were and the error names the refused name.
    ErrInfo SetPaths(std::string_view netplanName, std::string_view macName);

    // The settings from both files and the running system. A missing netplan file reads as
    // Version 2 without interfaces, a missing MAC file as no MAC addresses; an unreadable or
    // malformed file is an error naming it.
    ResultOrErr<NetplanData> Read() const;
    // Read, moved into `data`; on failure `data` is left as it was.
    ErrInfo Get(NetplanData& data) const;
    // Checks the settings (NetplanData::Check), then replaces the netplan file by their YAML.
    ErrInfo Save(const NetplanData& data);
    // Checks and saves the settings, then runs netplan generate and apply; when either fails,
    // the file's previous bytes are put back and netplan's output is the error.
    ErrInfo Set(const NetplanData& data);
    // Copies the factory file over the netplan file, then generate and apply as Set does.
    ErrInfo ResetToDefault();

    // Interface name to MAC address from the MAC file.
    ResultOrErr<std::map<std::wstring, std::wstring>> ReadMacAddrs() const;
    // The metric and gateway of the interface's default route; 0 and empty without one.
    std::pair<int32_t, std::string> GetDefaultGateway(const std::string& interfaceName) const;
    // The interface's IPv4 address in dotted form, or empty.
    std::string GetInterfaceIp(const std::string& interfaceName) const;

    // netplan's D-Bus service on `bus`. The object path of its configuration.
    ErrInfo GetConfigPath(sd_bus* bus, std::string& configPath) const;
    // The YAML text of the configuration at `configPath`.
    ErrInfo GetConfig(sd_bus* bus, const std::string& configPath, std::string& yaml) const;
    // Starts a trial of the configuration, reverted by netplan after `timeoutSec` unless
    // applied; `started` is netplan's answer.
    ErrInfo TryNewConfig(sd_bus* bus, const std::string& configPath, uint32_t timeoutSec, bool& started) const;
    // Applies (true) or cancels (false) the trial; fails unless netplan answers true.
    ErrInfo ApplyOrCancelNewConfig(sd_bus* bus, const std::string& configPath, bool apply) const;

    std::string NetplanPath() const;
    std::string MacPath() const;
    const std::string& FactoryPath() const { return _factoryPath; }

private:
    ResultOrErr<NetplanData> _Read() const;
    ResultOrErr<std::map<std::wstring, std::wstring>> _ReadMacAddrs() const;
    ErrInfo _Write(const std::string& content) const;
    // Generate, then apply; on a failure logs, puts `old` back (`oldExists` false: removes the
    // file) and returns the output. The log texts differ between Set and ResetToDefault.
    struct RunTexts {
        const wchar_t* ApplyFailed;
        const wchar_t* GenerateRestoreFailed;
        const wchar_t* ApplyRestoreFailed;
    };
    ErrInfo _GenerateAndApply(const std::string& old, bool oldExists, const RunTexts& texts) const;
    ErrInfo _Restore(const std::string& old, bool oldExists) const;
    ErrInfo _RunNetplan(const char* command, const wchar_t* logPrefix) const;
    void _Log(std::wstring&& text) const;

    std::shared_ptr<IDebugLog> _log;
    std::string _folder;
    std::string _netplanPath;
    std::string _macPath;
    std::string _factoryPath;
    std::string _routeTablePath;
    CommandRunner _runCommand;
    mutable std::mutex _mutex;
};

}  // namespace Core
