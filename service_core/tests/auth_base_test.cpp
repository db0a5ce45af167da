// The authentication store: the record "AuthLocal" in a key storage of its own, with no client,
// and with the real double-server database client against two stand-in servers
// (tools/db_service_standin.py) that script users, rights and sessions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Auth/Scrambler.h"
#include "DbClient/IDoubleServerDbClient.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "RecordingDebugLog.h"
#include "auth_test_util.h"
#include "db_standin_process.h"
#include "json/json_value.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "storage/StorageChange.h"
#include "text/text_conv.h"
#include "web/AuthBase.h"
#include "web/INetworkClientAccess.h"
#include "web/ServiceException.h"

namespace auth_base_test {

using namespace std::chrono_literals;
using Core::AuthBase;
using MelvarDbServiceCommon::AuthUser;
using MelvarDbServiceCommon::RightsType;

// The clock stands still here, so expiry times can be compared exactly: a token made at this
// moment for 1800000 ms must expire at 1700001800000.
constexpr int64_t kNow = 1700000000000;
using auth_test_util::ClientAccess;
using auth_test_util::TestPasswordKey;
using auth_test_util::TwoServers;

constexpr uint32_t kTestIterations = 1000;  // fast hashes for tests; the service uses the default

// The fixed key, signing key and clock make results repeatable. ConfirmStored stays at its
// default, so a test that wants to play the disk sets it on the copy it gets from here.
AuthBase::Options TestOptions() {
    AuthBase::Options options;
    options.PasswordKey = TestPasswordKey();
    options.SigningKey = std::make_shared<const std::vector<uint8_t>>(32, uint8_t{9});
    options.NowMs = [] { return kNow; };
    options.HashIterations = kTestIterations;
    return options;
}

// The stored record's JSON, or "" without one.
std::string RecordJson(const Storage::IKeyStorage& storage) {
    // The text is written by the record itself, so comparing two of these texts shows a change in
    // any field it writes, not just in the ones a test looks at.
    auto value = storage.GetValue<Core::AuthLocalValue>(Core::AuthLocalTypeId);
    if (!value)
        return {};
    JSON::Value json;
    value->GetToJson(json);
    return json.GetStringUtf8();
}

// Compares whole lines, so a line with anything added does not count. The log belongs to the
// process and keeps lines from earlier steps, so a test that expects an exact number clears it
// first.
size_t LogCount(const std::wstring& text) {
    size_t n = 0;
    for (const std::wstring& t : karbis_test::ProcessLog()->Texts())
        n += t == text ? 1 : 0;
    return n;
}

// The operation names of the writes the storage was told of.
class WriteLog {
public:
    // Records what is written from now on: writes made before the log was created are missing from
    // it, which lets a test set up its record first. The callback holds this object's address, so
    // the log has to live through the writes it is meant to see.
    explicit WriteLog(Storage::IKeyStorage& storage) {
        storage.SubscribeValueChangedByKey(Core::AuthLocalTypeId, [this](const std::vector<Storage::NotifyStruct>& changes) {
            // A write may be made by a thread other than the one that reads the names, as in the
            // test where a login waits on a second thread.
            std::lock_guard<std::mutex> lock(_mutex);
            // A change that comes without operation info is still noted, as "?", so an unexpected
            // write cannot slip past a comparison of the full list.
            for (const Storage::NotifyStruct& change : changes)
                _names.push_back(change.operationInfo ? change.operationInfo->operationName : L"?");
        });
    }
    // Hands out a copy taken under the lock, so the caller can compare it while further writes
    // arrive.
    std::vector<std::wstring> Names() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _names;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::wstring> _names;
};

// Walks through a whole life without a client: default record, login, token, two sessions and a
// deletion, each answered from the storage alone. The steps build on each other, so their order
// matters for the counts and for the list of writes at the end.
TEST(AuthBase, DefaultAdministratorWithoutAClient) {
    auto storage = Storage::CreateKeyStorage();
    WriteLog writes(*storage);
    Core::CreateDefaultAuth(*storage, L"admin", L"zamex", kTestIterations);
    const std::string record = RecordJson(*storage);
    JSON::Value json;
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(record), json)) << record;
    const JSON::Value& user = json[L"Users"][0];
    EXPECT_EQ(json[L"Users"].ArraySize(), 1u);
    EXPECT_EQ(user.TryGet(L"Id", 0), 1);
    EXPECT_EQ(user.TryGet(L"Stamp", 0), 1);
    EXPECT_EQ(user.TryGet(L"Login", std::wstring()), L"admin");
    EXPECT_EQ(user.TryGet(L"FullName", std::wstring()), L"admin");
    // The password may appear in the record neither as plain text nor in the form EncodePwd gives;
    // only the salted-hash form with its prefix is accepted. The rfind from position 0 is a test
    // for that prefix.
    const std::wstring stored = user.TryGet(L"Password", std::wstring());
    EXPECT_EQ(stored.rfind(L"pbkdf2-sha256$", 0), 0u);
    EXPECT_EQ(record.find("zamex"), std::string::npos);
    EXPECT_EQ(record.find(MelvarDbServiceCommon::EncodePwd("zamex", TestPasswordKey())), std::string::npos);
    EXPECT_EQ(user[L"Rights"].ArraySize(), 1u);
    // The same right comes back further down in the token, where its name is admin_mode.
    EXPECT_EQ(user[L"Rights"][0].TryGet(L"RightId", 0), 66);
    EXPECT_EQ(user.Find(L"Session"), nullptr);
    // A record that exists is left alone even when another password is given. The list of writes
    // shows a single creation, so the second call did not even write the same content again.
    Core::CreateDefaultAuth(*storage, L"admin", L"other", kTestIterations);
    EXPECT_EQ(RecordJson(*storage), record);
    EXPECT_EQ(writes.Names(), std::vector<std::wstring>{L"AuthLocal-CreateDefaultUser"});

    ClientAccess none;
    AuthBase auth(none, *storage, TestOptions());
    // The counts below start from zero here; without this, lines from the setup or from an earlier
    // test would be added to them.
    karbis_test::ProcessLog()->Clear();
    {
        // The missing client is said at the detail level only.
        karbis_test::ScopedLogLevel defaultLevel(2);
        // The login itself works at this level too; the lower level only keeps the line about the
        // missing client out of the log.
        EXPECT_FALSE(auth.Login(L"admin", L"zamex").IsEmpty());
        EXPECT_EQ(LogCount(L"Login. DbClient not exists"), 0u);
    }
    // From here on the detail lines are recorded. Three logins follow at this level, the good one
    // and two refused ones, which gives the count of 3 below.
    karbis_test::ScopedLogLevel detail(3);
    const AuthUser admin = auth.Login(L"admin", L"zamex");
    EXPECT_EQ(admin.Id, 1u);
    // Login names are compared with their case: "Admin" does not find "admin". The next line shows
    // the same for the password.
    EXPECT_TRUE(auth.Login(L"Admin", L"zamex").IsEmpty());
    EXPECT_TRUE(auth.Login(L"admin", L"Zamex").IsEmpty());
    EXPECT_EQ(LogCount(L"Login. DbClient not exists"), 3u);

    const MelvarDbServiceCommon::JwtAccessToken token = auth.CreateJwtToken(admin);
    EXPECT_EQ(token.UserId, 1u);
    EXPECT_EQ(token.Name, L"admin");
    ASSERT_EQ(token.Rights.size(), 1u);
    EXPECT_EQ(MelvarDbServiceCommon::RightsTypeEnumToName(token.Rights[0].RightId), L"admin_mode");
    // 1800000 ms are 30 minutes.
    EXPECT_EQ(token.Expiry, kNow + 1800000);
    EXPECT_EQ(LogCount(L"CreateJwtToken. DbClient not exists"), 1u);

    const MelvarDbServiceCommon::JwtSession first = auth.CreateJwtSession(admin, L"fp");
    // A session kept in the record takes the id of its user, 1 here; the test with the service
    // sees 7 for anna in the same way.
    EXPECT_EQ(first.Id, 1u);
    // 3600000 ms are one hour, the life of a session made without the service.
    EXPECT_EQ(first.TokenElapseTime, kNow + 3600000);
    EXPECT_EQ(first.RefreshToken.size(), 35u);
    const MelvarDbServiceCommon::JwtSession second = auth.CreateJwtSession(admin, L"fp");
    EXPECT_NE(second.RefreshToken, first.RefreshToken);
    // The record keeps one session per user, so the second one has replaced the first: the old
    // token finds nothing and the list has one entry instead of two.
    EXPECT_TRUE(auth.FindJwtSession(first.RefreshToken).IsEmpty());
    EXPECT_EQ(auth.FindJwtSession(second.RefreshToken).RefreshToken, second.RefreshToken);
    ASSERT_EQ(auth.GetJwtSessionsByUserId(1).size(), 1u);
    EXPECT_EQ(auth.FindUserById(1).Login, L"admin");
    EXPECT_TRUE(auth.FindUserById(2).IsEmpty());
    EXPECT_TRUE(auth.DeleteJwtSession(second.RefreshToken));
    // The session is already gone, so this returns false. It still logs its line, hence the count
    // of 2 below, but writes nothing, hence the single AuthLocal-DeleteJwtSession in the list.
    EXPECT_FALSE(auth.DeleteJwtSession(second.RefreshToken));
    for (const wchar_t* line : {L"CreateJwtSession. DbClient not exists", L"FindJwtSession. DbClient not exists",
                                L"GetJwtSessionsByUserId. DbClient not exists", L"DeleteJwtSession. DbClient not exists"})
        EXPECT_GE(LogCount(line), 1u) << text::UTF16_UTF8(line);
    EXPECT_EQ(LogCount(L"DeleteJwtSession. DbClient not exists"), 2u);
    EXPECT_EQ(writes.Names(), (std::vector<std::wstring>{L"AuthLocal-CreateDefaultUser", L"AuthLocal-UpdateJwtSession",
                                                         L"AuthLocal-UpdateJwtSession", L"AuthLocal-DeleteJwtSession"}));
    // Nothing logged carries the password.
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        EXPECT_EQ(text.find(L"zamex"), std::wstring::npos);

    // Without any record a local session cannot be made.
    auto empty = Storage::CreateKeyStorage();
    // A storage with no record at all: a session needs a record to be stored in, so the result is
    // empty and the reason is logged. The login finds no user for the same cause.
    AuthBase bare(none, *empty, TestOptions());
    EXPECT_TRUE(bare.CreateJwtSession(admin, L"fp").IsEmpty());
    EXPECT_EQ(LogCount(L"CreateJwtSession. Can`t find AuthLocal data"), 1u);
    EXPECT_TRUE(bare.Login(L"admin", L"zamex").IsEmpty());
}

