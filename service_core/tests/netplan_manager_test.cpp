// The netplan manager against real files: fixture YAML in a temporary folder laid out as a
// system root, Python's YAML reader and netplan's own generator (--root-dir) as independent
// checks of what is written, a stand-in netplan first in PATH that records its runs, the live
// address of a DHCP interface inside a network namespace of the test's own, and netplan's
// D-Bus names on a private bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "json/json_value.h"
#include "net_plan/NetplanData.h"
#include "net_plan/NetplanManager.h"
#include "netlink_test_util.h"
#include "netplan_standin.h"
#include "os/system_helpers.h"
#include "text/text_conv.h"

namespace netplan_manager_test {

namespace stdfs = std::filesystem;

using netplan_standin::kRealNetplan;
// The parent test hands this environment variable's name to the namespace runner, and the child
// test asks for the same name to learn that it runs inside. Both sides must use this one constant.
constexpr const char* kNamespaceChildVar = "KARBIS_NETPLAN_NS_CHILD";

// A file that does not exist reads as empty text, so Calls() is simply empty when netplan never
// ran. Where missing and empty must be told apart, the tests ask exists() instead.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Truncating an existing file keeps its permission bits, so a test that checks the mode afterwards
// sees what the manager did and not what this helper did.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// A final newline adds no empty line and a last line without one is still returned. Empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Our compact JSON text of any JSON text (members in key order), so that two texts compare.
std::string NormalJson(const std::string& text) {
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(text), value)) << text;
    return value.GetStringUtf8();
}

// Members absent from the text get the defaults of SetFromJson, so the cases below write down only
// what matters to them. Failures are non-fatal because the function has to return a record.
Core::NetplanData DataFromJson(const std::string& text) {
    JSON::Value json;
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(text), json)) << text;
    Core::NetplanData data;
    EXPECT_TRUE(data.SetFromJson(json));
    return data;
}

// Records are compared through this text: one string holds every member that the JSON form has,
// and a mismatch prints in full.
std::string DataJson(const Core::NetplanData& data) {
    JSON::Value json;
    data.GetToJson(json);
    return json.GetStringUtf8();
}

// The file as Python's YAML reader sees it, as JSON; empty when it cannot be read.
std::string PythonYamlTree(const std::string& path) {
    std::string output;
    // The path travels as an argument of its own and is read from sys.argv, so it never becomes
    // part of the Python code. A file that cannot be read, or a Python without its yaml module,
    // gives a nonzero code and so an empty text, which matches no expected tree.
    const int32_t rc = os::ExecProgram(
        "/usr/bin/python3",
        {"-c", "import json, sys, yaml\nprint(json.dumps(yaml.safe_load(open(sys.argv[1]))))", path}, output);
    return rc == 0 ? NormalJson(output) : std::string();
}

bool LogHas(const std::wstring& text) {
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        if (record == text)
            return true;
    return false;
}

// A temporary system root: <root>/etc/netplan holds the files, <root>/bin the stand-in netplan.
class NetplanRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the XXXXXX, so the pattern has to be a modifiable
        // string and not a literal.
        std::string pattern = (stdfs::temp_directory_path() / "karbis_netplan_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        _root = pattern.c_str();
        _folder = _root + "/etc/netplan";
        _file = _folder + "/melvar-netplan.yaml";
        // The record of runs lies outside etc/netplan, so it never appears in FolderNames().
        _calls = _root + "/netplan.calls";
        stdfs::create_directories(_folder);
        stdfs::create_directory(_root + "/bin");
        ASSERT_TRUE(netplan_standin::WriteNetplanStandIn(_root, _calls));
        // getenv gives null when PATH is not set; _oldPath then stays empty. The old value is
        // copied, since the pointer need not survive the setenv that follows.
        if (const char* path = std::getenv("PATH"))
            _oldPath = path;
        ::setenv("PATH", (_root + "/bin:" + _oldPath).c_str(), 1);
        // Clearing the log last means that a test counts only the records made by its own body.
        karbis_test::ProcessLog()->Clear();
    }
    void TearDown() override {
        ::setenv("PATH", _oldPath.c_str(), 1);
        // With an error code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        stdfs::remove_all(_root, ec);
    }

    // Without arguments both paths point to files that do not exist, unless the test writes
    // <root>/factory.yaml. The route table of the machine running the tests then has no influence
    // on the result.
    Core::NetplanManager MakeManager(const std::string& factory = std::string(),
                                     const std::string& routes = std::string()) const {
        Core::NetplanManager::Options options;
        options.Folder = _folder;
        options.FactoryPath = factory.empty() ? _root + "/factory.yaml" : factory;
        options.RouteTablePath = routes.empty() ? _root + "/no_route_table" : routes;
        return Core::NetplanManager(options);
    }
    std::vector<std::string> Calls() const { return Lines(ReadBytes(_calls)); }
    // Every entry of the folder (no temporary file may stay behind).
    std::vector<std::string> FolderNames() const {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(_folder))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are compared
        // with a list.
        std::sort(names.begin(), names.end());
        return names;
    }
    mode_t FileMode() const {
        // A missing file gives 0, which differs from the 0600 the tests expect. The mask keeps the
        // permission bits together with the set-id and sticky bits and drops the file type.
        struct stat st {};
        return ::stat(_file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    bool HaveNetplan() const { return ::access(kRealNetplan, X_OK) == 0; }
    // netplan's own generator on the root, its output in `output`: 0 when it takes the files.
    int32_t Generate(std::string& output) const {
        // The output of an earlier run is removed first, otherwise a .network file left by the
        // previous case could satisfy the checks of this one.
        std::error_code ec;
        stdfs::remove_all(_root + "/run", ec);
        return os::ExecProgram(kRealNetplan, {"generate", "--root-dir", _root}, output);
    }

    std::string _root;
    std::string _folder;
    std::string _file;
    std::string _calls;
    std::string _oldPath;
};

// ---- the records' JSON form

TEST(NetplanDataJson, WritesEveryMemberAndReadsWithDefaults) {
    // EnableDHCP and AddrTo are left unset and must still be written, as false and "default". The
    // expected text goes through NormalJson, so its members may stand in a readable order.
    Core::NetplanData data;
    data.Renderer = L"networkd";
    Core::NetplanEth eth;
    eth.EthName = L"eth0";
    eth.MacAddress = L"00:11:22:33:44:55";
    eth.ObtainedAddress = L"192.0.2.10";
    eth.Addresses = {L"10.0.0.5/24"};
    eth.Nameservers.Search = {L"example.org"};
    eth.Gateway.AddrVia = L"10.0.0.1";
    // This is the largest 32-bit unsigned number. It must be written as 4294967295 and not as -1.
    eth.Gateway.Metric = 4294967295u;
    data.Ethernets = {eth};
    EXPECT_EQ(DataJson(data),
              NormalJson(R"({"Version":2,"Renderer":"networkd","Ethernets":[{"EthName":"eth0","EnableDHCP":false,
                "MacAddress":"00:11:22:33:44:55","ObtainedAddress":"192.0.2.10","Addresses":["10.0.0.5/24"],
                "Nameservers":{"Addresses":[],"Search":["example.org"]},
                "Gateway":{"AddrTo":"default","AddrVia":"10.0.0.1","Metric":4294967295}}]})"));
    // This compares the raw text with no normalising, which also fixes the member order and the
    // compact form.
    EXPECT_EQ(DataJson(Core::NetplanData()), R"({"Ethernets":[],"Renderer":"","Version":2})");

    struct Case {
        const char* in;
        const char* out;
    };
    // A scalar of the wrong type counts as absent: the text "2" as Version gives 2, the number 5
    // as Renderer gives an empty text, and a Metric of -1 gives 1. Absent, null and 0 stay three
    // different metrics: the first reads as 1, the second is written back as null and the third as
    // 0.
    const Case cases[] = {
        {R"({})", R"({"Version":2,"Renderer":"","Ethernets":[]})"},
        {R"({"Version":"2","Renderer":5,"Ethernets":[{}]})",
         R"({"Version":2,"Renderer":"","Ethernets":[{"EthName":"","EnableDHCP":false,"Addresses":[],)"
         R"("MacAddress":"","ObtainedAddress":"","Nameservers":{"Addresses":[],"Search":[]},)"
         R"("Gateway":{"AddrTo":"default","AddrVia":"","Metric":1}}]})"},
        // ObtainedAddress is never read; lists stop at the first non-string; a gateway without
        // AddrTo and Metric is "default" and 1.
        {R"({"Version":3,"Ethernets":[{"EthName":"e1","EnableDHCP":true,"ObtainedAddress":"1.2.3.4",
            "Addresses":["10.0.0.1/8",7,"10.0.0.2/8"],"Nameservers":{"Search":["a.example"]},
            "Gateway":{"AddrVia":"10.0.0.254","Metric":-1}}]})",
         R"({"Version":3,"Renderer":"","Ethernets":[{"EthName":"e1","EnableDHCP":true,"Addresses":["10.0.0.1/8"],)"
         R"("MacAddress":"","ObtainedAddress":"","Nameservers":{"Addresses":[],"Search":["a.example"]},)"
         R"("Gateway":{"AddrTo":"default","AddrVia":"10.0.0.254","Metric":1}}]})"},
        // A null Metric is none; OnLink is written only when said, and only a boolean says it.
        {R"({"Ethernets":[{"EthName":"e1","Gateway":{"AddrVia":"10.0.0.254","Metric":null,"OnLink":false}},
            {"EthName":"e2","Gateway":{"Metric":0,"OnLink":null}},{"EthName":"e3","Gateway":{"OnLink":1}}]})",
         R"({"Version":2,"Renderer":"","Ethernets":[)"
         R"({"EthName":"e1","EnableDHCP":false,"Addresses":[],"MacAddress":"","ObtainedAddress":"",)"
         R"("Nameservers":{"Addresses":[],"Search":[]},)"
         R"("Gateway":{"AddrTo":"default","AddrVia":"10.0.0.254","Metric":null,"OnLink":false}},)"
         R"({"EthName":"e2","EnableDHCP":false,"Addresses":[],"MacAddress":"","ObtainedAddress":"",)"
         R"("Nameservers":{"Addresses":[],"Search":[]},"Gateway":{"AddrTo":"default","AddrVia":"","Metric":0}},)"
         R"({"EthName":"e3","EnableDHCP":false,"Addresses":[],"MacAddress":"","ObtainedAddress":"",)"
         R"("Nameservers":{"Addresses":[],"Search":[]},"Gateway":{"AddrTo":"default","AddrVia":"","Metric":1}}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(DataJson(DataFromJson(c.in)), NormalJson(c.out));
        // What the JSON form gives reads back the same.
        EXPECT_EQ(DataJson(DataFromJson(DataJson(DataFromJson(c.in)))), NormalJson(c.out));
    }
    // Unlike a wrong scalar, an Ethernets member that is not an array is not replaced by a
    // default. SetFromJson throws, so callers passing foreign JSON have to expect the exception.
    Core::NetplanData refused;
    JSON::Value notArray;
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(R"({"Ethernets":{"EthName":"eth0"}})"), notArray));
    EXPECT_THROW(refused.SetFromJson(notArray), JSON::Exception);
}

