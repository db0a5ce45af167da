// The network controller with a real brain and key storage, inside a network namespace the
// test makes (the program runs itself again under `unshare -rn`): bridges and taps stand in for
// the machine's Ethernet links. The checks are the storage changes of "NetworkState" with their
// operation names, the operation log, and the brain events 110021 to 110024.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreBaseBrain.h"
#include "CoreController.h"
#include "NetworkState.h"
#include "RecordingDebugLog.h"
#include "brain_test_util.h"
#include "child_program.h"
#include "netlink_test_util.h"
#include "network/NetController.h"
#include "network/NetInterfaceEvents.h"
#include "network/NetMonitor.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"

namespace net_controller_test {

using namespace std::chrono_literals;

constexpr const char* kControllerChildVar = "KARBIS_NETCTL_NS_CHILD";
constexpr const char* kControllerFdChildVar = "KARBIS_NETCTL_FD_CHILD";

karbis_test::CommandResult ControllerSh(const std::string& command) {
    return karbis_test::RunCapturing(command);
}

// One storage change of "NetworkState" or one network event, in the order the brain thread saw
// them.
struct JournalEntry {
    // A nonzero id marks an event and makes `iface` the meaningful field; with 0 the operation,
    // the removed flag and the value apply.
    uint32_t eventId = 0;          // 0 for a storage change
    std::wstring operation;        // of a storage change; empty without operation information
    bool removed = false;          // the record was deleted
    // Null when the record was removed. The value is shared and const, so an entry keeps the
    // record as it was at that change even after later ones are stored.
    std::shared_ptr<const Core::NetworkStateValue> value;
    Network::NetInterface iface;  // of an event
};

// Collects entries on the brain's side while the test thread waits for them. One mutex guards the
// list, and each addition wakes the waiters so that they test their condition again.
class NetControllerJournal {
public:
    void Add(JournalEntry entry) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _entries.push_back(std::move(entry));
        }
        // Notified after the inner block has released the mutex, so a woken waiter does not run
        // straight into a lock that is still held.
        _cv.notify_all();
    }
    // Returns a copy, so the caller can go through it without the lock while further entries
    // arrive.
    std::vector<JournalEntry> Entries() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entries;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _entries.clear();
    }
    // Waits until pred holds for the entries; false after `limit`.
    bool WaitFor(const std::function<bool(const std::vector<JournalEntry>&)>& pred, std::chrono::seconds limit = 30s) {
        // The predicate runs with the mutex held. It must work on the vector it is given and must
        // not call the journal's own methods, which would lock the same non-recursive mutex again.
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, limit, [&] { return pred(_entries); });
    }
    size_t Count(uint32_t eventId) const {
        std::lock_guard<std::mutex> lock(_mutex);
        return static_cast<size_t>(std::count_if(_entries.begin(), _entries.end(),
                                                 [&](const JournalEntry& e) { return e.eventId == eventId; }));
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<JournalEntry> _entries;
};

// The same count as the journal's own, but on a plain vector and without a lock, so that it can be
// used inside a WaitFor predicate.
size_t JournalCount(const std::vector<JournalEntry>& entries, uint32_t eventId) {
    return static_cast<size_t>(
        std::count_if(entries.begin(), entries.end(), [&](const JournalEntry& e) { return e.eventId == eventId; }));
}

// "store <operation>", "remove", or "event <id> <name> <state>" per entry.
std::vector<std::string> JournalLines(const std::vector<JournalEntry>& entries) {
    std::vector<std::string> lines;
    // The completed enumeration carries no interface, so its line ends after the id. A store
    // without operation information becomes "store " with a trailing space, which the expected
    // lists must repeat exactly.
    for (const JournalEntry& e : entries) {
        if (e.eventId == Sync::EventIds::NetInterfaceEnumerationCompleted)
            lines.push_back("event " + std::to_string(e.eventId));
        else if (e.eventId != 0)
            lines.push_back("event " + std::to_string(e.eventId) + " " + e.iface.name + " " +
                            text::UTF16_UTF8(Network::InterfaceState2Str(e.iface.state)));
        else if (e.removed)
            lines.push_back("remove");
        else
            lines.push_back("store " + text::UTF16_UTF8(e.operation));
    }
    return lines;
}

// The store lines in their order, then the event lines in theirs.
std::vector<std::string> StoresThenEvents(const std::vector<std::string>& lines) {
    // Two filtered passes keep the order within each group and drop only the order between them.
    // `rfind("event", 0) == 0` is a test for a prefix.
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [](const std::string& l) { return l.rfind("event", 0) != 0; });
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [](const std::string& l) { return l.rfind("event", 0) == 0; });
    return out;
}