// Follows one user from the EncodePwd form to the pbkdf2 form. The hash can be made only while the
// plain password is at hand, which is during a login that succeeds.
TEST(AuthBase, ALegacyCodedLocalPasswordIsRehashedAtItsNextGoodLogin) {
    auto storage = Storage::CreateKeyStorage();
    Core::AuthLocal record;
    AuthUser user;
    user.Id = 5;
    user.Login = L"op";
    // Coded with the same key that TestOptions gives to the store, so the store can check a login
    // against it.
    user.Password = text::UTF8_UTF16(MelvarDbServiceCommon::EncodePwd("old-pw", TestPasswordKey()));
    record.Users.push_back(user);
    storage->SetValue(Core::AuthLocalTypeId, std::make_shared<Core::AuthLocalValue>(record),
                      Storage::OperationInfo::CreateSystem(L"test"));
    ClientAccess none;
    AuthBase auth(none, *storage, TestOptions());
    EXPECT_TRUE(auth.Login(L"op", L"wrong").IsEmpty());
    // A failed login has to leave the stored form alone; hashing at this point would put the wrong
    // password into the record.
    EXPECT_EQ(RecordJson(*storage).find("pbkdf2"), std::string::npos);
    EXPECT_EQ(auth.Login(L"op", L"old-pw").Id, 5u);
    EXPECT_NE(RecordJson(*storage).find("pbkdf2-sha256$"), std::string::npos);
    EXPECT_EQ(auth.Login(L"op", L"old-pw").Id, 5u);  // and the new form checks
}