// ---- reading

// The kernel's route table as this machine prints it: the gateway word in network byte order.
const char* const kRouteTable =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "kbt1\t00000000\tFE01A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
    "kbt0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "kbt0\t00000000\t010200C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "kbt0\t00000000\t020200C0\t0003\t0\t0\t700\t00000000\t0\t0\t0\n";

// Each row gives the contents of the two files and the whole record expected from them. A null
// pointer leaves the file out, while an empty string creates an empty file.
struct ReadCase {
    const char* name;
    const char* netplan;  // null: no file
    const char* mac;      // null: no file
    const char* expected;
};

// MAC addresses are joined by interface name. In the static case eth0 takes 00:11:22:33:44:55 from
// the MAC file and not the address under "match", eth9 is dropped because the netplan file does
// not list it, and eth1 has no address there. Of eth1's two routes the last one is kept. kbt2 uses
// DHCP but has no default route in the table, so its gateway is empty with metric 0.
const ReadCase kReadCases[] = {
    {"NoFiles", nullptr, nullptr, R"({"Version":2,"Renderer":"","Ethernets":[]})"},
    {"NoNetwork", "other:\n  version: 3\n", nullptr, R"({"Version":2,"Renderer":"","Ethernets":[]})"},
    {"EmptyFile", "", "", R"({"Version":2,"Renderer":"","Ethernets":[]})"},
    {"StaticTwoRoutesAndMacs",
     "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n"
     "    eth1:\n      dhcp4: no\n      addresses: [10.1.0.5/16, \"2001:db8::5/64\"]\n"
     "      nameservers:\n        addresses: [10.1.0.1]\n        search: [a.example, b.example]\n"
     "      routes:\n        - to: 10.9.0.0/16\n          via: 10.1.0.9\n          metric: 5\n"
     "        - to: default\n          via: 10.1.0.1\n          metric: 100\n"
     "    eth0:\n      match:\n        macaddress: \"aa:bb:cc:dd:ee:ff\"\n      set-name: eth0\n",
     "network:\n  ethernets:\n    eth0:\n      macaddress: \"00:11:22:33:44:55\"\n"
     "    eth9:\n      macaddress: \"00:00:00:00:00:09\"\n    eth1: {}\n",
     R"({"Version":2,"Renderer":"networkd","Ethernets":[
        {"EthName":"eth1","EnableDHCP":false,"MacAddress":"","ObtainedAddress":"",
         "Addresses":["10.1.0.5/16","2001:db8::5/64"],
         "Nameservers":{"Addresses":["10.1.0.1"],"Search":["a.example","b.example"]},
         "Gateway":{"AddrTo":"default","AddrVia":"10.1.0.1","Metric":100}},
        {"EthName":"eth0","EnableDHCP":false,"MacAddress":"00:11:22:33:44:55","ObtainedAddress":"",
         "Addresses":[],"Nameservers":{"Addresses":[],"Search":[]},
         "Gateway":{"AddrTo":"default","AddrVia":"","Metric":1}}]})"},
    // A DHCP interface takes its gateway from the route table (no such link here, so no
    // address) and ignores the file's routes.
    {"DhcpTakesTheKernelsRoute",
     "network:\n  version: 2\n  ethernets:\n    kbt0:\n      dhcp4: true\n"
     "      routes:\n        - to: default\n          via: 10.0.0.1\n          metric: 9\n"
     "    kbt2:\n      dhcp4: true\n",
     nullptr,
     R"({"Version":2,"Renderer":"","Ethernets":[
        {"EthName":"kbt0","EnableDHCP":true,"MacAddress":"","ObtainedAddress":"","Addresses":[],
         "Nameservers":{"Addresses":[],"Search":[]},"Gateway":{"AddrTo":"default","AddrVia":"192.0.2.1","Metric":600}},
        {"EthName":"kbt2","EnableDHCP":true,"MacAddress":"","ObtainedAddress":"","Addresses":[],
         "Nameservers":{"Addresses":[],"Search":[]},"Gateway":{"AddrTo":"default","AddrVia":"","Metric":0}}]})"},
};

// Every row runs against the same route table, so only rows with a DHCP interface depend on it.
TEST_F(NetplanRoot, ReadFixtureTable) {
    WriteBytes(_root + "/route", kRouteTable);
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.name);
        // Both files go away before each row, because a null pointer only means that nothing is
        // written. The error code ignores files that are not there.
        std::error_code ec;
        stdfs::remove(_file, ec);
        stdfs::remove(_folder + "/MAC.yaml", ec);
        if (c.netplan != nullptr)
            WriteBytes(_file, c.netplan);
        if (c.mac != nullptr)
            WriteBytes(_folder + "/MAC.yaml", c.mac);
        Core::NetplanData data;
        // The record starts with a version that no row expects. Get must therefore overwrite what
        // it is given, even when there is no file and the answer is the default 2.
        data.Version = 7;
        // The first argument is an empty factory path, which MakeManager turns into its default.
        // Only the route table matters here.
        ErrInfo err = MakeManager({}, _root + "/route").Get(data);
        EXPECT_TRUE(err.IsOk()) << err.GetErrorText();
        EXPECT_EQ(DataJson(data), NormalJson(c.expected));
    }
}