// The stored record as the lines of karbis_test::IpJsonView.
std::vector<std::string> RecordView(const Core::NetworkState& state) {
    std::vector<std::string> lines;
    for (const auto& [name, iface] : state.interfaces) {
        lines.push_back("link " + std::to_string(iface.index) + " " + iface.name + " " + std::to_string(iface.mtu) +
                        " " + iface.ethernetAddress.ToString(':'));
        for (const auto& [ip, address] : iface.addresses)
            lines.push_back("addr " + iface.name + " " + ip + "/" + std::to_string(address.prefixLength));
    }
    // Sorting makes the result independent of the order of the maps, so whole lists can be
    // compared with `==`. All addr lines come before the link lines.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Holds the folder in a base class of its own, because bases are built before members: as a member
// of the brain it would not exist yet when the BaseBrain constructor needs it.
struct NetControllerBrainFolder {
    karbis_test::BrainTestFolder Folder;
};

// The order of the bases matters. The folder comes first, so it is ready when MakeInfo runs for
// the BaseBrain constructor, and it is destroyed only after BaseBrain.
class NetControllerTestBrain : private NetControllerBrainFolder, public Core::BaseBrain {
public:
    NetControllerTestBrain() : Core::BaseBrain(MakeInfo()) {}
    const karbis_test::BrainTestFolder& TestFolder() const { return Folder; }

private:
    Core::BaseBrainInfo MakeInfo() const {
        Core::BaseBrainInfo info = Folder.Info();
        // Switched on for the test that searches the operation log files for the names of the
        // changes.
        info.DefaultConfig.OperationLogEnabled = true;
        return info;
    }
};

// A brain with the journal attached; the namespace has lo, br0 (up, 192.0.2.10/24) and tap0
// (up without a reader: no carrier).
class NetControllerNs : public ::testing::Test {
protected:
    NetControllerNs() : _logLevel(4, {{L"NetworkController", 2}}) {}

    void SetUp() override {
        if (!karbis_test::InNetworkNamespaceChild(kControllerChildVar))
            GTEST_SKIP() << "runs inside the network namespace of NetController.InNetworkNamespace only";
        // Clears away links left by the previous test, since the tests run in the same namespace.
        // The results are ignored because on the first run there is nothing to delete.
        for (const char* link : {"br0", "tap0", "tap1"})
            ControllerSh(std::string("ip link del ") + link);
        // With addrgenmode none the kernel gives the links no IPv6 link-local address of its own
        // accord. Such an address would bring notifications that the exact journal comparisons do
        // not expect.
        for (const std::string& cmd :
             {std::string("ip link set lo up"), std::string("ip link add br0 type bridge"),
              std::string("ip link set br0 addrgenmode none"), std::string("ip link set br0 up"),
              std::string("ip addr add 192.0.2.10/24 dev br0"), std::string("ip tuntap add dev tap0 mode tap"),
              std::string("ip link set tap0 addrgenmode none"), std::string("ip link set tap0 up")})
            ASSERT_EQ(ControllerSh(cmd).exitCode, 0) << cmd;
        // The handlers and the storage subscription below are set up between Init and the test's
        // own Start, so the entries of the first start are recorded too.
        ASSERT_TRUE(brain.Init().IsOk());
        for (uint32_t id : {Sync::EventIds::NetInterfaceEnumerationCompleted, Sync::EventIds::NetInterfaceAdded,
                            Sync::EventIds::NetInterfaceRemoved, Sync::EventIds::NetInterfaceStateChanged}) {
            // One handler serves all four events. At most one of the casts fits, and for the
            // completed enumeration none does, which leaves the entry with a default interface.
            brain.AddEventHandler(id, [this](const Sync::Event& event) {
                JournalEntry entry;
                entry.eventId = event.GetId();
                if (const auto* added = dynamic_cast<const Network::NetInterfaceAddedEvent*>(&event))
                    entry.iface = added->Interface;
                if (const auto* removed = dynamic_cast<const Network::NetInterfaceRemovedEvent*>(&event))
                    entry.iface = removed->Interface;
                if (const auto* changed = dynamic_cast<const Network::NetInterfaceStateChangedEvent*>(&event))
                    entry.iface = changed->Interface;
                journal.Add(std::move(entry));
            });
        }
        brain.GetKeyStorage()->SubscribeValueChangedByType(
            Core::NetworkStateTypeId, [this](const std::vector<Storage::NotifyStruct>& changes) {
                for (const Storage::NotifyStruct& change : changes) {
                    JournalEntry entry;
                    // A change without a new value is a removal. The cast on the next line then
                    // gives null as well, so readers must check `value` before they use it.
                    entry.removed = !change.newValue;
                    entry.value = std::dynamic_pointer_cast<const Core::NetworkStateValue>(change.newValue);
                    if (change.operationInfo)
                        entry.operation = change.operationInfo->operationName;
                    journal.Add(std::move(entry));
                }
            });
        // Drops the messages of the initialisation, so that the log checks see only what the test
        // itself causes.
        karbis_test::ProcessLog()->Clear();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed, and one test has already
        // stopped and deinitialised the brain itself. Both calls therefore also happen on a brain
        // that is not running.
        brain.Stop();
        brain.Deinit();
    }

    Core::NetControllerOptions FastOptions() const {
        Core::NetControllerOptions options;
        options.pauseAfterStop = 0ms;
        return options;
    }

    // The first run's socket overruns at the next read after `overrun` is set.
    Core::NetControllerOptions OverrunOnDemand(std::atomic<bool>& overrun) const {
        Core::NetControllerOptions options = FastOptions();
        // The hook sees each monitor with the number of its run and arms only run 0.
        // `exchange(false)` reads and resets the flag in one step, so setting it once gives a
        // single ENOBUFS and the reads after it go through.
        options.onMonitorBuilt = [&overrun](Network::NetMonitor& monitor, unsigned run) {
            if (run == 0)
                monitor.SetReadFault([&overrun] { return overrun.exchange(false) ? ENOBUFS : 0; });
        };
        return options;
    }

    // The stored record, read on the brain thread.
    std::shared_ptr<const Core::NetworkStateValue> Stored() {
        // The lambda writes to a local variable by reference, which works because the call returns
        // only after the lambda has run.
        std::shared_ptr<const Core::NetworkStateValue> value;
        brain.DoVoidFuncSync(
            [&] { value = brain.GetKeyStorage()->GetValue<Core::NetworkStateValue>(Core::NetworkStateTypeId); });
        return value;
    }

    // Counts from the last Clear, not from the last start, so a test that restarts the brain must
    // clear the journal or ask for a higher number.
    bool WaitForEnumerations(size_t count) {
        return journal.WaitFor([&](const std::vector<JournalEntry>& e) {
            return JournalCount(e, Sync::EventIds::NetInterfaceEnumerationCompleted) >= count;
        });
    }
    // Waits until `n` entries follow the current ones... counted from the last Clear.
    bool WaitForEntries(size_t n) {
        // Satisfied by n or more entries. A test that needs an exact number has to compare the
        // entries afterwards.
        return journal.WaitFor([&](const std::vector<JournalEntry>& e) { return e.size() >= n; });
    }

    // Compares the whole message, so a text with a varying part, such as a system error, needs the
    // prefix form below.
    static bool Logged(const std::wstring& text) {
        const auto texts = karbis_test::ProcessLog()->Texts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::wstring& t) { return t == text; });
    }
    static bool LoggedPrefix(const std::wstring& prefix) {
        const auto texts = karbis_test::ProcessLog()->Texts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::wstring& t) { return t.rfind(prefix, 0) == 0; });
    }

    karbis_test::ScopedLogLevel _logLevel;
    NetControllerTestBrain brain;
    NetControllerJournal journal;
};

