/*
 * Reads the netplan file into NetplanData, writes such data back as YAML, and has netplan generate
 * and apply it, with a return to the previous file when that fails. Reading merges three sources:
 * the netplan file, a second YAML file with the MAC addresses, and the live state of the kernel
 * for DHCP interfaces. Changes are checked and turned into YAML first, then written and applied
 * under one lock. That mutex guards both paths and the files behind them; the public methods that
 * work on these take it, and the underscore methods expect it to be held.
 */
#include "net_plan/NetplanManager.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "SystemFile.h"
#include "SystemRoot.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/path_helpers.h"
#include "os/system_helpers.h"
#include "text/text_conv.h"

namespace Core {

namespace {

// Far above any interface list an appliance holds; a larger file is not netplan's.
constexpr size_t kMaxYamlBytes = size_t(1) << 20;
constexpr size_t kMaxFileNameBytes = 255;
constexpr std::string_view kYamlExtension = ".yaml";
// The kernel's IPv4 routing table as text; Options::RouteTablePath can name another file of the
// same format.
constexpr const char* kDefaultRouteTable = "/proc/net/route";

// The name is appended to the folder, so a slash is refused to keep the file inside it. Something
// must precede the extension: ".yaml" is refused, "a.yaml" passes.
bool IsPlainYamlName(std::string_view name) {
    if (name.size() <= kYamlExtension.size() || name.size() > kMaxFileNameBytes ||
        name.substr(name.size() - kYamlExtension.size()) != kYamlExtension)
        return false;
    // The cast matters where char is signed: bytes of a UTF-8 letter would be negative there and
    // count as control characters.
    for (char c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// A missing file gives a null document; an unreadable or malformed one an error naming it.
ErrInfo LoadYamlFile(const std::string& path, YAML::Node& document) {
    // An ErrInfo tests true when it holds no error, so !readErr means that the read failed.
    ErrInfo err(ERR_LOCATION);
    std::string content;
    bool exists = false;
    if (ErrInfo readErr = ReadSystemFile(path, content, exists, kMaxYamlBytes); !readErr)
        return readErr;
    if (!exists) {
        document = YAML::Node();
        return err;
    }
    // Empty text parses to a null document, so an empty file reads like a missing one. The catch
    // keeps yaml-cpp's exceptions from leaving this function.
    try {
        document = YAML::Load(content);
    } catch (const YAML::Exception& e) {
        err.StrError("Can`t read netplan file \"" + path + "\": " + e.what());
    }
    return err;
}

// Throws YAML::Exception for a list or a map, so it has to be called inside a try block, as both
// readers do. The same holds for AppendTexts.
std::wstring Wide(const YAML::Node& node) { return text::UTF8_UTF16(node.as<std::string>()); }

void AppendTexts(const YAML::Node& sequence, std::vector<std::wstring>& texts) {
    for (const YAML::Node& element : sequence)
        texts.push_back(Wide(element));
}

// Strings are stored in the node as UTF-8, the reverse of what Wide does on reading.
YAML::Node TextSequence(const std::vector<std::wstring>& texts) {
    YAML::Node sequence(YAML::NodeType::Sequence);
    for (const std::wstring& t : texts)
        sequence.push_back(text::UTF16_UTF8(t));
    return sequence;
}

// Builds the whole document from the data alone, so keys that NetplanData has no field for do not
// appear in it. Expects data that passed NetplanData::Check, and sets content only on success.
ErrInfo ToYaml(const NetplanData& data, std::string& content) {
    ErrInfo err(ERR_LOCATION);
    YAML::Node ethernets(YAML::NodeType::Map);
    for (const NetplanEth& eth : data.Ethernets) {
        YAML::Node iface(YAML::NodeType::Map);
        iface["dhcp4"] = eth.EnableDHCP;
        // Empty lists are left out rather than written as []; _Read takes a missing key as an
        // empty list, so nothing is lost on the way back.
        if (!eth.Addresses.empty())
            iface["addresses"] = TextSequence(eth.Addresses);
        const Nameserver& dns = eth.Nameservers;
        // The "nameservers" map is written only when it has something to hold, and then with just
        // the lists that are not empty.
        if (!dns.Addresses.empty() || !dns.Search.empty()) {
            YAML::Node nameservers(YAML::NodeType::Map);
            if (!dns.Addresses.empty())
                nameservers["addresses"] = TextSequence(dns.Addresses);
            if (!dns.Search.empty())
                nameservers["search"] = TextSequence(dns.Search);
            iface["nameservers"] = nameservers;
        }
        // A DHCP interface gets no route: its gateway was filled in by _Read from the live routing
        // table, and writing it would turn a leased value into a static one. An empty AddrVia
        // means that there is no route to write.
        const NetplanGateway& gw = eth.Gateway;
        // Metric 0 is a route like any other (the most preferred one); a route the file gave
        // without a metric or on-link is written without them.
        if (!eth.EnableDHCP && !gw.AddrTo.empty() && !gw.AddrVia.empty()) {
            YAML::Node route(YAML::NodeType::Map);
            route["to"] = text::UTF16_UTF8(gw.AddrTo);
            route["via"] = text::UTF16_UTF8(gw.AddrVia);
            if (gw.Metric)
                route["metric"] = *gw.Metric;
            if (gw.OnLink)
                route["on-link"] = *gw.OnLink;
            YAML::Node routes(YAML::NodeType::Sequence);
            routes.push_back(route);
            iface["routes"] = routes;
        }
        // NetplanData::Check refused a repeated name: each interface has its own entry.
        ethernets[text::UTF16_UTF8(eth.EthName)] = iface;
    }
    YAML::Node network(YAML::NodeType::Map);
    network["version"] = data.Version;
    // netplan refuses an empty renderer; without the key it takes its default.
    if (!data.Renderer.empty())
        network["renderer"] = text::UTF16_UTF8(data.Renderer);
    network["ethernets"] = ethernets;
    YAML::Node root(YAML::NodeType::Map);
    root["network"] = network;

    YAML::Emitter out;
    out << root;
    // The emitter records a failure instead of throwing, so its state has to be asked before the
    // text is used.
    if (!out.good())
        return err.StrError("Can`t write netplan settings as YAML: " + out.GetLastError());
    content.assign(out.c_str(), out.size());
    content += '\n';
    return err;
}

}  // namespace

NetplanManager::NetplanManager() : NetplanManager(Options{}) {}

// Empty options are replaced by defaults, so a caller can redirect single paths or the command
// runner and leave the rest.
NetplanManager::NetplanManager(Options options)
    : _folder(std::move(options.Folder)),
      _factoryPath(std::move(options.FactoryPath)),
      _routeTablePath(std::move(options.RouteTablePath)),
      _runCommand(std::move(options.RunCommand)) {
    Environment env;
    _log = env->DebugLog();
    if (_folder.empty())
        _folder = SystemPath(kDefaultFolder);
    // File names are appended to the folder directly, so it must end in a slash.
    if (_folder.back() != '/')
        _folder += '/';
    _netplanPath = _folder + kNetplanName;
    _macPath = _folder + kMacName;
    // What a writer killed mid-write left behind.
    RemoveStaleTemporaryFiles(_netplanPath);
    if (_factoryPath.empty()) {
        // The factory file is looked for beside the program: "/opt/app/service" gives
        // "/opt/app/netplan/" plus the factory name. A program path without a slash gives a path
        // relative to the working directory.
        const std::string program = fs::GetRunningModuleName(true, true, 0);
        const size_t slash = program.rfind('/');
        const std::string programFolder = slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
        _factoryPath = programFolder + "netplan/" + kFactoryName;
    }
    if (_routeTablePath.empty())
        _routeTablePath = kDefaultRouteTable;
    // The command runner returns the exit result and fills in the output; _RunNetplan takes 0 as
    // success.
    if (!_runCommand)
        _runCommand = [](const std::string& command, std::string& output) {
            return os::ExecShellCommand(command, output);
        };
}

// Both names are checked before either path changes, so a refused one leaves the old pair in
// force. Temporary files are cleared only for the netplan file, as the MAC file is never written
// here.
ErrInfo NetplanManager::SetPaths(std::string_view netplanName, std::string_view macName) {
    ErrInfo err(ERR_LOCATION);
    for (std::string_view name : {netplanName, macName})
        if (!IsPlainYamlName(name))
            return err.StrError(L"netplan file name refused: \"" + text::UTF8_UTF16(name) + L"\"");
    std::lock_guard<std::mutex> lock(_mutex);
    _netplanPath = _folder + std::string(netplanName);
    _macPath = _folder + std::string(macName);
    RemoveStaleTemporaryFiles(_netplanPath);
    return err;
}

std::string NetplanManager::NetplanPath() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _netplanPath;
}

std::string NetplanManager::MacPath() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _macPath;
}

// The mutex is not recursive, so this locks and delegates; _Read in turn calls _ReadMacAddrs and
// not its public twin, which would deadlock.
ResultOrErr<NetplanData> NetplanManager::Read() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _Read();
}