TEST_F(NetplanRoot, MalformedFilesAreErrorsNamingTheFile) {
    // This is a netplan file that reads well, for the one case whose MAC file is broken. The error
    // there must name MAC.yaml, not the netplan file.
    const std::string good = "network:\n  version: 2\n  ethernets:\n    eth0:\n      dhcp4: true\n";
    struct Case {
        const char* name;
        std::string netplan;
        std::string mac;
        std::string named;
    };
    // The first six cases have an empty MAC file, which is valid, so the error can come only from
    // the netplan file. A syntax error and a member of the wrong kind are both reported with the
    // path of the file.
    const Case cases[] = {
        {"UnclosedSequence", "network:\n  version: 2\n  ethernets: [eth0\n", "", _file},
        {"NoVersion", "network:\n  ethernets: {}\n", "", _file},
        {"Dhcp4NotBoolean", "network:\n  version: 2\n  ethernets:\n    eth0:\n      dhcp4: maybe\n", "", _file},
        {"RouteWithoutVia", "network:\n  version: 2\n  ethernets:\n    eth0:\n      routes:\n        - to: default\n",
         "", _file},
        {"OnLinkNotBoolean",
         "network:\n  version: 2\n  ethernets:\n    eth0:\n      routes:\n        - to: default\n"
         "          via: 10.0.0.1\n          metric: 5\n          on-link: often\n",
         "", _file},
        {"AddressNotText", "network:\n  version: 2\n  ethernets:\n    eth0:\n      addresses: [{a: 1}]\n", "", _file},
        {"MacFileMalformed", good, "network: {ethernets: [\n", _folder + "/MAC.yaml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(_file, c.netplan);
        WriteBytes(_folder + "/MAC.yaml", c.mac);
        Core::NetplanData data;
        // A marker in the record shows that a failed Get leaves the caller's data alone instead of
        // filling it half way.
        data.Renderer = L"kept";
        ErrInfo err = MakeManager().Get(data);
        ASSERT_FALSE(err.IsOk());
        // Only the start of the message is fixed. What follows the colon differs from case to
        // case, so the test searches for the part with the path.
        EXPECT_NE(err.GetErrorStr().find(L"Can`t read netplan file \"" + text::UTF8_UTF16(c.named) + L"\": "),
                  std::wstring::npos)
            << err.GetErrorText();
        err.Silent();
        EXPECT_EQ(data.Renderer, L"kept");
    }
    // A folder in the file's place cannot be read: an error, not a fresh machine.
    stdfs::remove(_file);
    // Set against the NoFiles row, this separates two situations: a missing file gives default
    // settings, while something that exists but cannot be read is an error.
    stdfs::create_directory(_file);
    ErrInfo err = MakeManager().Read();
    EXPECT_FALSE(err.IsOk());
    err.Silent();
}

TEST_F(NetplanRoot, DefaultGatewayFromTheRouteTable) {
    WriteBytes(_root + "/route", kRouteTable);
    const Core::NetplanManager manager = MakeManager({}, _root + "/route");
    using Gateway = std::pair<int32_t, std::string>;
    EXPECT_EQ(manager.GetDefaultGateway("kbt0"), Gateway(600, "192.0.2.1"));  // the first default route
    EXPECT_EQ(manager.GetDefaultGateway("kbt1"), Gateway(50, "192.168.1.254"));
    // The interface name must match in full: "kbt" is only the beginning of kbt0 and kbt1 and
    // finds nothing.
    EXPECT_EQ(manager.GetDefaultGateway("kbt"), Gateway(0, ""));
    EXPECT_EQ(MakeManager().GetDefaultGateway("kbt0"), Gateway(0, ""));  // no table
    // A link that does not exist gives an empty address, not an error.
    EXPECT_EQ(manager.GetInterfaceIp("kbt-none0"), "");
}

// Inside the namespace only: a bridge with 192.0.2.10/24 and a default route via 192.0.2.1.
TEST_F(NetplanRoot, DhcpNamespaceChild) {
    // In an ordinary run of the test program this test skips itself, so the commands below never
    // touch the network of the machine.
    if (!karbis_test::InNetworkNamespaceChild(kNamespaceChildVar))
        GTEST_SKIP() << "runs inside the network namespace of DhcpTakesLiveAddressAndGateway only";
    for (const char* cmd : {"ip link add br0 type bridge", "ip link set br0 up", "ip addr add 192.0.2.10/24 dev br0",
                            "ip route add default via 192.0.2.1 dev br0 metric 100"})
        ASSERT_EQ(karbis_test::RunCapturing(cmd).exitCode, 0) << cmd;
    WriteBytes(_file,
               "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    br0:\n      dhcp4: true\n"
               "      routes:\n        - to: 10.0.0.0/8\n          via: 192.0.2.99\n          metric: 7\n"
               "    eth5:\n      dhcp4: false\n      addresses: [10.5.0.1/24]\n");
    Core::NetplanManager::Options options;
    options.Folder = _folder;
    const Core::NetplanManager manager(options);  // the kernel's own route table
    ResultOrErr<Core::NetplanData> read = manager.Read();
    ASSERT_TRUE(read.IsOk()) << read.GetErrorText();
    // The size is asserted first because the lines below index the vector. The order is that of
    // the file, so br0 is entry 0 and eth5 is entry 1.
    ASSERT_EQ(read.Result.Ethernets.size(), 2u);
    const Core::NetplanEth& br0 = read.Result.Ethernets[0];
    EXPECT_EQ(br0.ObtainedAddress, L"192.0.2.10");
    EXPECT_EQ(br0.Gateway.AddrTo, L"default");
    EXPECT_EQ(br0.Gateway.AddrVia, L"192.0.2.1");
    EXPECT_EQ(br0.Gateway.Metric, 100u);
    EXPECT_EQ(read.Result.Ethernets[1].ObtainedAddress, L"");  // static: not asked
    EXPECT_EQ(manager.GetInterfaceIp("lo"), "");                // down, no address in a new namespace
}

TEST_F(NetplanRoot, DhcpTakesLiveAddressAndGateway) {
    // This guard keeps a process that is already inside the namespace from starting another one.
    if (karbis_test::InNetworkNamespaceChild(kNamespaceChildVar))
        GTEST_SKIP();
    // The test program is run again for the named test only, so that name must be changed together
    // with the test above. An empty result means that no namespace could be made, and the test is
    // skipped.
    const auto run = karbis_test::RunInNetworkNamespace(kNamespaceChildVar, "NetplanRoot.DhcpNamespaceChild");
    if (!run)
        GTEST_SKIP() << "unshare -rn is not permitted here: the live address is not read from the kernel";
    EXPECT_EQ(run->exitCode, 0) << run->output;
    // The exit code alone proves too little, since gtest also returns 0 when the child skipped its
    // test or found none of that name. The summary must say that one test passed.
    EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
}

// ---- writing

struct SaveCase {
    // A row is checked twice, by two independent readers: the YAML tree as Python sees it, and
    // lines of what netplan generates from the same file.
    const char* name;
    const char* data;  // JSON of the settings
    const char* tree;  // the file as Python's YAML reader sees it, as JSON
    std::vector<std::string> networkLines;  // in netplan's .network file of the first interface
};

// The static row carries a MAC address and an obtained address, and neither may reach the file. A
// gateway without AddrVia writes no routes at all. With a gateway, a metric of 0 is written, a
// null metric is left out, and a metric missing from the settings is written as its default 1. An
// empty renderer writes no renderer line.
const SaveCase kSaveCases[] = {
    {"Static",
     R"({"Version":2,"Renderer":"networkd","Ethernets":[{"EthName":"eth0","MacAddress":"00:11:22:33:44:55",
        "ObtainedAddress":"10.0.0.99","Addresses":["10.0.0.5/24","2001:db8::5/64"],
        "Nameservers":{"Addresses":["10.0.0.1","2001:db8::1"],"Search":["example.org"]},
        "Gateway":{"AddrTo":"default","AddrVia":"10.0.0.1","Metric":100}}]})",
     R"({"network":{"version":2,"renderer":"networkd","ethernets":{"eth0":{"dhcp4":false,
        "addresses":["10.0.0.5/24","2001:db8::5/64"],
        "nameservers":{"addresses":["10.0.0.1","2001:db8::1"],"search":["example.org"]},
        "routes":[{"to":"default","via":"10.0.0.1","metric":100}]}}}})",
     {"Address=10.0.0.5/24", "Address=2001:db8::5/64", "Gateway=10.0.0.1", "Metric=100", "DNS=10.0.0.1",
      "Domains=example.org"}},
    {"DhcpWritesNoRoutes",
     R"({"Renderer":"networkd","Ethernets":[{"EthName":"eth0","EnableDHCP":true,
        "Nameservers":{"Search":["a.example"]},"Gateway":{"AddrVia":"192.0.2.1","Metric":100}}]})",
     R"({"network":{"version":2,"renderer":"networkd","ethernets":{"eth0":{"dhcp4":true,
        "nameservers":{"search":["a.example"]}}}}})",
     {"DHCP=ipv4", "Domains=a.example"}},
    {"MetricZeroIsARouteEmptyViaIsNone",
     R"({"Renderer":"networkd","Ethernets":[
        {"EthName":"eth0","Addresses":["10.0.0.5/24"],"Gateway":{"AddrVia":"10.0.0.1","Metric":0}},
        {"EthName":"eth1","Addresses":["10.1.0.5/24"],"Gateway":{"AddrVia":"","Metric":5}}]})",
     R"({"network":{"version":2,"renderer":"networkd","ethernets":{
        "eth0":{"dhcp4":false,"addresses":["10.0.0.5/24"],"routes":[{"to":"default","via":"10.0.0.1","metric":0}]},
        "eth1":{"dhcp4":false,"addresses":["10.1.0.5/24"]}}}})",
     {"Address=10.0.0.5/24", "Gateway=10.0.0.1"}},
    {"NoMetricAndOnLink",
     R"({"Renderer":"networkd","Ethernets":[{"EthName":"eth0","Addresses":["10.0.0.5/24"],
        "Gateway":{"AddrVia":"192.168.7.1","Metric":null,"OnLink":true}}]})",
     R"({"network":{"version":2,"renderer":"networkd","ethernets":{
        "eth0":{"dhcp4":false,"addresses":["10.0.0.5/24"],"routes":[{"to":"default","via":"192.168.7.1","on-link":true}]}}}})",
     {"Gateway=192.168.7.1", "GatewayOnLink=true"}},
    {"EmptyRendererAndNoInterfaces", R"({"Renderer":""})", R"({"network":{"version":2,"ethernets":{}}})", {}},
    {"RouteToANetwork",
     R"({"Ethernets":[{"EthName":"eth0","Addresses":["10.0.0.6/24"],
        "Gateway":{"AddrTo":"10.9.0.0/16","AddrVia":"10.0.0.9"}},{"EthName":"eth1","EnableDHCP":true}]})",
     R"({"network":{"version":2,"ethernets":{"eth0":{"dhcp4":false,"addresses":["10.0.0.6/24"],
        "routes":[{"to":"10.9.0.0/16","via":"10.0.0.9","metric":1}]},"eth1":{"dhcp4":true}}}})",
     {"Address=10.0.0.6/24", "Destination=10.9.0.0/16", "Gateway=10.0.0.9", "Metric=1"}},
};