// Id 0 and a taken id make nothing; 14 is registered, started and stopped with the brain.
TEST_F(NetControllerNs, CreatedOnlyUnderAFreeIdAndRunsWithTheBrain) {
    // A minimal controller whose only task is to occupy id 5, so that the network controller meets
    // an id that is taken.
    class OtherController : public Core::Controller<Core::BaseBrain, unsigned int> {
    public:
        explicit OtherController(Core::BaseBrain& b) : Controller(b, 5, 110002, 110003) {}
    };
    Core::BaseController* other = brain.AddController(std::make_unique<OtherController>(brain));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(brain.CreateNetworkController(0), nullptr);
    EXPECT_EQ(brain.CreateNetworkController(5), nullptr);
    // The refused creation must leave the controller that already holds the id in place.
    EXPECT_EQ(brain.GetController(5), other);
    EXPECT_EQ(brain.GetController(0), nullptr);
    EXPECT_EQ(brain.GetNetworkController(), nullptr);

    Core::NetController* controller = brain.CreateNetworkController(14);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(brain.GetController(14), controller);
    EXPECT_EQ(brain.GetNetworkController(), controller);
    EXPECT_EQ(controller->GetControllerId(), 14u);

    // This test starts with the default options, so the pause after a stop, which the other tests
    // set to zero, is in effect here.
    ASSERT_TRUE(brain.Start().IsOk());
    ASSERT_TRUE(WaitForEnumerations(1));
    EXPECT_TRUE(Logged(L"NetworkController: Starting monitoring."));
    EXPECT_TRUE(Logged(L"NetworkController: Start monitoring thread successful, thread is runnning"));
    brain.Stop();
    EXPECT_TRUE(Logged(L"NetworkController: Stopping monitoring thread"));
    EXPECT_FALSE(Logged(L"NetworkController: ASIO service could not be stopped during last 1 second"));
    // Stopped: a change reaches nobody.
    journal.Clear();
    // Made while the brain is stopped. Had anything still been listening, a store of this address
    // would stand in the journal ahead of the entries of the next start.
    ASSERT_EQ(ControllerSh("ip addr add 198.51.100.1/24 dev br0").exitCode, 0);
    ASSERT_TRUE(brain.Start().IsOk());
    ASSERT_TRUE(WaitForEnumerations(1));
    const auto lines = JournalLines(journal.Entries());
    // The first start stored a record, so the second has one to remove. The wait above guarantees
    // at least one line, which `front()` needs.
    EXPECT_EQ(lines.front(), "remove") << ::testing::PrintToString(lines);
    // Deinit must also drop the controller, so the lookup after it finds none.
    brain.Deinit();
    EXPECT_EQ(brain.GetNetworkController(), nullptr);
}