// On failure the caller's data stays untouched and only the error is returned.
ErrInfo NetplanManager::Get(NetplanData& data) const {
    ResultOrErr<NetplanData> read = Read();
    if (read)
        data = std::move(read.Result);
    return ErrInfo(std::move(read));
}

ResultOrErr<std::map<std::wstring, std::wstring>> NetplanManager::ReadMacAddrs() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _ReadMacAddrs();
}

// Maps interface names to MAC addresses. A missing file gives an empty map and no error, and
// interfaces without "macaddress" are skipped.
ResultOrErr<std::map<std::wstring, std::wstring>> NetplanManager::_ReadMacAddrs() const {
    ResultOrErr<std::map<std::wstring, std::wstring>> result(ERR_LOCATION);
    YAML::Node loaded;
    if (ErrInfo loadErr = LoadYamlFile(_macPath, loaded); !loadErr)
        return loadErr;
    // Lookups go through a const reference because operator[] on a non-const yaml-cpp node may add
    // the missing key instead of reporting it as undefined.
    const YAML::Node& document = loaded;
    try {
        if (!document.IsDefined() || document.IsNull())
            return result;
        const YAML::Node ethernets = document["network"]["ethernets"];
        if (!ethernets.IsDefined())
            return result;
        for (const auto& member : ethernets) {
            const YAML::Node mac = member.second["macaddress"];
            if (mac.IsDefined())
                result.Result[Wide(member.first)] = Wide(mac);
        }
    } catch (const YAML::Exception& e) {
        // An error in the middle of the file drops the addresses gathered so far, so that no
        // partial map goes out with it.
        result.Result.clear();
        result.StrError("Can`t read netplan file \"" + _macPath + "\": " + e.what());
    }
    return result;
}