// One manager saves all rows in turn, each over the file of the row before, so every tree also
// shows that nothing of the previous settings is left.
TEST_F(NetplanRoot, SaveWritesTheTreeNetplanAccepts) {
    Core::NetplanManager manager = MakeManager();
    for (const SaveCase& c : kSaveCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(manager.Save(DataFromJson(c.data)).IsOk());
        EXPECT_EQ(PythonYamlTree(_file), NormalJson(c.tree)) << ReadBytes(_file);
        EXPECT_EQ(FileMode(), 0600u);
        // Only the final name may be in the folder. A temporary file left next to it would show up
        // here.
        EXPECT_EQ(FolderNames(), std::vector<std::string>{"melvar-netplan.yaml"});
        // Without the real netplan the row ends here, with the checks on the tree, the mode and
        // the folder done.
        if (!HaveNetplan())
            continue;
        std::string output;
        ASSERT_EQ(Generate(output), 0) << output << ReadBytes(_file);
        if (c.networkLines.empty())
            continue;
        // The file name contains eth0, so a row that lists network lines must have eth0 as its
        // first interface.
        const std::vector<std::string> lines = Lines(ReadBytes(_root + "/run/systemd/network/10-netplan-eth0.network"));
        // Each expected line must occur as a whole line. Other lines are allowed, as netplan
        // writes more than the row names.
        for (const std::string& expected : c.networkLines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
    // What was saved reads back (MAC and live values aside).
    ASSERT_TRUE(manager.Save(DataFromJson(kSaveCases[0].data)).IsOk());
    ResultOrErr<Core::NetplanData> read = manager.Read();
    ASSERT_TRUE(read.IsOk());
    Core::NetplanData expected = DataFromJson(kSaveCases[0].data);
    // Save writes no MAC address and this folder has no MAC.yaml, so the address reads back empty.
    // The obtained address needs no such step, because DataFromJson has already ignored it.
    expected.Ethernets[0].MacAddress.clear();
    EXPECT_EQ(DataJson(read.Result), DataJson(expected));
    // The skip comes last, so everything above has run. It only makes visible that the generator
    // took no part.
    if (!HaveNetplan())
        GTEST_SKIP() << kRealNetplan << " is missing (Debian package netplan.io): netplan did not check the files";
}

// What Read takes, Save writes back with the same meaning: read, check, save and read again give
// the same settings, the saved file holds what the first one said (an absent member stays
// absent) and netplan takes both files.
struct RoundTripCase {
    // There is no column for the settings read. They are compared with a second reading, and the
    // saved tree shows what the file then says.
    const char* name;
    const char* netplan;
    const char* savedTree;  // the saved file as Python's YAML reader sees it, as JSON
};

const RoundTripCase kRoundTripCases[] = {
    {"MetricZero",
     "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    eth0:\n      addresses: [10.0.0.5/24]\n"
     "      routes:\n        - to: default\n          via: 10.0.0.1\n          metric: 0\n",
     R"({"network":{"version":2,"renderer":"networkd","ethernets":{"eth0":{"dhcp4":false,
        "addresses":["10.0.0.5/24"],"routes":[{"to":"default","via":"10.0.0.1","metric":0}]}}}})"},
    {"NoMetric",
     "network:\n  version: 2\n  ethernets:\n    eth0:\n      dhcp4: false\n      addresses: [10.0.0.5/24]\n"
     "      routes:\n        - to: default\n          via: 10.0.0.1\n",
     R"({"network":{"version":2,"ethernets":{"eth0":{"dhcp4":false,"addresses":["10.0.0.5/24"],
        "routes":[{"to":"default","via":"10.0.0.1"}]}}}})"},
    {"OnLink",
     "network:\n  version: 2\n  ethernets:\n    eth0:\n      addresses: [10.0.0.5/24]\n"
     "      routes:\n        - to: 0.0.0.0/0\n          via: 192.168.7.1\n          on-link: true\n"
     "          metric: 50\n",
     R"({"network":{"version":2,"ethernets":{"eth0":{"dhcp4":false,"addresses":["10.0.0.5/24"],
        "routes":[{"to":"0.0.0.0/0","via":"192.168.7.1","metric":50,"on-link":true}]}}}})"},
    // The settings hold one route, the last one.
    {"SeveralRoutes",
     "network:\n  version: 2\n  ethernets:\n    eth0:\n      addresses: [10.0.0.5/24]\n"
     "      routes:\n        - to: 10.9.0.0/16\n          via: 10.0.0.9\n          on-link: true\n"
     "        - to: default\n          via: 10.0.0.1\n",
     R"({"network":{"version":2,"ethernets":{"eth0":{"dhcp4":false,"addresses":["10.0.0.5/24"],
        "routes":[{"to":"default","via":"10.0.0.1"}]}}}})"},
    {"OptionalMembersAbsent", "network:\n  version: 2\n  ethernets:\n    eth0: {}\n",
     R"({"network":{"version":2,"ethernets":{"eth0":{"dhcp4":false}}}})"},
    {"OptionalMembersPresent",
     "network:\n  version: 2\n  renderer: NetworkManager\n  ethernets:\n    eth0:\n      dhcp4: no\n"
     "      addresses: [10.0.0.5/24, \"2001:db8::5/64\"]\n"
     "      nameservers:\n        addresses: [10.0.0.1]\n        search: [a.example]\n"
     "      routes:\n        - to: default\n          via: 10.0.0.1\n          metric: 100\n          on-link: false\n"
     "    eth1:\n      nameservers:\n        search: [b.example]\n"
     "    eth2:\n      dhcp4: true\n      nameservers:\n        addresses: [10.0.0.2]\n",
     R"({"network":{"version":2,"renderer":"NetworkManager","ethernets":{
        "eth0":{"dhcp4":false,"addresses":["10.0.0.5/24","2001:db8::5/64"],
          "nameservers":{"addresses":["10.0.0.1"],"search":["a.example"]},
          "routes":[{"to":"default","via":"10.0.0.1","metric":100,"on-link":false}]},
        "eth1":{"dhcp4":false,"nameservers":{"search":["b.example"]}},
        "eth2":{"dhcp4":true,"nameservers":{"addresses":["10.0.0.2"]}}}}})"},
};

TEST_F(NetplanRoot, ReadSaveReadGivesTheSameSettings) {
    Core::NetplanManager manager = MakeManager();
    // The generator checks the fixture as well as the saved file, so a fixture that netplan itself
    // would refuse cannot pass unnoticed. Without the real netplan this does nothing.
    const auto generate = [&](const std::string& what) {
        std::string output;
        if (HaveNetplan()) {
            EXPECT_EQ(Generate(output), 0) << what << ": " << output << ReadBytes(_file);
        }
    };
    for (const RoundTripCase& c : kRoundTripCases) {
        SCOPED_TRACE(c.name);
        WriteBytes(_file, c.netplan);
        generate("the fixture");
        ResultOrErr<Core::NetplanData> first = manager.Read();
        ASSERT_TRUE(first.IsOk()) << first.GetErrorText();
        // Save refuses settings that do not pass Check, so a file that can be read but not checked
        // could never be written back. Checking apart from saving shows which of the two steps
        // failed.
        ErrInfo checked = first.Result.Check();
        EXPECT_TRUE(checked.IsOk()) << checked.GetErrorText();
        checked.Silent();
        ASSERT_TRUE(manager.Save(first.Result).IsOk());
        EXPECT_EQ(PythonYamlTree(_file), NormalJson(c.savedTree)) << ReadBytes(_file);
        generate("the saved file");
        ResultOrErr<Core::NetplanData> second = manager.Read();
        ASSERT_TRUE(second.IsOk()) << second.GetErrorText();
        // Comparing the two readings catches a loss that the tree does not show, such as a member
        // that is written but read back with another meaning.
        EXPECT_EQ(DataJson(second.Result), DataJson(first.Result));
    }
    // An interface listed twice (yaml-cpp keeps both) is not read: a save would keep one of them.
    const std::string twice = "network:\n  version: 2\n  ethernets:\n    eth0:\n      dhcp4: true\n"
                              "    eth0:\n      dhcp4: false\n";
    // Reading must fail here and not choose one of the two entries. The file is compared
    // afterwards to show that the attempt left it as it was.
    WriteBytes(_file, twice);
    ResultOrErr<Core::NetplanData> read = manager.Read();
    ASSERT_FALSE(read.IsOk());
    EXPECT_NE(read.GetErrorStr().find(L"interface \"eth0\" is listed twice"), std::wstring::npos)
        << read.GetErrorText();
    read.Silent();
    EXPECT_EQ(ReadBytes(_file), twice);
    if (!HaveNetplan())
        GTEST_SKIP() << kRealNetplan << " is missing (Debian package netplan.io): netplan did not check the files";
}