// The record is removed at the start and stored once the enumeration is complete: it then
// matches the namespace as `ip -json addr` shows it. Notifications during the enumeration store,
// log and fire nothing; exactly one 110021.
TEST_F(NetControllerNs, StartStoresTheEnumerationOnce) {
    // Puts a record with an interface that does not exist into the storage, so that the start has
    // something to remove and a leftover would show up in the comparison.
    auto stale = std::make_shared<Core::NetworkStateValue>();
    Network::NetInterface gone;
    gone.name = "stale0";
    stale->interfaces[L"stale0"] = gone;
    brain.GetKeyStorage()->SetValue(Core::NetworkStateTypeId, stale, nullptr);
    // Forgets the entry made by storing the stale record, so the journal begins with the start
    // itself.
    journal.Clear();
    ASSERT_NE(brain.CreateNetworkController(14, FastOptions()), nullptr);
    ASSERT_TRUE(brain.Start().IsOk());
    ASSERT_TRUE(WaitForEnumerations(1));
    // A later change, so that a second 110021 would have had its time.
    ASSERT_EQ(ControllerSh("ip addr add 198.51.100.2/24 dev br0").exitCode, 0);
    // Four entries: the removal, the store of the enumeration, its event, and the store of the
    // address added just above.
    ASSERT_TRUE(WaitForEntries(4));
    const std::vector<JournalEntry> entries = journal.Entries();
    const std::vector<std::string> expected = {"remove", "store ", "event 110021",
                                               "store NetController::InterfaceAddressAdded"};
    EXPECT_EQ(JournalLines(entries), expected);
    ASSERT_TRUE(entries[1].value);
    std::vector<std::string> ip = karbis_test::IpJsonView();
    // The kernel is read after the later address was added, while entry 1 was stored before it.
    // That one line is taken out so that both describe the same moment.
    ip.erase(std::remove(ip.begin(), ip.end(), "addr br0 198.51.100.2/24"), ip.end());
    EXPECT_EQ(RecordView(*entries[1].value), ip);
    EXPECT_EQ(entries[1].value->interfaces.count(L"lo"), 1u);
    EXPECT_EQ(entries[1].value->interfaces.at(L"br0").addresses.count("192.0.2.10"), 1u);
    // No message about an interface may come from the enumeration. The later address does not
    // disturb this check, since its message begins with "Network address".
    EXPECT_FALSE(LoggedPrefix(L"NetworkController: Network interface"));
    EXPECT_EQ(journal.Count(Sync::EventIds::NetInterfaceEnumerationCompleted), 1u);
}