ResultOrErr<NetplanData> NetplanManager::_Read() const {
    ResultOrErr<NetplanData> result(ERR_LOCATION);
    // The MAC file comes first, and an unreadable one fails the whole read; a missing one just
    // leaves the MAC addresses empty.
    ResultOrErr<std::map<std::wstring, std::wstring>> macs = _ReadMacAddrs();
    if (!macs)
        return ErrInfo(std::move(macs));
    YAML::Node loaded;
    if (ErrInfo loadErr = LoadYamlFile(_netplanPath, loaded); !loadErr)
        return loadErr;
    const YAML::Node& document = loaded;
    NetplanData& data = result.Result;
    try {
        // A missing or empty file, or one without "network", is no error and gives the default
        // NetplanData without interfaces.
        if (!document.IsDefined() || document.IsNull())
            return result;
        const YAML::Node network = document["network"];
        if (!network.IsDefined())
            return result;
        // The version is required: without the key the conversion throws, and the catch below
        // reports the file as unreadable.
        data.Version = network["version"].as<int32_t>();
        // Written without the key when empty (netplan refuses an empty one).
        if (const YAML::Node renderer = network["renderer"]; renderer.IsDefined())
            data.Renderer = Wide(renderer);
        const YAML::Node ethernets = network["ethernets"];
        if (ethernets.IsDefined()) {
            std::set<std::string> names;
            for (const auto& member : ethernets) {
                const YAML::Node& node = member.second;
                NetplanEth eth;
                eth.EthName = Wide(member.first);
                const std::string name = member.first.as<std::string>();
                // yaml-cpp keeps a repeated key twice; which of the two netplan takes is its
                // own affair, and a save could keep only one: such a file is not read.
                if (!names.insert(name).second) {
                    data = NetplanData();
                    result.StrError("Can`t read netplan file \"" + _netplanPath + "\": interface \"" + name +
                                    "\" is listed twice under network/ethernets");
                    return result;
                }
                // MAC addresses are joined by interface name; an entry found only in the MAC file
                // adds no interface.
                if (auto mac = macs.Result.find(eth.EthName); mac != macs.Result.end())
                    eth.MacAddress = mac->second;
                if (const YAML::Node dhcp = node["dhcp4"]; dhcp.IsDefined())
                    eth.EnableDHCP = dhcp.as<bool>();
                // The address comes from the running system and not from the file, so it is empty
                // while the interface has none.
                if (eth.EnableDHCP)
                    eth.ObtainedAddress = text::UTF8_UTF16(GetInterfaceIp(name));
                if (const YAML::Node addresses = node["addresses"]; addresses.IsDefined())
                    AppendTexts(addresses, eth.Addresses);
                if (const YAML::Node dns = node["nameservers"]; dns.IsDefined()) {
                    if (const YAML::Node a = dns["addresses"]; a.IsDefined())
                        AppendTexts(a, eth.Nameservers.Addresses);
                    if (const YAML::Node s = dns["search"]; s.IsDefined())
                        AppendTexts(s, eth.Nameservers.Search);
                }
                // dhcp4 decides where the gateway comes from: the live routing table or the file's
                // routes. Without a default route in the table, AddrVia is empty and Metric 0.
                if (eth.EnableDHCP) {
                    const auto [metric, gateway] = GetDefaultGateway(name);
                    eth.Gateway.AddrVia = text::UTF8_UTF16(gateway);
                    eth.Gateway.Metric = static_cast<uint32_t>(metric);
                } else if (const YAML::Node routes = node["routes"]; routes.IsDefined()) {
                    for (const YAML::Node& route : routes) {
                        eth.Gateway.AddrTo = Wide(route["to"]);
                        eth.Gateway.AddrVia = Wide(route["via"]);
                        // NetplanGateway starts with metric 1, so it is cleared before the lookup;
                        // otherwise a route without a metric would read as 1 and be saved that
                        // way. Clearing both fields also keeps values of an earlier list entry
                        // from carrying over.
                        eth.Gateway.Metric.reset();
                        if (const YAML::Node metric = route["metric"]; metric.IsDefined())
                            eth.Gateway.Metric = metric.as<uint32_t>();
                        eth.Gateway.OnLink.reset();
                        if (const YAML::Node onLink = route["on-link"]; onLink.IsDefined())
                            eth.Gateway.OnLink = onLink.as<bool>();
                    }
                }
                data.Ethernets.push_back(std::move(eth));
            }
        }
    } catch (const YAML::Exception& e) {
        // Interfaces read before the error are dropped, so a failed result holds only defaults.
        data = NetplanData();
        result.StrError("Can`t read netplan file \"" + _netplanPath + "\": " + e.what());
    }
    return result;
}