// ---- refused settings and names

TEST_F(NetplanRoot, RefusedSettingsWriteAndRunNothing) {
    // A valid file with no interfaces stands in the folder, so a write by a refused call would
    // change its bytes.
    const std::string fixture = "network:\n  version: 2\n  ethernets: {}\n";
    WriteBytes(_file, fixture);
    // Each case names the beginning of the message after "netplan setting refused: ". Entries are
    // counted from 0, so the second interface is Ethernets[1].
    struct Case {
        std::string json;
        const wchar_t* field;
    };
    // A JSON array of `n` texts made by `make`.
    auto list = [](int n, const std::function<std::string(int)>& make) {
        std::string out = "[";
        for (int i = 0; i < n; ++i)
            out += (i ? ",\"" : "\"") + make(i) + "\"";
        return out + "]";
    };
    // Counting to 1000 runs past valid addresses, to 10.0.0.1000. The case still expects the
    // message about 1000 entries, so the length of a list must be checked before its contents.
    auto v4 = [](int i) { return "10.0.0." + std::to_string(i + 1); };
    auto v4Prefix = [](int i) { return "10.0.0." + std::to_string(i + 1) + "/24"; };
    auto domain = [](int i) { return "d" + std::to_string(i) + ".example"; };
    // The name of sixteen letters is one too long, because Linux interface names have at most 15
    // characters; the fifteen-letter name passes further down. The cases also cover a slash, a
    // colon, a space and ".." in a name, a line break after an address, a prefix of 33, an address
    // without a prefix, and a host name where an address is required.
    const Case cases[] = {
        {R"({"Ethernets":[{"EthName":"eth0/../x"}]})", L"Ethernets[0].EthName \"eth0/../x\""},
        {R"({"Ethernets":[{"EthName":"eth0:1"}]})", L"Ethernets[0].EthName \"eth0:1\""},
        {R"({"Ethernets":[{"EthName":"eth0","Addresses":)" + list(17, v4Prefix) + "}]}",
         L"Ethernets[0].Addresses: 17 entries, at most 16"},
        {R"({"Ethernets":[{"EthName":"eth0","Nameservers":{"Addresses":)" + list(1000, v4) + "}}]}",
         L"Ethernets[0].Nameservers.Addresses: 1000 entries, at most 16"},
        {R"({"Ethernets":[{"EthName":"eth0","Nameservers":{"Search":)" + list(17, domain) + "}}]}",
         L"Ethernets[0].Nameservers.Search: 17 entries, at most 16"},
        {R"({"Ethernets":[{"EthName":"eth0"},{"EthName":"a b"}]})", L"Ethernets[1].EthName \"a b\""},
        {R"({"Ethernets":[{"EthName":"abcdefghijklmnop"}]})", L"Ethernets[0].EthName"},
        {R"({"Ethernets":[{"EthName":".."}]})", L"Ethernets[0].EthName"},
        {R"({"Ethernets":[{"EthName":""}]})", L"Ethernets[0].EthName"},
        {R"({"Ethernets":[{"EthName":"eth0","Addresses":["10.0.0.5/24","10.0.0.300/24"]}]})",
         L"Ethernets[0].Addresses[1] \"10.0.0.300/24\""},
        {R"({"Ethernets":[{"EthName":"eth0","Addresses":["10.0.0.5/24\nx"]}]})", L"Ethernets[0].Addresses[0]"},
        {R"({"Ethernets":[{"EthName":"eth0","Addresses":["10.0.0.5/33"]}]})", L"Ethernets[0].Addresses[0]"},
        {R"({"Ethernets":[{"EthName":"eth0","Addresses":["10.0.0.5"]}]})", L"Ethernets[0].Addresses[0]"},
        {R"({"Ethernets":[{"EthName":"eth0","Nameservers":{"Addresses":["dns.example"]}}]})",
         L"Ethernets[0].Nameservers.Addresses[0]"},
        {R"({"Ethernets":[{"EthName":"eth0","Nameservers":{"Search":["ok.example","a;b"]}}]})",
         L"Ethernets[0].Nameservers.Search[1] \"a;b\""},
        {R"({"Ethernets":[{"EthName":"eth0","Gateway":{"AddrVia":"1.2.3"}}]})", L"Ethernets[0].Gateway.AddrVia \"1.2.3\""},
        {R"({"Ethernets":[{"EthName":"eth0","Gateway":{"AddrTo":"anywhere","AddrVia":"10.0.0.1"}}]})",
         L"Ethernets[0].Gateway.AddrTo"},
        {R"({"Renderer":"systemd"})", L"Renderer \"systemd\""},
        // The file holds one entry per name: a DHCP eth0 and a static one cannot both be kept.
        {R"({"Ethernets":[{"EthName":"eth0","EnableDHCP":true},{"EthName":"eth1","EnableDHCP":true},
            {"EthName":"eth0","Addresses":["10.0.0.6/24"]}]})",
         L"Ethernets[2].EthName \"eth0\": the name of Ethernets[0] too"},
    };
    Core::NetplanManager manager = MakeManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Core::NetplanData data = DataFromJson(c.json);
        // Every case goes through Set in the first round and Save in the second, so neither way
        // around the check can open unnoticed.
        for (int saveOnly = 0; saveOnly < 2; ++saveOnly) {
            ErrInfo err = saveOnly != 0 ? manager.Save(data) : manager.Set(data);
            ASSERT_FALSE(err.IsOk());
            // rfind with position 0 tests whether the message starts with the expected text. Cases
            // that name only the field leave the rest of the message open.
            EXPECT_EQ(err.GetErrorStr().rfind(L"netplan setting refused: " + std::wstring(c.field), 0), 0u)
                << err.GetErrorText();
            err.Silent();
        }
        EXPECT_EQ(ReadBytes(_file), fixture);
        EXPECT_FALSE(stdfs::exists(_calls));
    }
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"melvar-netplan.yaml"});
    // Literals, names and lists at their limits pass.
    EXPECT_TRUE(DataFromJson(R"({"Ethernets":[{"EthName":"eth0","Addresses":)" + list(16, v4Prefix) +
                             R"(,"Nameservers":{"Addresses":)" + list(16, v4) + R"(,"Search":)" + list(16, domain) +
                             "}}]}")
                    .Check()
                    .IsOk());
    // These are the extremes that must still pass: fifteen letters, the prefixes 0 and 128, upper
    // case and hyphens in a domain, and an IPv6 gateway together with an IPv6 destination.
    EXPECT_TRUE(DataFromJson(R"({"Renderer":"networkd","Ethernets":[{"EthName":"abcdefghijklmno",
        "Addresses":["0.0.0.0/0","::/128"],"Nameservers":{"Addresses":["::1"],"Search":["a-b.c0.EXAMPLE"]},
        "Gateway":{"AddrTo":"fd00::/8","AddrVia":"fe80::1"}}]})")
                    .Check()
                    .IsOk());
}

// A name is accepted only as a plain file name inside the folder. Among the refused ones, ".yaml"
// has nothing before the extension and "x.yaml/" ends in a separator.
TEST_F(NetplanRoot, SetPathsTakesPlainYamlNamesOnly) {
    Core::NetplanManager manager = MakeManager();
    for (const char* name : {"../../x.yaml", "a/b.yaml", "x.txt", "", ".yaml", "a\nb.yaml", "x.yaml/"}) {
        SCOPED_TRACE(name);
        ErrInfo first = manager.SetPaths(name, "MAC.yaml");
        // The bad name is tried in each position beside a good one. In the second call "n.yaml" is
        // acceptable, yet the netplan path must not change, so the two names are taken together or
        // not at all.
        ErrInfo second = manager.SetPaths("n.yaml", name);
        EXPECT_FALSE(first.IsOk());
        EXPECT_FALSE(second.IsOk());
        EXPECT_EQ(first.GetErrorStr(), L"netplan file name refused: \"" + text::UTF8_UTF16(name) + L"\"");
        first.Silent();
        second.Silent();
        EXPECT_EQ(manager.NetplanPath(), _file);
        EXPECT_EQ(manager.MacPath(), _folder + "/MAC.yaml");
    }
    ASSERT_TRUE(manager.SetPaths("01-karbis.yaml", "mac-list.yaml").IsOk());
    EXPECT_EQ(manager.NetplanPath(), _folder + "/01-karbis.yaml");
    EXPECT_EQ(manager.MacPath(), _folder + "/mac-list.yaml");
    // Saving shows that the new name is really used for writing: it is the only file in the folder
    // afterwards.
    ASSERT_TRUE(manager.Save(Core::NetplanData()).IsOk());
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"01-karbis.yaml"});
}