// Changes after the enumeration, one row each, in this order: what is stored and fired.
TEST_F(NetControllerNs, ChangesReachTheRecordAndTheBrain) {
    ASSERT_NE(brain.CreateNetworkController(14, FastOptions()), nullptr);
    ASSERT_TRUE(brain.Start().IsOk());
    ASSERT_TRUE(WaitForEnumerations(1));
    // `act` makes the change, `journal` lists the lines it must cause, and `check` looks at the
    // entries. It receives only the stores, so `e[0]` is the first store wherever the events fall.
    struct Row {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> journal;
        std::function<void(const std::vector<JournalEntry>&)> check;
    };
    // The rows build on each other and cannot be reordered freely. The address of the second is
    // removed by the third, tap1 lives from the fifth to the sixth, and tap0, taken out of the
    // record in the fourth, is still missing from it when the link is deleted in the seventh.
    const Row rows[] = {
        {"the tap going down",
         [] { ControllerSh("ip link set tap0 down"); },
         {"store NetController::InterfaceStateChanged", "event 110024 tap0 Down"},
         [&](const std::vector<JournalEntry>& e) {
             EXPECT_EQ(e[0].value->interfaces.at(L"tap0").state, Network::InterfaceState_Down);
             // The old state is NoCarrier because SetUp brought tap0 up with no reader attached.
             EXPECT_TRUE(Logged(L"NetworkController: Network interface tap0 changed state from NoCarrier to Down"));
         }},
        {"an address added",
         [] { ControllerSh("ip addr add 198.51.100.3/24 dev br0"); },
         {"store NetController::InterfaceAddressAdded"},
         [&](const std::vector<JournalEntry>& e) {
             EXPECT_EQ(e[0].value->interfaces.at(L"br0").addresses.count("198.51.100.3"), 1u);
             EXPECT_TRUE(Logged(L"NetworkController: Network address 198.51.100.3 was added to interface br0"));
         }},
        {"an address removed",
         [] { ControllerSh("ip addr del 198.51.100.3/24 dev br0"); },
         {"store NetController::InterfaceAddressRemoved"},
         [&](const std::vector<JournalEntry>& e) {
             EXPECT_EQ(e[0].value->interfaces.at(L"br0").addresses.count("198.51.100.3"), 0u);
         }},
        {"an address on an interface that is not stored",
         [&] {
             // Edits a clone, since the stored value is shared and const, and does it on the brain
             // thread so that no store of the controller falls between reading and writing. This
             // edit is the nameless "store " that the row expects first.
             brain.DoVoidFuncSync([&] {
                 auto value = brain.GetKeyStorage()->GetValue<Core::NetworkStateValue>(Core::NetworkStateTypeId)->Clone();
                 value->interfaces.erase(L"tap0");
                 brain.GetKeyStorage()->SetValue(Core::NetworkStateTypeId, value, nullptr);
             });
             ControllerSh("ip addr add 203.0.113.5/24 dev tap0");
         },
         {"store ", "store NetController::InterfaceAddressAdded"},
         [&](const std::vector<JournalEntry>& e) {
             // `e[0]` is the test's own edit and `e[1]` the controller's store. They must be
             // equal: an address on an unknown interface is stored under its operation name but
             // adds nothing to the record.
             EXPECT_EQ(RecordView(*e[1].value), RecordView(*e[0].value));
         }},
        {"a new tap: its state before itself",
         [] {
             ControllerSh("ip tuntap add dev tap1 mode tap");
         },
         {"store NetController::InterfaceStateChanged", "store NetController::InterfaceAdded",
          "event 110024 tap1 Down", "event 110022 tap1 Down"},
         [&](const std::vector<JournalEntry>& e) {
             // The store of the state change already contains tap1, although the store named
             // InterfaceAdded comes only after it.
             EXPECT_EQ(e[0].value->interfaces.count(L"tap1"), 1u);
             EXPECT_TRUE(Logged(L"NetworkController: Network interface tap1 was added"));
         }},
        {"a removal",
         [] { ControllerSh("ip link del tap1"); },
         {"store NetController::InterfaceRemoved", "event 110023 tap1 Down"},
         [&](const std::vector<JournalEntry>& e) {
             EXPECT_EQ(e[0].value->interfaces.count(L"tap1"), 0u);
             EXPECT_TRUE(Logged(L"NetworkController: Network interface tap1 was removed"));
         }},
        {"the removal of an interface that is not stored (its address goes first, stored unchanged)",
         [] { ControllerSh("ip link del tap0"); },
         {"store NetController::InterfaceAddressRemoved", "event 110023 tap0 Down"},
         [&](const std::vector<JournalEntry>& e) { EXPECT_EQ(e[0].value->interfaces.count(L"tap0"), 0u); }},
        {"an MTU change: the stored MTU stays (a later address shows it was read)",
         [] {
             // The MTU change causes no entry of its own, so there would be nothing to wait for.
             // The address added after it on the same link gives the wait an end, and its record
             // must still show 1500.
             ControllerSh("ip link set br0 mtu 1400");
             ControllerSh("ip addr add 198.51.100.4/24 dev br0");
         },
         {"store NetController::InterfaceAddressAdded"},
         [&](const std::vector<JournalEntry>& e) { EXPECT_EQ(e[0].value->interfaces.at(L"br0").mtu, 1500u); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared before the action, so that the wait and the log checks count only what this row
        // causes.
        journal.Clear();
        karbis_test::ProcessLog()->Clear();
        row.act();
        // An assertion instead of an expectation, because the later rows depend on the state this
        // one leaves behind.
        ASSERT_TRUE(WaitForEntries(row.journal.size())) << ::testing::PrintToString(JournalLines(journal.Entries()));
        const std::vector<JournalEntry> entries = journal.Entries();
        // Stores and events each in their order; an event is handled after the store of its
        // change, but may come after the store of the next change too.
        EXPECT_EQ(StoresThenEvents(JournalLines(entries)), StoresThenEvents(row.journal));
        // The checks index the stores directly, for example `e[1]`. They run only when the lines
        // matched, so the entries they use exist.
        if (row.check && StoresThenEvents(JournalLines(entries)) == StoresThenEvents(row.journal)) {
            std::vector<JournalEntry> stores;
            std::copy_if(entries.begin(), entries.end(), std::back_inserter(stores),
                         [](const JournalEntry& e) { return e.eventId == 0; });
            row.check(stores);
        }
    }
    // The operation log names every change, attributed to the system.
    const std::filesystem::path logFolder = brain.TestFolder().Path() / "operation_log";
    const std::vector<std::string> operations = {
        "@ System @ NetController::InterfaceStateChanged @", "@ System @ NetController::InterfaceAddressAdded @",
        "@ System @ NetController::InterfaceAddressRemoved @", "@ System @ NetController::InterfaceAdded @",
        "@ System @ NetController::InterfaceRemoved @"};
    // Joins the text of all files in the folder. The overload with an error code makes a folder
    // that does not exist yet an empty range instead of an exception. The order of the files is
    // irrelevant, since each name is searched for by itself.
    auto logText = [&] {
        std::string text;
        std::error_code ec;
        for (const auto& file : std::filesystem::directory_iterator(logFolder, ec)) {
            std::ifstream in(file.path());
            text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string text;
    auto allThere = [&] {
        text = logText();
        return std::all_of(operations.begin(), operations.end(),
                           [&](const std::string& op) { return text.find(op) != std::string::npos; });
    };
    // Reads the files again every 50 ms until all names are there or 30 seconds are over. The
    // check after the loop reads once more, so a name written during the last pause still counts.
    while (!allThere() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(allThere()) << text;
}

// An overrun of the first run's socket: a new run enumerates again, stores the record again and
// fires a second 110021.
TEST_F(NetControllerNs, OverrunStartsANewRun) {
    std::atomic<bool> overrun{false};
    ASSERT_NE(brain.CreateNetworkController(14, OverrunOnDemand(overrun)), nullptr);
    ASSERT_TRUE(brain.Start().IsOk());
    ASSERT_TRUE(WaitForEnumerations(1));
    // After this Clear the wait for one enumeration can be met only by a new run, not by the
    // first.
    journal.Clear();
    // Set before the address is added: the notification about the address causes the read that
    // fails.
    overrun = true;
    ASSERT_EQ(ControllerSh("ip addr add 198.51.100.9/24 dev br0").exitCode, 0);
    ASSERT_TRUE(WaitForEnumerations(1));
    const std::vector<JournalEntry> entries = journal.Entries();
    // The address has no store of its own, because the read that would have delivered it failed.
    // It reaches the record through the new enumeration, as the check on entry 1 confirms.
    EXPECT_EQ(JournalLines(entries), (std::vector<std::string>{"remove", "store ", "event 110021"}));
    ASSERT_TRUE(entries[1].value);
    EXPECT_EQ(entries[1].value->interfaces.at(L"br0").addresses.count("198.51.100.9"), 1u);
    EXPECT_TRUE(Logged(L"NetworkController: NetController exception: Netlink socket read failed (No buffer space "
                       L"available)"));
    // The new run follows changes as the first did.
    journal.Clear();
    ASSERT_EQ(ControllerSh("ip link set tap0 down").exitCode, 0);
    // Two entries are expected, as for the same change in the table of changes above: the store of
    // the new state and its event.
    EXPECT_TRUE(WaitForEntries(2));
}

// A stop while 200 address changes stream in returns within the stop wait: the monitoring
// thread never waits for the brain thread, which is the one stopping it.
TEST_F(NetControllerNs, StopDuringChangesReturnsWithinTheWait) {
    Core::NetControllerOptions options = FastOptions();
    // Gives the monitoring thread up to five seconds to end, so a slow machine does not cause the
    // message that the last check forbids.
    options.stopWait = 5000ms;
    ASSERT_NE(brain.CreateNetworkController(14, options), nullptr);
    ASSERT_TRUE(brain.Start().IsOk());
    ASSERT_TRUE(WaitForEnumerations(1));
    journal.Clear();
    // The changes come from a thread of their own, so that the stop can begin while they are still
    // going on. Each loop feeds 100 lines to one `ip -batch`, which is much quicker than one
    // process per address.
    std::thread changes([] {
        ControllerSh("for i in $(seq 1 100); do echo \"addr add 10.2.0.$i/32 dev br0\"; done | ip -batch -; "
                     "for i in $(seq 1 100); do echo \"addr del 10.2.0.$i/32 dev br0\"; done | ip -batch -");
    });
    // Once the first change has arrived the monitor is at work on the stream, so the stop meets it
    // there and not before.
    ASSERT_TRUE(WaitForEntries(1));
    // Run asynchronously so that the test can give up waiting after 30 seconds and report it. A
    // direct call that deadlocked would hang without a message.
    auto stopped = std::async(std::launch::async, [&] { brain.Stop(); });
    const bool inTime = stopped.wait_for(30s) == std::future_status::ready;
    // Joined before the assertion below can return, since destroying a std::thread that is still
    // joinable ends the process.
    changes.join();
    ASSERT_TRUE(inTime) << "the stop did not return";
    EXPECT_TRUE(Logged(L"NetworkController: Stopping monitoring thread"));
    EXPECT_FALSE(Logged(L"NetworkController: ASIO service could not be stopped during last 1 second"));
}

// Start and stop, again and again, at any point of the run: no deadlock, and the last start
// still stores the record.
TEST_F(NetControllerNs, ManyStartStopCycles) {
    ASSERT_NE(brain.CreateNetworkController(14, FastOptions()), nullptr);
    for (int cycle = 0; cycle < 50; ++cycle) {
        ASSERT_TRUE(brain.Start().IsOk());
        // Every tenth cycle lets an enumeration finish, while the others stop right after the
        // start. The journal is not cleared in between, so the number is a total: cycle 9 asks for
        // at least one enumeration, cycle 49 for at least five.
        if (cycle % 10 == 9) {
            ASSERT_TRUE(WaitForEnumerations(static_cast<size_t>(cycle / 10 + 1)));
        }
        brain.Stop();
    }
    EXPECT_FALSE(Logged(L"NetworkController: ASIO service could not be stopped during last 1 second"));
    // Without this the enumerations of the cycles would already satisfy the last wait.
    journal.Clear();
    ASSERT_TRUE(brain.Start().IsOk());
    EXPECT_TRUE(WaitForEnumerations(1));
}

// A burst of 500 address changes on one link (300 added, 200 of them removed again) overruns
// the socket at its first change (injected, so that it happens on every machine), and the new
// run enumerates while the burst goes on: its dumps are interrupted and notifications arrive
// meanwhile. Within a second of the last change the stored record holds what the kernel holds,
// loopback's addresses included.
TEST_F(NetControllerNs, BurstOfAddressChangesEndsInTheKernelsState) {
    std::atomic<bool> overrun{false};
    ASSERT_NE(brain.CreateNetworkController(14, OverrunOnDemand(overrun)), nullptr);
    ASSERT_TRUE(brain.Start().IsOk());
    ASSERT_TRUE(WaitForEnumerations(1));
    overrun = true;
    const karbis_test::CommandResult burst = ControllerSh(
        "{ for i in $(seq 0 299); do echo \"addr add 10.3.$((i / 200)).$((i % 200 + 1))/32 dev br0\"; done; "
        "for i in $(seq 0 199); do echo \"addr del 10.3.$((i / 200)).$((i % 200 + 1))/32 dev br0\"; done; } | "
        "ip -batch -");
    // Taken right after the command returns, and before the kernel is read, so the time of that
    // reading counts towards the limit as well.
    const auto lastChange = std::chrono::steady_clock::now();
    ASSERT_EQ(burst.exitCode, 0) << burst.output;
    const std::vector<std::string> kernel = karbis_test::IpJsonView();
    // Makes sure that the expected list is worth comparing: loopback must have its IPv6 address
    // and the burst must have left its 100 addresses, or a match would prove little.
    ASSERT_EQ(std::count(kernel.begin(), kernel.end(), "addr lo ::1/128"), 1);
    ASSERT_EQ(std::count_if(kernel.begin(), kernel.end(),
                            [](const std::string& l) { return l.rfind("addr br0 10.3.", 0) == 0; }),
              100);
    std::vector<std::string> stored;
    // Looks from the end for the newest store or removal and judges only that one, so a match in
    // an older record does not count. A removal counts as an empty record, and `stored` keeps the
    // last view for the failure message.
    const bool same = journal.WaitFor([&](const std::vector<JournalEntry>& entries) {
        for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
            if (e->eventId != 0)
                continue;
            stored = e->value ? RecordView(*e->value) : std::vector<std::string>{};
            return stored == kernel;
        }
        return false;
    });
    const auto took = std::chrono::steady_clock::now() - lastChange;
    ASSERT_TRUE(same) << ::testing::PrintToString(stored) << "\n" << ::testing::PrintToString(kernel);
    // The wait itself allows 30 seconds, so that a late match is reported with its time. The real
    // limit is checked here.
    EXPECT_LT(took, karbis_test::kNetlinkSettleLimit)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Reads the storage itself once more, to show that the matching entry is also what is stored
    // now.
    EXPECT_EQ(RecordView(*Stored()), kernel);
}

TEST(NetController, InNetworkNamespace) {
    if (karbis_test::InNetworkNamespaceChild(kControllerChildVar))
        GTEST_SKIP();
    // Runs the whole fixture in one child process. An empty result means that no namespace could
    // be made, which skips the test instead of failing it.
    const auto run = karbis_test::RunInNetworkNamespace(kControllerChildVar, "NetControllerNs.*", 600);
    if (!run)
        GTEST_SKIP() << "unshare -rn is not permitted here: the network controller is not run against the kernel";
    EXPECT_EQ(run->exitCode, 0) << run->output;
    // Seven is the number of tests in the fixture, and a skipped one does not count as passed.
    // Adding or removing a NetControllerNs test means changing this number.
    EXPECT_NE(run->output.find("[  PASSED  ] 7 tests"), std::string::npos) << run->output;
}

// Runs only as the child of SocketRefusedLeavesTheRecord, under a small descriptor limit.
TEST(NetController, DescriptorChild) {
    if (!karbis_test::InNetworkNamespaceChild(kControllerFdChildVar))
        GTEST_SKIP() << "runs as a child process only";
    karbis_test::ScopedLogLevel logLevel(4, {{L"NetworkController", 2}});
    NetControllerTestBrain brain;
    // Deinitialises the brain on every way out, including the early return of a failed assertion.
    // It is declared after the brain and so is destroyed before it.
    struct DeinitAtEnd {
        Core::BaseBrain& brain;
        ~DeinitAtEnd() { brain.Deinit(); }
    } deinitAtEnd{brain};
    ASSERT_TRUE(brain.Init().IsOk());
    // kept0 is no link of the machine, so it stays in the record only if the failed start neither
    // removed nor replaced what was stored.
    auto stored = std::make_shared<Core::NetworkStateValue>();
    Network::NetInterface kept;
    kept.name = "kept0";
    stored->interfaces[L"kept0"] = kept;
    brain.GetKeyStorage()->SetValue(Core::NetworkStateTypeId, stored, nullptr);
    Core::NetControllerOptions options;
    options.pauseAfterStop = 0ms;
    ASSERT_NE(brain.CreateNetworkController(14, options), nullptr);
    karbis_test::ProcessLog()->Clear();

    // Nothing of the brain holds a file open while the descriptors run out, so none comes
    // free behind the test's back.
    ASSERT_TRUE(brain.SyncStorage());
    std::vector<int> hog;
    // Duplicates descriptor 0 until the limit is reached and remembers each copy so that it can be
    // closed later.
    for (int fd; (fd = ::dup(0)) >= 0;)
        hog.push_back(fd);
    // Saved at once, because later calls may overwrite errno. It is checked further down to prove
    // that the limit, and not some other error, ended the loop.
    const int hogError = errno;
    // From here until the descriptors are closed results are only collected, not asserted. A
    // failed assertion would return and leave the process without free descriptors.
    const ErrInfo started = brain.Start();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Ends at the opening bracket because the system's reason follows there. The search below
    // therefore compares prefixes.
    const std::wstring refused = L"NetworkController: NetController exception: Cannot create netlink socket (";
    auto sawRefusal = [&] {
        const auto texts = karbis_test::ProcessLog()->Texts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::wstring& t) { return t.rfind(refused, 0) == 0; });
    };
    // The refusal is logged on the monitoring thread, so it may come after Start has returned and
    // has to be waited for.
    while (!sawRefusal() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The brain goes on, and the record is as it was.
    std::shared_ptr<const Core::NetworkStateValue> now;
    brain.DoVoidFuncSync(
        [&] { now = brain.GetKeyStorage()->GetValue<Core::NetworkStateValue>(Core::NetworkStateTypeId); });
    // The stop joins the monitoring thread: no thread of the test is busy when the
    // descriptors come back.
    brain.Stop();
    for (int fd : hog)
        ::close(fd);
    EXPECT_EQ(hogError, EMFILE);
    // The start succeeds although the socket is refused: the failure shows only in the log and
    // does not stop the brain.
    EXPECT_TRUE(started.IsOk());
    EXPECT_TRUE(sawRefusal()) << ::testing::PrintToString(karbis_test::ProcessLog()->Texts());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->interfaces.size(), 1u);
    EXPECT_EQ(now->interfaces.count(L"kept0"), 1u);
    const auto texts = karbis_test::ProcessLog()->Texts();
    // The stop must also end in time when no monitor ever came up, so the timeout message may not
    // appear.
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        L"NetworkController: ASIO service could not be stopped during last 1 second"),
              texts.end());
}

TEST(NetController, SocketRefusedLeavesTheRecord) {
    if (karbis_test::InNetworkNamespaceChild(kControllerFdChildVar))
        GTEST_SKIP();
    // Tries the limit on a harmless command first, so a machine without a usable prlimit skips the
    // test.
    if (ControllerSh("prlimit --nofile=128:128 true").exitCode != 0)
        GTEST_SKIP() << "prlimit is not permitted here";
    // The variable stands before the command, so it passes through timeout and prlimit to the test
    // program. The low limit applies to the child alone and lets it run out of descriptors after
    // few copies.
    const karbis_test::CommandResult run =
        ControllerSh(karbis_test::UnsetShardCommand() + karbis_test::kDescriptorChildEnvironment +
                     kControllerFdChildVar + "=1 timeout 120 prlimit --nofile=128:128 '" +
                     karbis_test::NetlinkSelfExe() + "' --gtest_filter=NetController.DescriptorChild --gtest_color=no");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Needed besides the exit code, because a child that skipped its test would also exit with 0.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_TRUE(karbis_test::OnlyBlindTypeCheckReports(run.output)) << run.output;
}

}  // namespace net_controller_test