// Returns metric and gateway of the first default route listed for the interface. Without one, or
// without a readable table, the address is empty; the metric 0 alone does not tell, as it is also
// a valid one.
std::pair<int32_t, std::string> NetplanManager::GetDefaultGateway(const std::string& interfaceName) const {
    std::pair<int32_t, std::string> none{0, std::string()};
    FILE* file = std::fopen(_routeTablePath.c_str(), "re");
    if (file == nullptr)
        return none;
    char line[256];
    bool header = true;
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        // The first line holds the column titles.
        if (header) {
            header = false;
            continue;
        }
        // Fifteen characters and the NUL, matching %15s below. Of "eth0 00000000 0101A8C0 0003 0 0
        // 100", the scan keeps the name, destination 0, the gateway and metric 100; the starred
        // fields are skipped and not counted, so a full line yields 4.
        char name[16] = {};
        unsigned long destination = 0;
        unsigned long gateway = 0;
        int metric = 0;
        // The kernel prints the metric in decimal (read as hexadecimal, 100 became 256).
        if (std::sscanf(line, "%15s %lx %lx %*x %*d %*u %d", name, &destination, &gateway, &metric) != 4)
            continue;
        // A default route has destination 0; lines of other interfaces and networks are passed
        // over.
        if (interfaceName != name || destination != 0)
            continue;
        // The kernel prints the address as the 32-bit word it stores, in network byte order.
        in_addr address{};
        // The number is stored unchanged, without a byte swap: on a little-endian machine 0101A8C0
        // lies in memory as C0 A8 01 01, which is 192.168.1.1.
        address.s_addr = static_cast<in_addr_t>(gateway);
        char dotted[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, dotted, sizeof(dotted));
        std::fclose(file);
        return {metric, dotted};
    }
    std::fclose(file);
    return none;
}