TEST_F(NetplanRoot, DefaultPathsFollowSystemRoot) {
    ::setenv("KARBIS_SYSTEM_ROOT", _root.c_str(), 1);
    // The variable is set only while this object is built. The paths read after it has been unset
    // show that they are fixed at construction.
    const Core::NetplanManager rooted;
    ::unsetenv("KARBIS_SYSTEM_ROOT");
    EXPECT_EQ(rooted.NetplanPath(), _root + "/etc/netplan/melvar-netplan.yaml");
    EXPECT_EQ(rooted.MacPath(), _root + "/etc/netplan/MAC.yaml");
    const Core::NetplanManager plain;
    EXPECT_EQ(plain.NetplanPath(), "/etc/netplan/melvar-netplan.yaml");
    // The factory file is looked for beside the running program, in its netplan folder, so the
    // expected path is built from the folder of the test program itself.
    const std::string self = karbis_test::NetlinkSelfExe();
    EXPECT_EQ(plain.FactoryPath(), self.substr(0, self.rfind('/')) + "/netplan/default-melvar-netplan.yaml");
}

// ---- checking and applying

// Valid for netplan, with what Read does not map (match, set-name, a bond).
const char* const kOldNetplan =
    "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    lan:\n      match:\n"
    "        macaddress: \"00:11:22:33:44:55\"\n      set-name: eth0\n      dhcp4: true\n"
    "    eth1: {}\n  bonds:\n    bond0:\n      interfaces: [eth1]\n";

// A static address with a gateway in the same network, which the real netplan accepts. It serves
// as the good new settings in the tests below.
const char* const kNewSettings =
    R"({"Renderer":"networkd","Ethernets":[{"EthName":"eth0","Addresses":["10.0.0.5/24"],
        "Gateway":{"AddrVia":"10.0.0.1","Metric":100}}]})";

TEST_F(NetplanRoot, SetChecksThenApplies) {
    if (!HaveNetplan())
        GTEST_SKIP() << kRealNetplan << " is missing (Debian package netplan.io)";
    // The old file is given mode 0644, so the 0600 found at the end must come from Set and not
    // from the file that was there before.
    WriteBytes(_file, kOldNetplan);
    ::chmod(_file.c_str(), 0644);
    Core::NetplanManager manager = MakeManager();
    ErrInfo err = manager.Set(DataFromJson(kNewSettings));
    ASSERT_TRUE(err.IsOk()) << err.GetErrorText();
    // Set writes the file, lets netplan generate from it as a check, and applies only after that
    // succeeded.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"start generate --debug", "end generate", "start apply", "end apply"}));
    EXPECT_EQ(FileMode(), 0600u);
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"melvar-netplan.yaml"});
    // netplan's own generator read the new file.
    const std::string network = ReadBytes(_root + "/run/systemd/network/10-netplan-eth0.network");
    EXPECT_NE(network.find("Address=10.0.0.5/24"), std::string::npos) << network;
    // A successful Set writes nothing to the log.
    EXPECT_EQ(karbis_test::ProcessLog()->Count(), 0u);
}

// After a failure the folder must look as it did before: the old bytes if there was a file, no
// file if there was none. What runs depends on how far the new settings got.
TEST_F(NetplanRoot, FailedCheckOrApplyPutsTheOldBytesBack) {
    if (!HaveNetplan())
        GTEST_SKIP() << kRealNetplan << " is missing (Debian package netplan.io)";
    // netplan refuses a route whose families differ; the stand-in's apply fails on request.
    const char* const refusedByNetplan =
        R"({"Ethernets":[{"EthName":"eth0","Addresses":["10.0.0.5/24"],
            "Gateway":{"AddrTo":"2001:db8::/64","AddrVia":"10.0.0.1","Metric":5}}]})";
    struct Case {
        const char* name;
        const char* old;  // null: no file before
        const char* settings;
        bool applyFails;
        std::vector<std::string> calls;
        std::wstring logPrefix;
    };
    // When the check fails, nothing has been applied, so restoring the file needs no further run.
    // When apply fails, the system may be half changed, so the restored file is generated and
    // applied again, which makes eight lines instead of four.
    const Case cases[] = {
        {"GenerateFails", kOldNetplan, refusedByNetplan, false, {"start generate --debug", "end generate"},
         L"NetplanManager. Check Netplan error: "},
        {"GenerateFailsWithoutOldFile", nullptr, refusedByNetplan, false, {"start generate --debug", "end generate"},
         L"NetplanManager. Check Netplan error: "},
        {"ApplyFails", kOldNetplan, kNewSettings, true,
         {"start generate --debug", "end generate", "start apply", "end apply", "start generate --debug",
          "end generate", "start apply", "end apply"},
         L"NetplanManager. Apply netplan error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record of runs and the failure marker go as well as the file, otherwise the lines of
        // the previous case would be counted in this one.
        std::error_code ec;
        stdfs::remove(_file, ec);
        stdfs::remove(_calls, ec);
        stdfs::remove(_root + "/apply.fail.once", ec);
        if (c.old != nullptr)
            WriteBytes(_file, c.old);
        // The new file's apply fails; the old one's, applied again, succeeds.
        if (c.applyFails)
            WriteBytes(_root + "/apply.fail.once", "apply refused: link eth0 busy\n");
        karbis_test::ProcessLog()->Clear();

        ErrInfo err = MakeManager().Set(DataFromJson(c.settings));
        ASSERT_FALSE(err.IsOk());
        // The text is copied out first because both branches below still need it after the error
        // object has been dealt with.
        const std::wstring output = err.GetErrorStr();
        err.Silent();
        if (c.applyFails) {
            // The error tells the caller that the old settings are back in force, while the log
            // record holds only netplan's own words without that addition.
            EXPECT_EQ(output, L"apply refused: link eth0 busy\n (the previous settings were restored and applied again)");
            EXPECT_EQ(karbis_test::ProcessLog()->Texts(),
                      std::vector<std::wstring>{c.logPrefix + L"apply refused: link eth0 busy\n"});
        } else {
            // The wording is netplan's, so only a part of it is searched for. The log must then
            // hold exactly the prefix and the whole error text.
            EXPECT_NE(output.find(L"IP family mismatch"), std::wstring::npos) << text::UTF16_UTF8(output);
            EXPECT_EQ(karbis_test::ProcessLog()->Texts(), std::vector<std::wstring>{c.logPrefix + output});
        }
        EXPECT_EQ(Calls(), c.calls);
        if (c.old != nullptr) {
            EXPECT_EQ(ReadBytes(_file), c.old);
            // The test wrote the old file with default permissions, so 0600 shows that the
            // restored file was written by the manager with its own mode.
            EXPECT_EQ(FileMode(), 0600u);
            EXPECT_EQ(FolderNames(), std::vector<std::string>{"melvar-netplan.yaml"});
        } else {
            // There was no file to go back to, so the refused new file has to be removed instead
            // of being left for netplan to pick up later.
            EXPECT_TRUE(FolderNames().empty());
        }
    }
}

TEST_F(NetplanRoot, FailedRestoreIsLogged) {
    // A runner that takes the folder away once netplan has refused: the old bytes cannot go back.
    WriteBytes(_file, kOldNetplan);
    Core::NetplanManager::Options options;
    options.Folder = _folder;
    options.RunCommand = [this](const std::string& command, std::string& output) {
        std::error_code ec;
        stdfs::remove_all(_folder, ec);
        output = command + " refused\n";
        return -1;
    };
    ErrInfo err = Core::NetplanManager(options).Set(DataFromJson(kNewSettings));
    ASSERT_FALSE(err.IsOk());
    // The caller gets the first cause, netplan's refusal. That the restore failed too appears only
    // in the log. The text also shows the full command handed to the runner, with its error output
    // joined to the normal output.
    EXPECT_EQ(err.GetErrorStr(), L"netplan generate --debug 2>&1 refused\n");
    err.Silent();
    const std::vector<std::wstring> texts = karbis_test::ProcessLog()->Texts();
    // The size is asserted before the two records are indexed. They come in the order of the
    // events: the failed check, then the failed restore.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], L"NetplanManager. Check Netplan error: netplan generate --debug 2>&1 refused\n");
    // Only the beginning is compared, because the rest is the reason why the file could not be
    // written.
    EXPECT_EQ(texts[1].rfind(L"NetplanManager. Can`t save old netplan error: ", 0), 0u) << text::UTF16_UTF8(texts[1]);
}