// Shows how tolerant the reading is: entries that cannot be read are left out one by one, and
// SetFromJson still returns true for each of these rows.
TEST(AuthLocal, ReadingTheRecordAsOneTable) {
    struct Case {
        const char* name;
        const char* json;
        size_t users;
        // Counts users that have a Rights array, not single rights. An empty array counts as 1, as
        // the last row shows, and a user without the key adds nothing.
        size_t rightsEntries;
        size_t sessions;
    } cases[] = {
        {"no Users", R"({})", 0, 0, 0},
        {"empty Users", R"({"Users":[]})", 0, 0, 0},
        {"an unreadable user skipped", R"({"Users":[5,{"Id":2,"Login":"b"}]})", 1, 0, 0},
        {"a session that does not read drops its user",
         R"({"Users":[{"Id":3,"Login":"c","Rights":[{"Id":1,"UserId":3,"RightId":65}],"Session":7},{"Id":4,"Login":"d"}]})",
         1, 1, 0},
        {"unreadable rights skipped", R"({"Users":[{"Id":3,"Rights":[1,{"Id":2,"UserId":3,"RightId":66}]}]})", 1, 1, 0},
        {"a user with rights and a session",
         R"({"Users":[{"Id":3,"Rights":[],"Session":{"Id":3,"UserId":3,"RefreshToken":"r"}}]})", 1, 1, 1},
    };
    // In the row with the unreadable session, user 3 is dropped and user 4 stays, yet the rights
    // count is 1. User 4 has no rights, so that entry is the one already read for user 3.
    for (const Case& c : cases) {
        JSON::Value json;
        ASSERT_TRUE(JSON::Value::Parse(std::string_view(c.json), json)) << c.name;
        Core::AuthLocal record;
        EXPECT_TRUE(record.SetFromJson(json));
        EXPECT_EQ(record.Users.size(), c.users) << c.name;
        EXPECT_EQ(record.Rights.size(), c.rightsEntries) << c.name;
        EXPECT_EQ(record.Sessions.size(), c.sessions) << c.name;
        // Written and read again: the same JSON.
        JSON::Value written;
        // The second text is compared with the first written one and not with the input, because
        // entries left out at the first reading, such as the 5 in the third row, cannot come back.
        record.GetToJson(written);
        Core::AuthLocal again;
        again.SetFromJson(written);
        JSON::Value rewritten;
        again.GetToJson(rewritten);
        EXPECT_EQ(written.GetStringUtf8(), rewritten.GetStringUtf8()) << c.name;
    }

    // Another type id under the key counts as no record.
    class Other : public Storage::ValueBase {
    public:
        Other() : Storage::ValueBase(L"OtherType") {}
        bool IsPermanent() const override { return true; }

    protected:
        void _GetUserJsonValue(JSON::Value&) const override {}
        bool _SetUserJsonValue(const JSON::Value&) override { return true; }
    };
    auto storage = Storage::CreateKeyStorage();
    // SetAnyTypeValue puts a value of type OtherType under the key of the record, so the key is
    // taken but the record is not there.
    storage->SetAnyTypeValue(Core::AuthLocalTypeId, std::make_shared<Other>(), Storage::OperationInfo::CreateSystem(L"t"));
    Core::CreateDefaultAuth(*storage, L"admin", L"pw", kTestIterations);
    EXPECT_NE(RecordJson(*storage), "");  // it wrote its record over the foreign value
}