// Asks the kernel for the IPv4 address of the interface. Each failure, including an interface
// without an address, gives an empty string.
std::string NetplanManager::GetInterfaceIp(const std::string& interfaceName) const {
    // The socket only serves as a handle for the ioctl; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string();
    // Zeroed first, so the name stays terminated when strncpy copies the full IFNAMSIZ - 1 bytes.
    ifreq request{};
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    std::string result;
    if (::ioctl(fd, SIOCGIFADDR, &request) == 0) {
        sockaddr_in address{};
        // Copied out rather than cast, because ifr_addr is a generic sockaddr and reading it
        // through another type would break the aliasing rules.
        std::memcpy(&address, &request.ifr_addr, sizeof(address));
        char dotted[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof(dotted)) != nullptr)
            result = dotted;
    }
    ::close(fd);
    return result;
}

// Writes the file without running netplan, so the machine keeps its present settings; Set is the
// variant that also applies them. Checking and conversion need no lock, as they touch only the
// caller's data.
ErrInfo NetplanManager::Save(const NetplanData& data) {
    if (ErrInfo checkErr = data.Check(); !checkErr)
        return checkErr;
    std::string content;
    if (ErrInfo yamlErr = ToYaml(data, content); !yamlErr)
        return yamlErr;
    std::lock_guard<std::mutex> lock(_mutex);
    return _Write(content);
}

ErrInfo NetplanManager::_Write(const std::string& content) const {
    return ReplaceSystemFile(_netplanPath, content, kFileMode);
}

// Brings back the state before a change: the old bytes, or no file when there was none. A file
// already gone (ENOENT) is then the wanted result and no error.
ErrInfo NetplanManager::_Restore(const std::string& old, bool oldExists) const {
    ErrInfo err(ERR_LOCATION);
    if (oldExists)
        return _Write(old);
    if (::unlink(_netplanPath.c_str()) != 0 && errno != ENOENT)
        err.ApiLastError("cannot remove \"" + _netplanPath + "\"");
    return err;
}

// Checks, converts, keeps the old bytes, writes and applies, in that order: a failure up to the
// reading of the old file returns before anything on disk has changed. The lock is held while
// netplan runs, so readers wait until the outcome is settled.
ErrInfo NetplanManager::Set(const NetplanData& data) {
    if (ErrInfo checkErr = data.Check(); !checkErr)
        return checkErr;
    std::string content;
    if (ErrInfo yamlErr = ToYaml(data, content); !yamlErr)
        return yamlErr;
    std::lock_guard<std::mutex> lock(_mutex);
    // The file's own bytes go back on a failure: match, set-name and whatever else Read does
    // not map stay as they were.
    std::string old;
    // Tells an empty old file from a missing one, which _Restore has to remove rather than
    // rewrite.
    bool oldExists = false;
    if (ErrInfo readErr = ReadSystemFile(_netplanPath, old, oldExists, kMaxYamlBytes); !readErr)
        return readErr;
    if (ErrInfo writeErr = _Write(content); !writeErr)
        return writeErr;
    static constexpr RunTexts kSetTexts{L"NetplanManager. Apply netplan error: ",
                                        L"NetplanManager. Can`t save old netplan error: ",
                                        L"NetplanManager. Can`t save old netplan. Error: "};
    return _GenerateAndApply(old, oldExists, kSetTexts);
}