TEST_F(NetplanRoot, ResetToDefaultCopiesTheFactoryFile) {
    // The old file is what every failing step below must leave in place, and what the final
    // success must replace.
    WriteBytes(_file, kOldNetplan);
    // No factory copy: the file stays and nothing runs.
    ErrInfo missing = MakeManager(_root + "/none/default-melvar-netplan.yaml").ResetToDefault();
    ASSERT_FALSE(missing.IsOk());
    EXPECT_EQ(missing.GetErrorStr(), L"Can`t copy netplan file from default path to " + text::UTF8_UTF16(_file));
    missing.Silent();
    EXPECT_EQ(ReadBytes(_file), kOldNetplan);
    EXPECT_FALSE(stdfs::exists(_calls));
    if (!HaveNetplan())
        GTEST_SKIP() << kRealNetplan << " is missing (Debian package netplan.io)";

    // The factory text differs from the old file in its interfaces, so comparing bytes tells which
    // of the two is in place.
    const std::string factory = "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    eth0:\n"
                                "      dhcp4: true\n";
    WriteBytes(_root + "/factory.yaml", factory);
    // The factory file's apply fails: the old file goes back and is applied again; when that
    // fails too, the error says so.
    WriteBytes(_root + "/apply.fail.once", "no carrier\n");
    // The marker ending in ".once" fails one apply only. The factory file's apply uses it up, and
    // applying the restored file then succeeds.
    ErrInfo failed = MakeManager().ResetToDefault();
    ASSERT_FALSE(failed.IsOk());
    EXPECT_EQ(failed.GetErrorStr(), L"no carrier\n (the previous settings were restored and applied again)");
    failed.Silent();
    EXPECT_EQ(ReadBytes(_file), kOldNetplan);
    EXPECT_EQ(karbis_test::ProcessLog()->Texts(),
              std::vector<std::wstring>{L"NetplanManager. Apply default netplan error: no carrier\n"});
    // Two rounds of generate and apply, for the factory file and for the restored one, with a
    // start and an end line for each run: 2 x 2 x 2 = 8.
    EXPECT_EQ(Calls().size(), 8u);
    karbis_test::ProcessLog()->Clear();
    // Without ".once" the marker stays, so the second apply fails as well. The old bytes are still
    // put back, and the error then holds both failures.
    WriteBytes(_root + "/apply.fail", "no carrier\n");
    failed = MakeManager().ResetToDefault();
    ASSERT_FALSE(failed.IsOk());
    EXPECT_EQ(failed.GetErrorStr(),
              L"no carrier\n (the previous settings were restored, but applying them failed: no carrier\n)");
    failed.Silent();
    EXPECT_EQ(ReadBytes(_file), kOldNetplan);

    // The marker and the record are removed so that the last reset can succeed and its four lines
    // can be counted from zero.
    stdfs::remove(_root + "/apply.fail");
    stdfs::remove(_calls);
    ASSERT_TRUE(MakeManager().ResetToDefault().IsOk());
    EXPECT_EQ(ReadBytes(_file), factory);
    EXPECT_EQ(FileMode(), 0600u);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"start generate --debug", "end generate", "start apply", "end apply"}));
}

// Set and ResetToDefault share one file and one netplan, so a whole operation, from writing to
// applying, has to finish before the next begins. Five threads on one manager try to break that.
TEST_F(NetplanRoot, ConcurrentSetsAndResetNeverOverlapNetplan) {
    if (!HaveNetplan())
        GTEST_SKIP() << kRealNetplan << " is missing (Debian package netplan.io)";
    WriteBytes(_root + "/factory.yaml", "network:\n  version: 2\n  ethernets: {}\n");
    Core::NetplanManager manager = MakeManager();
    constexpr int kThreads = 4;
    constexpr int kSetsPerThread = 2;
    // The threads only count failures here, and the main thread checks the sum after joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSetsPerThread; ++i) {
                const std::string address = "10." + std::to_string(t) + "." + std::to_string(i) + ".5/24";
                Core::NetplanData data = DataFromJson(kNewSettings);
                data.Ethernets[0].Addresses = {text::UTF8_UTF16(address)};
                if (!manager.Set(data).IsOk())
                    ++failures;
            }
        });
    // One more thread resets to the factory file as often as the others set, so both kinds of
    // operation meet.
    threads.emplace_back([&] {
        for (int i = 0; i < kSetsPerThread; ++i)
            if (!manager.ResetToDefault().IsOk())
                ++failures;
    });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each run ends before the next starts: generate and apply in pairs.
    const std::vector<std::string> calls = Calls();
    // Four lines for each operation, five threads and two operations each give 4 x 5 x 2 = 40. A
    // failed operation would add or drop lines, which is why the failures are checked first.
    ASSERT_EQ(calls.size(), size_t(4 * (kThreads + 1) * kSetsPerThread));
    // Stepping by four checks each operation as a block. If another operation started between
    // one's generate and its apply, two blocks would be mixed and some line would differ.
    for (size_t i = 0; i < calls.size(); i += 4) {
        EXPECT_EQ(calls[i], "start generate --debug") << i;
        EXPECT_EQ(calls[i + 1], "end generate") << i;
        EXPECT_EQ(calls[i + 2], "start apply") << i;
        EXPECT_EQ(calls[i + 3], "end apply") << i;
    }
    // Temporary files of competing writers would remain visible here. Which settings won is left
    // open, so the last check only asks that the file can be read.
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"melvar-netplan.yaml"});
    EXPECT_TRUE(manager.Read().IsOk());
}

// ---- netplan's D-Bus service