// One store goes through three states: no client, a working service, and a service that has
// stopped. What the service answers is copied into the record on the way, and that copy is what
// the last part relies on.
TEST(AuthBase, TheServiceFirstThenTheRecord) {
    // The service delivers passwords in this coded form. It uses the store's key, so the login of
    // anna can be checked against the delivered list.
    const std::string coded = MelvarDbServiceCommon::EncodePwd("secret", TestPasswordKey());
    // The service's admin differs from the local one in password and in Stamp, 9 against 1, so the
    // checks below can tell a replaced user from a kept one.
    const std::string replies = R"({
        "select_auth_users": {"members": {"users": [
            {"Id": 1, "Login": "admin", "Password": ")" + coded + R"(", "Stamp": 9},
            {"Id": 7, "Login": "anna", "Password": ")" + coded + R"(", "Stamp": 3},
            {"Id": 8, "Login": "off", "Password": ")" + coded + R"(", "Disabled": true}]}},
        "select_auth_user_rights": {"members": {"user_rights": [{"Id": 4, "UserId": 7, "GroupId": 2, "RightId": 65, "Permission": true}]}},
        "create_auth_user_jwt_session": {"members": {"jwt_session": {"session_id": 77}}},
        "find_auth_user_jwt_session": {"members": {"jwt_session": {"Id": 77, "UserId": 7, "RefreshToken": "svc-r"}}},
        "select_auth_user_jwt_sessions": {"members": {"jwt_sessions": [{"Id": 77, "UserId": 7, "RefreshToken": "svc-r"}]}}})";
    TwoServers servers(replies);
    ASSERT_TRUE(servers.ready);

    // The record before: the default administrator with a local session.
    auto storage = Storage::CreateKeyStorage();
    Core::CreateDefaultAuth(*storage, L"admin", L"zamex", kTestIterations);
    ClientAccess access;
    AuthBase auth(access, *storage, TestOptions());
    const AuthUser localAdmin = auth.Login(L"admin", L"zamex");
    ASSERT_FALSE(localAdmin.IsEmpty());
    // Made while there is still no client, so this session lies in the record only. It is the one
    // that must survive when the user list of the service is taken over.
    auth.CreateJwtSession(localAdmin, L"fp");

    // The store was built without a client and picks this one up from the access object at its
    // next call, so it need not be built again.
    access.Set(servers.client);
    // Created after the setup, so the first name it holds comes from the login that follows.
    WriteLog writes(*storage);
    const AuthUser anna = auth.Login(L"anna", L"secret");
    EXPECT_EQ(anna.Id, 7u);
    EXPECT_TRUE(auth.Login(L"off", L"secret").IsEmpty());   // disabled
    EXPECT_TRUE(auth.Login(L"admin", L"zamex").IsEmpty());  // the service's admin has another password
    JSON::Value record;
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(RecordJson(*storage)), record));
    // The copied list holds three users: the disabled one is stored as well. It cannot log in, but
    // FindUserById finds it further down.
    ASSERT_EQ(record[L"Users"].ArraySize(), 3u);
    EXPECT_EQ(record[L"Users"][0].TryGet(L"Stamp", 0), 9);             // the service's admin replaced ours
    EXPECT_NE(record[L"Users"][0].Find(L"Rights"), nullptr);            // but kept its rights
    EXPECT_NE(record[L"Users"][0].Find(L"Session"), nullptr);           // and its session
    EXPECT_EQ(writes.Names().front(), L"AuthLocal-UpdateUsers");

    // Making a token brings the user's rights over from the service and stores them too, which is
    // the last write seen here. The scripted RightId 65 comes back as user_mode.
    const MelvarDbServiceCommon::JwtAccessToken token = auth.CreateJwtToken(anna);
    ASSERT_EQ(token.Rights.size(), 1u);
    EXPECT_EQ(token.Rights[0].RightId, RightsType::user_mode);
    EXPECT_EQ(writes.Names().back(), L"AuthLocal-UpdateUserRights");

    const MelvarDbServiceCommon::JwtSession session = auth.CreateJwtSession(anna, L"fp");
    EXPECT_EQ(session.Id, 77u);
    // 864000000 ms are 10 days, against the one hour of a session kept in the record; the lifetime
    // therefore tells which side made the session.
    EXPECT_EQ(session.TokenElapseTime, kNow + 864000000);
    // The scripted reply is fixed, so the lookup uses the token named in the script and not the
    // one of the session just made.
    EXPECT_EQ(auth.FindJwtSession(L"svc-r").Id, 77u);
    ASSERT_EQ(auth.GetJwtSessionsByUserId(7).size(), 1u);
    EXPECT_EQ(auth.FindUserById(8).Login, L"off");
    EXPECT_TRUE(auth.DeleteJwtSession(L"svc-r"));

    // A service that refuses sessions: a local one of an hour.
    ASSERT_TRUE(servers.a.Control(R"({"replies": {"create_auth_user_jwt_session": {"fault": "error", "txt": "no"}}})"));
    // Only server A got the new reply, as it is the active one. The refusal does not reach the
    // caller: the store falls back to the record, which gives the id of the user, 7, in place of
    // 77.
    const MelvarDbServiceCommon::JwtSession local = auth.CreateJwtSession(anna, L"fp");
    EXPECT_EQ(local.Id, 7u);
    EXPECT_EQ(local.TokenElapseTime, kNow + 3600000);

    // With the service gone, the record answers.
    servers.Stop();
    // Answered from the user list copied at the earlier logins; without that copy anna would be
    // unknown here, since the default record held only the administrator.
    EXPECT_EQ(auth.FindUserById(7).Login, L"anna");
    // The session of the record is the one made after the refusal. The svc-r session that the
    // service used to list does not appear.
    ASSERT_EQ(auth.GetJwtSessionsByUserId(7).size(), 1u);
    EXPECT_EQ(auth.GetJwtSessionsByUserId(7)[0].RefreshToken, local.RefreshToken);
    EXPECT_EQ(auth.FindJwtSession(local.RefreshToken).Id, 7u);
    EXPECT_EQ(auth.Login(L"anna", L"secret").Id, 7u);  // the cached list, the service's coded form
}