// Replaces the netplan file with the factory file byte for byte, without NetplanData::Check, and
// applies it as Set does. The present file is read first so that it can be put back.
ErrInfo NetplanManager::ResetToDefault() {
    ErrInfo err(ERR_LOCATION);
    std::lock_guard<std::mutex> lock(_mutex);
    std::string old;
    bool oldExists = false;
    if (ErrInfo readErr = ReadSystemFile(_netplanPath, old, oldExists, kMaxYamlBytes); !readErr)
        return readErr;
    std::string factory;
    bool factoryExists = false;
    ErrInfo copyErr = ReadSystemFile(_factoryPath, factory, factoryExists, kMaxYamlBytes);
    // From here copyErr stands for both steps, reading the factory file and writing it over the
    // netplan file.
    if (copyErr && factoryExists)
        copyErr = _Write(factory);
    // A missing factory file is no read error, so it needs its own test; in that case nothing is
    // logged, since there is no error text.
    if (!copyErr || !factoryExists) {
        if (!copyErr)
            _Log(L"NetplanManager. " + copyErr.GetErrorText());
        copyErr.Silent();
        return err.StrError(L"Can`t copy netplan file from default path to " + text::UTF8_UTF16(_netplanPath));
    }
    static constexpr RunTexts kResetTexts{L"NetplanManager. Apply default netplan error: ",
                                          L"NetplanManager. Can`t save default netplan. Error: ",
                                          L"NetplanManager. Can`t save default netplan. Error: "};
    return _GenerateAndApply(old, oldExists, kResetTexts);
}

// Expects the new file in place and the previous content in old. Returns success only when
// generate and apply both succeed; otherwise it puts the old file back and returns the error.
ErrInfo NetplanManager::_GenerateAndApply(const std::string& old, bool oldExists, const RunTexts& texts) const {
    ErrInfo runErr = _RunNetplan(kGenerateCommand, L"NetplanManager. Check Netplan error: ");
    const wchar_t* restoreFailed = texts.GenerateRestoreFailed;
    bool applied = false;
    // Apply runs only after generate has accepted the file. The flag records that the running
    // system may have been touched, which decides below whether restoring the file is enough.
    if (runErr) {
        applied = true;
        runErr = _RunNetplan(kApplyCommand, texts.ApplyFailed);
        restoreFailed = texts.ApplyRestoreFailed;
    }
    if (runErr)
        return runErr;
    // When the old file cannot be put back, that goes to the log, and the caller gets the netplan
    // error that started it.
    if (ErrInfo restoreErr = _Restore(old, oldExists); !restoreErr) {
        _Log(restoreFailed + restoreErr.GetErrorText());
        restoreErr.Silent();
        return runErr;
    }
    // Generate refused the file, so apply never ran: with the old file back there is nothing to
    // apply again.
    if (!applied)
        return runErr;
    // A failed apply may have left part of the new settings in force: the restored file is
    // applied too, so that the machine runs what the file holds.
    ErrInfo again = _RunNetplan(kGenerateCommand, L"NetplanManager. Check Netplan error: ");
    if (again)
        again = _RunNetplan(kApplyCommand, texts.ApplyFailed);
    // The error for the caller starts with netplan's first failure and then says whether the
    // return to the previous settings worked, so a failed second run shows up with both texts.
    std::wstring text = runErr.GetErrorStr();
    runErr.Silent();
    if (again) {
        text += L" (the previous settings were restored and applied again)";
    } else {
        text += L" (the previous settings were restored, but applying them failed: " + again.GetErrorStr() + L")";
        again.Silent();
    }
    ErrInfo err(ERR_LOCATION);
    return err.StrError(std::move(text));
}

// Runs one command. A result other than 0 is logged with the given prefix and returned as an error
// carrying the command's output; the output of a successful run is dropped.
ErrInfo NetplanManager::_RunNetplan(const char* command, const wchar_t* logPrefix) const {
    ErrInfo err(ERR_LOCATION);
    std::string output;
    const int32_t result = _runCommand(command, output);
    if (result == 0)
        return err;
    std::wstring text = text::UTF8_UTF16(output);
    _Log(logPrefix + text);
    // netplan explains itself on its output; a command that said nothing still names itself.
    if (text.empty())
        text = L"\"" + text::UTF8_UTF16(command) + L"\" failed (result " + std::to_wstring(result) + L")";
    return err.StrError(std::move(text));
}

// Logging is optional: without a log object the text is dropped.
void NetplanManager::_Log(std::wstring&& text) const {
    if (_log)
        _log->LogRecord(std::move(text));
}

}  // namespace Core