// A private session bus of the test's own, on which netplan's service is not present.
class NetplanPrivateBus : public ::testing::Test {
protected:
    // gtest runs TearDown even when SetUp skips or fails, so SetUp may stop at any of these steps
    // and the members keep the values that tell TearDown what there is to undo.
    void SetUp() override {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
            GTEST_SKIP() << "dbus-daemon is missing (Debian package dbus-daemon)";
        std::string pattern = (stdfs::temp_directory_path() / "karbis_netplan_bus_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        _dir = pattern.c_str();
        // The daemon prints its address and process id once it listens, then the parent ends.
        std::string output;
        // Forking lets the call return once the daemon is ready, so no waiting loop is needed. The
        // socket lies in the test's own folder, away from the real session bus.
        ASSERT_EQ(os::ExecProgram("/usr/bin/dbus-daemon",
                                  {"--session", "--fork", "--print-address=1", "--print-pid=1",
                                   "--address=unix:path=" + _dir + "/bus"},
                                  output),
                  0)
            << output;
        // The daemon prints two lines, first the address and then the process id. The size check
        // guards both uses below.
        const std::vector<std::string> lines = Lines(output);
        ASSERT_EQ(lines.size(), 2u) << output;
        _daemon = static_cast<pid_t>(std::stol(lines[1]));
        // The address and the bus client flag have to be set before sd_bus_start. The flag makes
        // the connection register with the daemon, without which it could not exchange messages
        // over a bus.
        ASSERT_GE(sd_bus_new(&_bus), 0);
        ASSERT_GE(sd_bus_set_address(_bus, lines[0].c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(_bus, 1), 0);
        ASSERT_GE(sd_bus_start(_bus), 0);
        karbis_test::ProcessLog()->Clear();
    }
    void TearDown() override {
        // The connection is flushed and closed while the daemon is still there to receive what is
        // left.
        if (_bus != nullptr)
            sd_bus_flush_close_unref(_bus);
        // The forked daemon does not end with the test, so it is stopped by its id. The check
        // matters: kill with -1, the initial value, would signal every process this user may
        // signal.
        if (_daemon > 0)
            ::kill(_daemon, SIGTERM);
        std::error_code ec;
        if (!_dir.empty())
            stdfs::remove_all(_dir, ec);
    }

    std::string _dir;
    pid_t _daemon = -1;
    sd_bus* _bus = nullptr;
};

// Every D-Bus call of the manager is made once with nobody owning the name. Each must return the
// daemon's message and log the same message behind its own prefix.
TEST_F(NetplanPrivateBus, EachCallNamesTheMissingService) {
    Core::NetplanManager::Options options;
    options.Folder = _dir;
    const Core::NetplanManager manager(options);
    // The start values reveal what a failed call does to its outputs. The two texts must stay as
    // they are, whereas started begins as true and must end as false, so a failure can never look
    // like a running trial.
    std::string path = "unchanged";
    std::string yaml = "unchanged";
    bool started = true;
    struct Case {
        const wchar_t* logPrefix;
        std::function<ErrInfo()> call;
    };
    // Apply and cancel are one method with a flag, so both rows expect the same log prefix.
    const Case cases[] = {
        {L"NetplanManager. GetConfigPath error: ", [&] { return manager.GetConfigPath(_bus, path); }},
        {L"NetplanManager. GetConfig error: ", [&] { return manager.GetConfig(_bus, "/io/netplan/Netplan/config/X", yaml); }},
        {L"NetplanManager. TryNewConfig error: ",
         [&] { return manager.TryNewConfig(_bus, "/io/netplan/Netplan/config/X", 30, started); }},
        {L"NetplanManager. ApplyOrCancelNewConfig error: ",
         [&] { return manager.ApplyOrCancelNewConfig(_bus, "/io/netplan/Netplan/config/X", true); }},
        {L"NetplanManager. ApplyOrCancelNewConfig error: ",
         [&] { return manager.ApplyOrCancelNewConfig(_bus, "/io/netplan/Netplan/config/X", false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.logPrefix));
        karbis_test::ProcessLog()->Clear();
        ErrInfo err = c.call();
        ASSERT_FALSE(err.IsOk());
        const std::wstring message = err.GetErrorStr();
        err.Silent();
        // The bus daemon's own words for a name nobody owns.
        EXPECT_NE(message.find(L"io.netplan.Netplan"), std::wstring::npos) << text::UTF16_UTF8(message);
        // Exactly one record is expected, with the same words that the caller received.
        EXPECT_EQ(karbis_test::ProcessLog()->Texts(), std::vector<std::wstring>{c.logPrefix + message});
    }
    EXPECT_EQ(path, "unchanged");
    EXPECT_EQ(yaml, "unchanged");
    EXPECT_FALSE(started);
}

// A stand-in for netplan's service on the private bus, answering on a thread of its own: with
// the reply types netplan gives, with "false" where netplan refuses, or with wrong types.
class NetplanBusStandIn {
public:
    // Refusing affects only the replies that are a boolean. In that mode Config and Get still
    // answer as usual, whereas wrong types affect every method.
    enum Mode { kAgree, kRefuse, kWrongTypes };

    // The steps stop at the first failure, and Ok() reports it. The handler is added before the
    // name is requested, so a call cannot arrive under the name without someone to answer it. The
    // fallback at "/" covers every object path below it. When the constructor returns, the name is
    // already owned and a test may call at once.
    explicit NetplanBusStandIn(const std::string& address) {
        _ok = sd_bus_new(&_bus) >= 0 && sd_bus_set_address(_bus, address.c_str()) >= 0 &&
              sd_bus_set_bus_client(_bus, 1) >= 0 && sd_bus_start(_bus) >= 0 &&
              sd_bus_add_fallback(_bus, nullptr, "/", &NetplanBusStandIn::_Handle, this) >= 0 &&
              sd_bus_request_name(_bus, "io.netplan.Netplan", 0) >= 0;
        if (_ok)
            _thread = std::thread([this] {
                // After the thread has started, it alone uses this connection until it is joined;
                // the test talks to the object through the atomic members only.
                while (!_stop.load()) {
                    // A positive result means something was handled and more may be waiting, so
                    // the loop goes on at once and waits only when the queue is empty.
                    if (sd_bus_process(_bus, nullptr) > 0)
                        continue;
                    sd_bus_wait(_bus, 100000);  // bounded, so that the stop flag is seen
                }
            });
    }
    // The order is fixed: raise the flag, wait for the thread, then close the connection it was
    // using. The limit of 100000 microseconds on each wait means the join takes about a tenth of a
    // second when the bus is quiet.
    ~NetplanBusStandIn() {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        sd_bus_flush_close_unref(_bus);
    }
    bool Ok() const { return _ok; }
    // The test changes the mode while the other thread reads it, which is why the member is
    // atomic.
    void SetMode(Mode mode) { _mode = mode; }
    uint32_t TrySeconds() const { return _trySeconds.load(); }

private:
    static int _Handle(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* standIn = static_cast<NetplanBusStandIn*>(self);
        // Returning 0 leaves signals and other messages unhandled by this callback. Only method
        // calls are answered.
        if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0)
            return 0;
        const char* called = sd_bus_message_get_member(m);
        const std::string member = called != nullptr ? called : "";
        const Mode mode = standIn->_mode.load();
        // The reply is a 64-bit integer, a type that none of the manager's calls expects. The cast
        // is needed because the argument goes through a variable argument list, where its size
        // must match the type letter.
        if (mode == kWrongTypes)
            return sd_bus_reply_method_return(m, "x", int64_t(7));
        if (member == "Config")
            return sd_bus_reply_method_return(m, "o", "/io/netplan/Netplan/config/K1");
        if (member == "Get")
            return sd_bus_reply_method_return(m, "s", "network:\n  version: 2\n");
        if (member == "Try") {
            // The number of seconds is stored before the reply goes out, so the test finds it
            // there as soon as its own call has returned.
            uint32_t seconds = 0;
            sd_bus_message_read(m, "u", &seconds);
            standIn->_trySeconds = seconds;
        }
        // Try comes here after its number is stored, and so do Apply and Cancel. The type letter
        // "b" takes an int in the argument list, hence 1 and 0.
        return sd_bus_reply_method_return(m, "b", mode == kAgree ? 1 : 0);
    }

    sd_bus* _bus = nullptr;
    bool _ok = false;
    std::atomic<bool> _stop{false};
    std::atomic<Mode> _mode{kAgree};
    std::atomic<uint32_t> _trySeconds{0};
    std::thread _thread;
};

TEST_F(NetplanPrivateBus, RepliesAndTheirFailures) {
    const char* address = nullptr;
    ASSERT_GE(sd_bus_get_address(_bus, &address), 0);
    NetplanBusStandIn standIn(address);
    ASSERT_TRUE(standIn.Ok());
    Core::NetplanManager::Options options;
    options.Folder = _dir;
    const Core::NetplanManager manager(options);

    std::string path;
    ASSERT_TRUE(manager.GetConfigPath(_bus, path).IsOk());
    EXPECT_EQ(path, "/io/netplan/Netplan/config/K1");
    std::string yaml;
    ASSERT_TRUE(manager.GetConfig(_bus, path, yaml).IsOk());
    EXPECT_EQ(yaml, "network:\n  version: 2\n");
    // It starts as false, so the true checked below can come only from the reply.
    bool started = false;
    ASSERT_TRUE(manager.TryNewConfig(_bus, path, 45, started).IsOk());
    EXPECT_TRUE(started);
    // The 45 passed to TryNewConfig has to arrive unchanged as the service's unsigned argument.
    EXPECT_EQ(standIn.TrySeconds(), 45u);
    EXPECT_TRUE(manager.ApplyOrCancelNewConfig(_bus, path, true).IsOk());
    EXPECT_TRUE(manager.ApplyOrCancelNewConfig(_bus, path, false).IsOk());

    standIn.SetMode(NetplanBusStandIn::kRefuse);
    // A refused trial is an answer and not an error: the call succeeds and started says false. A
    // refused apply or cancel, in contrast, is returned as an error, with different words for
    // each.
    ASSERT_TRUE(manager.TryNewConfig(_bus, path, 45, started).IsOk());
    EXPECT_FALSE(started);
    for (const bool apply : {true, false}) {
        ErrInfo err = manager.ApplyOrCancelNewConfig(_bus, path, apply);
        EXPECT_EQ(err.GetErrorStr(), apply ? L"Can`t apply after try new config" : L"Can`t cancel after try new config");
        err.Silent();
    }

    // A reply of another type cannot be read: sd-bus's result code names why.
    standIn.SetMode(NetplanBusStandIn::kWrongTypes);
    karbis_test::ProcessLog()->Clear();
    // sd_bus_message_read returns -ENXIO when the message holds another type than the one asked
    // for. The messages end with that number as text, which on Linux is -6.
    const std::wstring code = std::to_wstring(-ENXIO);
    struct Case {
        std::function<ErrInfo()> call;
        std::wstring error;
        std::wstring log;
    };
    // The call itself succeeds in these cases and only reading its reply fails, so both the errors
    // and the log prefixes differ from those for a missing service.
    const Case cases[] = {
        {[&] { return manager.GetConfigPath(_bus, path); }, L"Can`t read config path: ",
         L"NetplanManager. GetConfigPath read path error: "},
        {[&] { return manager.GetConfig(_bus, path, yaml); }, L"Can`t read netplan config: ",
         L"NetplanManager. GetConfig read value error: "},
        {[&] { return manager.TryNewConfig(_bus, path, 45, started); }, L"Can`t try new config state: ",
         L"NetplanManager. TryNewConfig read state error: "},
        {[&] { return manager.ApplyOrCancelNewConfig(_bus, path, true); }, L"Can`t read state: ",
         L"NetplanManager. ApplyOrCancelNewConfig read state error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.error));
        karbis_test::ProcessLog()->Clear();
        ErrInfo err = c.call();
        EXPECT_EQ(err.GetErrorStr(), c.error + code);
        err.Silent();
        EXPECT_EQ(karbis_test::ProcessLog()->Texts(), std::vector<std::wstring>{c.log + code});
    }
    // Both texts still hold what the good replies gave earlier, so a reply that cannot be read
    // leaves the outputs alone.
    EXPECT_EQ(path, "/io/netplan/Netplan/config/K1");
    EXPECT_EQ(yaml, "network:\n  version: 2\n");
}

}  // namespace netplan_manager_test