// Each session is a read, a change and a write of one shared record. Two threads that both start
// from the same old record would lose one of the sessions, and fewer than 8 would be left.
TEST(AuthBase, ParallelLoginsAndSessionsLoseNothing) {
    auto storage = Storage::CreateKeyStorage();
    Core::AuthLocal record;
    ErrInfo err;
    // One hash serves all eight users, so the setup pays for the slow hashing once.
    const std::string hash = MelvarDbServiceCommon::HashPassword("pw", err, kTestIterations);
    ASSERT_TRUE(err.IsOk());
    for (uint32_t id = 1; id <= 8; ++id) {
        AuthUser user;
        user.Id = id;
        user.Login = L"user" + std::to_wstring(id);
        user.Password = text::UTF8_UTF16(hash);
        record.Users.push_back(user);
    }
    storage->SetValue(Core::AuthLocalTypeId, std::make_shared<Core::AuthLocalValue>(record),
                      Storage::OperationInfo::CreateSystem(L"test"));
    ClientAccess none;
    AuthBase auth(none, *storage, TestOptions());
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (uint32_t id = 1; id <= 8; ++id)
        threads.emplace_back([&, id] {
            // Each thread has a user of its own. With a shared user the sessions would replace one
            // another, and the number left would say nothing about lost writes.
            const AuthUser user = auth.Login(L"user" + std::to_wstring(id), L"pw");
            if (!user.IsEmpty() && !auth.CreateJwtSession(user, L"fp").IsEmpty())
                ++made;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(made.load(), 8);
    // Counted in the storage itself: eight calls could each return a session while a later write
    // had wiped out an earlier one.
    EXPECT_EQ(storage->GetValue<Core::AuthLocalValue>(Core::AuthLocalTypeId)->Sessions.size(), 8u);
}

// A session write waits for the disk: meanwhile the store answers from the record as the disk
// has it, a write the disk refuses is put back whole and raised as 507 with the storage's error,
// one the disk has not confirmed in time is put back too and raised as 503 with a Retry-After,
// and a confirmed one is seen from then on.
TEST(AuthBase, ASessionWaitingForTheDiskCountsOnlyOnceConfirmed) {
    auto storage = Storage::CreateKeyStorage();
    Core::CreateDefaultAuth(*storage, L"admin", L"pw", kTestIterations);
    WriteLog writes(*storage);
    std::mutex mutex;
    std::condition_variable changed;
    using State = Storage::SyncOutcome::State;
    // The hook and the test meet through these flags, guarded by the mutex: holding makes the hook
    // stop, waiting tells the test that it has stopped, and released lets it go on.
    bool holding = false, waiting = false, released = false;
    State told = State::Written;
    AuthBase::Options options = TestOptions();
    // Stands in for the disk. The store calls it once the change is in the storage, and the hook
    // decides when and with which outcome the change is answered.
    options.ConfirmStored = [&](Storage::SyncCallback done) {
        std::unique_lock<std::mutex> lock(mutex);
        // While holding is false the hook answers at once with told, which starts as Written; that
        // is how the first session gets through without a second thread.
        if (holding) {
            waiting = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            // Cleared under the lock, so the next row finds both flags down and does not take the
            // old signal for its own.
            waiting = released = false;
        }
        const Storage::SyncOutcome outcome{
            told, told == State::Failed ? L"Storage not written: disk full" : L"still on its way"};
        // The callback runs code of the store, so the mutex of the test is given up first and
        // cannot block anything that code does.
        lock.unlock();
        done(outcome);
    };
    ClientAccess none;
    AuthBase auth(none, *storage, options);
    AuthUser admin;
    // Filled in by hand, since CreateJwtSession asks for no password; this saves a login.
    admin.Id = 1;
    admin.Login = L"admin";
    const MelvarDbServiceCommon::JwtSession first = auth.CreateJwtSession(admin, L"fp");
    ASSERT_FALSE(first.IsEmpty());

    struct Row {
        const char* what;
        State state;
        int status;  // 0: stored
        std::wstring title;
        std::wstring detail;
    };
    // The confirmed row has to be last: it replaces the first session, which the two rows before
    // it look up as the one on disk.
    const Row rows[] = {
        {"refused", State::Failed, 507, L"Storage not written", L"Storage not written: disk full"},
        {"late", State::Late, 503, L"Storage not confirmed",
         L"The disk did not confirm the change in time, so it was taken back (still on its way)"},
        {"confirmed", State::Written, 0, L"", L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string before = RecordJson(*storage);
        {
            std::lock_guard<std::mutex> lock(mutex);
            holding = true;
            told = row.state;
        }
        // The login thread writes these variables and the test reads them after the join, so they
        // need no lock.
        MelvarDbServiceCommon::JwtSession second;
        int status = 0;
        int64_t retryAfter = 0;
        std::wstring title, detail;
        // CreateJwtSession blocks until the hook answers, so it needs its own thread while the
        // test looks at the store. The exception is caught in there, because one that leaves a
        // thread function ends the process.
        std::thread login([&] {
            try {
                second = auth.CreateJwtSession(admin, L"fp");
            } catch (const Web::Restinio::ServiceException& e) {
                status = e.Status();
                title = e.Title();
                detail = e.Detail();
                retryAfter = e.RetryAfterSeconds();
            }
        });
        bool reached = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Bounded, so a store that never calls the hook fails the check instead of hanging the
            // test; the release and the join below happen either way.
            reached = changed.wait_for(lock, 30s, [&] { return waiting; });
        }
        EXPECT_TRUE(reached);
        if (reached) {
            // The storage has the new session already; the store answers with the one on disk.
            EXPECT_NE(RecordJson(*storage), before);
            EXPECT_EQ(auth.FindJwtSession(first.RefreshToken).RefreshToken, first.RefreshToken);
            const std::vector<MelvarDbServiceCommon::JwtSession> listed = auth.GetJwtSessionsByUserId(1);
            EXPECT_EQ(listed.size(), 1u);
            // EXPECT_EQ does not stop the test, so an empty list has to be ruled out before its
            // first element is read.
            EXPECT_TRUE(!listed.empty() && listed[0].RefreshToken == first.RefreshToken);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // holding goes down together with the release, so later calls of the hook are no
            // longer stopped. Both change under the lock, so the waiting hook cannot miss them.
            holding = false;
            released = true;
        }
        changed.notify_all();
        login.join();
        if (row.status != 0) {
            EXPECT_EQ(status, row.status);
            EXPECT_EQ(title, row.title);
            EXPECT_EQ(detail, row.detail);
            // Only the late outcome invites another try; for the refused one the value stays 0.
            EXPECT_EQ(retryAfter, row.state == State::Late ? AuthBase::kStoreRetryAfterSeconds : 0);
            EXPECT_TRUE(second.IsEmpty());
            // The whole text is compared: taking back the new session must also bring back the
            // first one, which it had replaced. The last write, AuthLocal-Restore, shows that this
            // was done by a write of its own.
            EXPECT_EQ(RecordJson(*storage), before);
            EXPECT_EQ(auth.FindJwtSession(first.RefreshToken).RefreshToken, first.RefreshToken);
            EXPECT_EQ(writes.Names().back(), L"AuthLocal-Restore");
        } else {
            EXPECT_EQ(status, 0);
            ASSERT_FALSE(second.IsEmpty());
            EXPECT_EQ(auth.FindJwtSession(second.RefreshToken).RefreshToken, second.RefreshToken);
            EXPECT_TRUE(auth.FindJwtSession(first.RefreshToken).IsEmpty());
        }
    }
}

// A storage that never tells is waited for only up to the store's own bound: the change counts
// as late and is taken back.
TEST(AuthBase, AStorageThatNeverAnswersCountsAsLateAfterTheStoresOwnBound) {
    auto storage = Storage::CreateKeyStorage();
    Core::CreateDefaultAuth(*storage, L"admin", L"pw", kTestIterations);
    AuthBase::Options options = TestOptions();
    std::vector<Storage::SyncCallback> unanswered;  // kept, and called only after the wait
    // Takes the callback and returns without answering, so nothing but the store's own limit can
    // end the wait.
    options.ConfirmStored = [&](Storage::SyncCallback done) { unanswered.push_back(std::move(done)); };
    // Short, to keep the test quick; the same number appears in the error text checked below.
    options.ConfirmWaitLimit = 200ms;
    ClientAccess none;
    AuthBase auth(none, *storage, options);
    AuthUser admin;
    admin.Id = 1;
    admin.Login = L"admin";
    const std::string before = RecordJson(*storage);
    try {
        auth.CreateJwtSession(admin, L"fp");
        ADD_FAILURE() << "a session no storage confirmed was made";
    } catch (const Web::Restinio::ServiceException& e) {
        EXPECT_EQ(e.Status(), 503);
        EXPECT_EQ(e.Title(), L"Storage not confirmed");
        EXPECT_NE(e.Detail().find(L"no answer within 200 ms"), std::wstring::npos) << text::UTF16_UTF8(e.Detail());
    }
    EXPECT_EQ(RecordJson(*storage), before);
    ASSERT_EQ(unanswered.size(), 1u);
    // The call that waited for this answer has already ended with an exception, so whatever the
    // callback refers to must outlive that call.
    unanswered[0](Storage::SyncOutcome{});  // an answer after the wait changes nothing
    EXPECT_EQ(RecordJson(*storage), before);
}

// A login's time says nothing of whether the name exists: an unknown or disabled name costs a
// password check as a wrong password does. The tries of the two alternate and each side keeps its
// quickest, so a busy machine slowing one stretch of tries cannot tell the two apart; the hash is
// slow enough to stand out from everything else a login does.
TEST(AuthBase, AnUnknownNameTakesAsLongAsAWrongPassword) {
    constexpr uint32_t kSlowIterations = 20000;
    auto storage = Storage::CreateKeyStorage();
    // The stored hash and the store's own options must use the same count. With the 1000 of
    // TestOptions, a check made for an unknown name would cost about a twentieth of one against
    // this record.
    Core::CreateDefaultAuth(*storage, L"admin", L"zamex", kSlowIterations);
    ClientAccess none;
    AuthBase::Options options = TestOptions();
    options.HashIterations = kSlowIterations;
    AuthBase auth(none, *storage, options);
    const auto timed = [&](const std::wstring& login) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(auth.Login(login, L"wrong").IsEmpty());
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    // Starts far above any real time in milliseconds, so the first try replaces it.
    double wrongPassword = 1e9;
    double unknownName = 1e9;
    for (int i = 0; i < 7; ++i) {
        wrongPassword = std::min(wrongPassword, timed(L"admin"));
        unknownName = std::min(unknownName, timed(L"nobody"));
    }
    // The two bounds allow a factor of two either way: if a wrong password takes 10 ms, an unknown
    // name must take more than 5 and less than 20.
    EXPECT_GT(unknownName, wrongPassword / 2) << wrongPassword << " ms against " << unknownName << " ms";
    EXPECT_LT(unknownName, wrongPassword * 2) << wrongPassword << " ms against " << unknownName << " ms";
}

}  // namespace auth_base_test
