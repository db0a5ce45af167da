/*
 * Serves users, tokens and sessions from the database client when one is at hand, and from one
 * record in the key storage otherwise. A change of the store follows one order: ask the client
 * with no lock held, take _recordMutex, fetch the record with _Read, edit a copy and pass it to
 * _Write. _Write sets _pending and a snapshot under _pendingMutex, stores the copy, and lets the
 * answer of _WaitStored decide between keeping it and restoring the earlier value. Lookups call
 * _Read alone, so they see the snapshot until that decision. Where both locks are held,
 * _recordMutex comes first.
 */
#include "web/AuthBase.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "DbClient/IDoubleServerDbClient.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "json/json_value.h"
#include "random/Random.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "web/INetworkClientAccess.h"
#include "web/ServiceException.h"

namespace Core {

const wchar_t* const AuthLocalTypeId = L"AuthLocal";
// The type id above is constant-initialised, before constructors of static objects run, so this
// registration may read it whatever the order of the source files.
AuthLocalValue::AutoRegister AuthLocalValueRegistration;

using MelvarDbServiceCommon::AuthUser;
using MelvarDbServiceCommon::AuthUserRight;
using MelvarDbServiceCommon::JwtAccessToken;
using MelvarDbServiceCommon::JwtSession;

namespace auth_base_detail {

bool IsObject(const JSON::Value& value) { return value.Type() == JSON::ObjectType_Object; }

std::shared_ptr<Storage::OperationInfo> SystemOperation(const wchar_t* name) {
    return Storage::OperationInfo::CreateSystem(name);
}

// Null when no record can be had under the key. The record comes back const: a change is made on a
// copy, which then goes to WriteRecord.
AuthLocalValue::ConstPtr ReadRecord(const Storage::IKeyStorage& storage) {
    return storage.GetValue<AuthLocalValue>(AuthLocalTypeId);
}

void WriteRecord(Storage::IKeyStorage& storage, const AuthLocal& record, const wchar_t* operationName) {
    // The record is copied into a new value, so a reader still holding the pointer from an earlier
    // ReadRecord keeps its contents unchanged.
    storage.SetValue(AuthLocalTypeId, std::make_shared<AuthLocalValue>(record), SystemOperation(operationName));
}

// Whether the stored form is a salted hash of at least that many iterations already.
bool HashedWithAtLeast(const std::wstring& stored, uint32_t iterations) {
    constexpr std::wstring_view kPrefix = L"pbkdf2-sha256$";
    if (stored.rfind(kPrefix, 0) != 0)
        return false;
    // For "pbkdf2-sha256$1000$abc" the prefix is 14 characters long and the next '$' is at 18, so
    // substr(14, 4) gives "1000". Without a second '$' the length becomes huge and substr takes
    // the rest of the text.
    const std::wstring count = stored.substr(kPrefix.size(), stored.find(L'$', kPrefix.size()) - kPrefix.size());
    try {
        return std::stoul(count) >= iterations;
    } catch (const std::exception&) {
        // stoul throws when there are no digits and when the number is too large; either way the
        // form counts as not hashed well enough.
        return false;
    }
}

}  // namespace auth_base_detail

using namespace auth_base_detail;

// ---- the record

void AuthLocal::GetToJson(JSON::Value& json) const {
    JSON::Value& users = json[L"Users"];
    users.SetTypeArray();
    unsigned long index = 0;
    for (const AuthUser& user : Users) {
        JSON::Value& element = users[index++];
        element.SetTypeObject();
        user.Serialize(element).Silent();
        // A user with an empty list in Rights gets an empty "Rights" array, one without an entry
        // gets no "Rights" at all; SetFromJson keeps that difference.
        if (auto rights = Rights.find(user.Id); rights != Rights.end()) {
            JSON::Value& list = element[L"Rights"];
            list.SetTypeArray();
            unsigned long r = 0;
            for (const AuthUserRight& right : rights->second) {
                JSON::Value& item = list[r++];
                item.SetTypeObject();
                right.Serialize(item).Silent();
            }
        }
        if (auto session = Sessions.find(user.Id); session != Sessions.end()) {
            JSON::Value& item = element[L"Session"];
            item.SetTypeObject();
            session->second.Serialize(item).Silent();
        }
    }
}

bool AuthLocal::SetFromJson(const JSON::Value& json) {
    Users.clear();
    const JSON::Value* users = json.FindEx(L"Users").second;
    if (users == nullptr || users->Type() != JSON::ObjectType_Array)
        return true;
    for (size_t i = 0; i < users->ArraySize(); ++i) {
        const JSON::Value& element = (*users)[static_cast<unsigned long>(i)];
        if (!IsObject(element))
            continue;
        AuthUser user;
        user.Deserialize(element).Silent();
        if (const JSON::Value* rights = element.FindEx(L"Rights").second;
            rights != nullptr && rights->Type() == JSON::ObjectType_Array) {
            // Makes the entry even when the array is empty. Two elements with the same user id add
            // to one list, while of their sessions the later replaces the earlier.
            std::vector<AuthUserRight>& list = Rights[user.Id];
            for (size_t r = 0; r < rights->ArraySize(); ++r) {
                const JSON::Value& item = (*rights)[static_cast<unsigned long>(r)];
                if (!IsObject(item))
                    continue;
                AuthUserRight right;
                right.Deserialize(item).Silent();
                list.push_back(right);
            }
        }
        if (const JSON::Value* session = element.FindEx(L"Session").second) {
            if (!IsObject(*session))
                continue;  // the user is left out, its rights stay
            JwtSession s;
            s.Deserialize(*session).Silent();
            Sessions[user.Id] = s;
        }
        Users.push_back(std::move(user));
    }
    return true;
}

// ---- the store

AuthBase::AuthBase(INetworkClientAccess& clientAccess, Storage::IKeyStorage& storage, Options options)
    : _clientAccess(clientAccess), _storage(storage), _options(std::move(options)) {
    Environment env;
    _log = env->DebugLog();
}

void AuthBase::_Log(const std::wstring& text) const {
    if (_log)
        _log->LogRecord(text);
}

// Wall-clock time, because the values go into tokens and into sessions that are stored; the waits
// for the disk use the steady clock, which a clock change does not move.
int64_t AuthBase::_Now() const {
    if (_options.NowMs)
        return _options.NowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The returned pointer shares ownership, so the client stays alive for the whole operation even if
// its holder lets go of it meanwhile. Null sends the caller to the stored record.
std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> AuthBase::_Client(const wchar_t* operation) const {
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client = _clientAccess.GetNetClient();
    // In processor mode there is no database client by design, and every step of a login asks:
    // a detail record, kept out of a default log (and console), that a raised level shows.
    constexpr int32_t kNoClientDetailLevel = 3;
    if (!client && _log)
        _log->LogRecord(std::wstring(operation) + L". DbClient not exists", kNoClientDetailLevel);
    return client;
}

AuthLocalValue::ConstPtr AuthBase::_Read() const {
    // Held over the read, so that no write begins between the look and the read.
    std::lock_guard<std::mutex> lock(_pendingMutex);
    // The snapshot may be null, when there was no record before the pending write; readers then
    // find none. A caller that holds _recordMutex never gets here, since _Write runs under that
    // lock and clears the flag before it leaves.
    if (_pending)
        return _beforePending;
    return ReadRecord(_storage);
}

void AuthBase::_Write(const AuthLocal& record, const wchar_t* operationName) {
    if (!_options.ConfirmStored) {
        WriteRecord(_storage, record, operationName);
        return;
    }
    // Whatever the key holds, also a value of another type, is what a refused write leaves.
    const std::shared_ptr<const Storage::ValueBase> before = _storage.GetAnyTypeValue(AuthLocalTypeId);
    {
        std::lock_guard<std::mutex> lock(_pendingMutex);
        // Raised before the new record is stored: in the other order a reader could be answered
        // from a change that is later taken back. The lock is let go again at once, so readers are
        // not held up by the disk.
        _pending = true;
        _beforePending = ReadRecord(_storage);
    }
    // Its destructor runs on the plain return and on both throws below. On a throw the earlier
    // value has been put back by then, so readers pass from the snapshot to the restored record
    // without seeing the refused one.
    struct PendingEnd {
        AuthBase& self;
        ~PendingEnd() {
            std::lock_guard<std::mutex> lock(self._pendingMutex);
            self._pending = false;
            self._beforePending.reset();
        }
    } pendingEnd{*this};
    WriteRecord(_storage, record, operationName);
    const Storage::SyncOutcome outcome = _WaitStored();
    if (outcome.state == Storage::SyncOutcome::State::Written)
        return;
    // The storage keeps retrying its queue (or finishes the late write), which now ends with the
    // record as it was: memory and disk come to hold the same, and a refused login has replaced
    // no session. A late change is taken back too, as its caller is not told it was made.
    _storage.SetAnyTypeValue(AuthLocalTypeId, before, SystemOperation(L"AuthLocal-Restore"));
    if (outcome.state == Storage::SyncOutcome::State::Failed) {
        _Log(std::wstring(operationName) + L" not stored, taken back: " + outcome.error);
        throw Web::Restinio::ServiceException(std::wstring(L"Storage not written"), 507, outcome.error);
    }
    // With the text _WaitStored makes for a 15000 ms wait, the detail ends "so it was taken back
    // (the storage gave no answer within 15000 ms)"; without a text the brackets are left out.
    const std::wstring detail = L"The disk did not confirm the change in time, so it was taken back" +
                                (outcome.error.empty() ? std::wstring() : L" (" + outcome.error + L")");
    _Log(std::wstring(operationName) + L" not confirmed in time, taken back" +
         (outcome.error.empty() ? std::wstring() : L": " + outcome.error));
    throw Web::Restinio::ServiceException(std::wstring(L"Storage not confirmed"), 503, detail)
        .SetRetryAfterSeconds(kStoreRetryAfterSeconds);
}

Storage::SyncOutcome AuthBase::_WaitStored() const {
    // Shared with the callback, which may come after the wait has given up.
    struct Answer {
        std::mutex mutex;
        std::condition_variable told;
        std::optional<Storage::SyncOutcome> outcome;
    };
    const auto answer = std::make_shared<Answer>();
    // Called without holding the answer's mutex, so ConfirmStored may also call back at once on
    // this thread: the outcome is then already there when the wait begins.
    _options.ConfirmStored([answer](const Storage::SyncOutcome& outcome) {
        std::lock_guard<std::mutex> lock(answer->mutex);
        // The first answer stands; a later call changes nothing.
        if (!answer->outcome)
            answer->outcome = outcome;
        answer->told.notify_all();
    });
    const auto start = std::chrono::steady_clock::now();
    // ConfirmWaitLimit runs from here, after ConfirmStored has returned, while the thread's
    // deadline is a fixed point. With a limit of 15000 ms and a deadline 4 seconds away, the wait
    // ends after 4 seconds.
    const auto until = std::min(start + _options.ConfirmWaitLimit, StoreDeadline::Current());
    std::unique_lock<std::mutex> lock(answer->mutex);
    // The condition is tested before the first sleep and once more at the end, so an answer that
    // is already there counts even when the deadline has passed.
    if (answer->told.wait_until(lock, until, [&] { return answer->outcome.has_value(); }))
        return *answer->outcome;
    // A deadline that lay in the past, say by 200 ms, makes until - start negative; the text then
    // says 0 ms.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max<std::chrono::steady_clock::duration>(until - start, std::chrono::steady_clock::duration::zero()));
    return Storage::SyncOutcome{Storage::SyncOutcome::State::Late,
                                L"the storage gave no answer within " + std::to_wstring(waited.count()) + L" ms"};
}

namespace auth_base_detail {
// One value per thread, so a deadline set for one request does not shorten the waits of another
// thread. The maximum leaves ConfirmWaitLimit as the smaller bound in _WaitStored.
thread_local std::chrono::steady_clock::time_point storeDeadline = std::chrono::steady_clock::time_point::max();
}

StoreDeadline::StoreDeadline(std::chrono::steady_clock::time_point deadline) : _previous(storeDeadline) {
    // The earlier value is kept in _previous and put back by the destructor, so scopes must end in
    // reverse order on the thread that made them, as local variables do. An inner scope may also
    // set a later time than the outer one.
    storeDeadline = deadline;
}

StoreDeadline::~StoreDeadline() { storeDeadline = _previous; }

std::chrono::steady_clock::time_point StoreDeadline::Current() { return storeDeadline; }

AuthUser AuthBase::Login(const std::wstring& login, const std::wstring& password) {
    // The client is asked before _recordMutex is taken, so a slow service does not hold up other
    // changes of the record.
    const auto client = _Client(L"Login");
    std::vector<AuthUser> delivered;
    if (client)
        delivered = client->SelectUsers();

    std::lock_guard<std::mutex> lock(_recordMutex);
    const AuthLocalValue::ConstPtr stored = _Read();
    const bool fromService = !delivered.empty();
    bool checked = false;
    AuthLocal record = stored ? static_cast<const AuthLocal&>(*stored) : AuthLocal();
    // The delivered list replaces the stored users as a whole, while rights and sessions stay.
    // This happens before the password check, so a wrong password refreshes the users too, and a
    // write that is not confirmed ends the login before any check. An empty delivery counts as no
    // service.
    if (fromService) {
        record.Users = delivered;
        _Write(record, L"AuthLocal-UpdateUsers");
    }

    const std::string given = text::UTF16_UTF8(password);
    // By reference, because a new hash is put into the record itself before that is written. Users
    // who share a login are tried in turn until a password fits.
    for (AuthUser& user : record.Users) {
        if (user.Disabled || user.Login != login)
            continue;
        checked = true;
        ErrInfo err(ERR_LOCATION);
        const MelvarDbServiceCommon::PasswordCheck check =
            MelvarDbServiceCommon::VerifyPassword(given, text::UTF16_UTF8(user.Password), _options.PasswordKey, err);
        if (!err.IsOk()) {
            // A missing password key fails every user of the service alike; the store's owner
            // says so once when it makes the store, not at each attempt.
            if (!check.KeyMissing)
                _Log(L"Login. Can`t check the password of user " + user.Login + L": " + err.GetErrorTextShort());
            err.Silent();
        }
        if (!check.Ok)
            continue;
        // A local user's legacy coded password becomes a salted hash at its first good login;
        // the service's users keep the service's form.
        if (check.NeedsRehash && !fromService && !HashedWithAtLeast(user.Password, _options.HashIterations)) {
            // A hash whose count already reaches HashIterations is not made again, even if the
            // check asks for it: with HashIterations at 1000, "pbkdf2-sha256$1000$..." stays as it
            // is.
            ErrInfo hashErr(ERR_LOCATION);
            const std::string hash = MelvarDbServiceCommon::HashPassword(given, hashErr, _options.HashIterations);
            if (hashErr.IsOk() && !hash.empty()) {
                user.Password = text::UTF8_UTF16(hash);
                // A failed hash keeps the old form and the login still succeeds, but a write that
                // is not confirmed raises from here and the login fails.
                _Write(record, L"AuthLocal-UpdateUsers");
            } else {
                _Log(L"Login. Can`t hash the password of user " + user.Login + L": " + hashErr.GetErrorTextShort());
                hashErr.Silent();
            }
        }
        return user;
    }
    // Disabled users do not set the flag either, so their names take the same path as unknown
    // ones.
    if (!checked)
        _CheckAgainstNoUser(given);
    return {};
}

void AuthBase::_CheckAgainstNoUser(const std::string& given) {
    std::call_once(_noUserHashMade, [this] {
        ErrInfo err(ERR_LOCATION);
        // Made with the iteration count of the local hashes, since that count sets how long a
        // check takes. call_once lets parallel logins wait for the one hash instead of each making
        // their own.
        _noUserHash = MelvarDbServiceCommon::HashPassword("no user of this name", err, _options.HashIterations);
        err.Silent();
    });
    if (_noUserHash.empty())
        return;
    ErrInfo err(ERR_LOCATION);
    // The result is dropped: Login returns an empty user whatever comes out.
    MelvarDbServiceCommon::VerifyPassword(given, _noUserHash, _options.PasswordKey, err);
    err.Silent();
}

JwtAccessToken AuthBase::CreateJwtToken(const AuthUser& user) {
    const auto client = _Client(L"CreateJwtToken");
    std::vector<AuthUserRight> rights;
    if (client)
        rights = client->GetUserRights(user.Id);
    {
        std::lock_guard<std::mutex> lock(_recordMutex);
        const AuthLocalValue::ConstPtr stored = _Read();
        // An empty answer of the service is not told apart from an absent service: both take the
        // rights from the record.
        if (rights.empty()) {
            if (stored) {
                if (auto it = stored->Rights.find(user.Id); it != stored->Rights.end())
                    rights = it->second;
            }
        } else if (stored) {
            // Rights are cached only in a record that exists; without one the token still carries
            // what the service delivered.
            AuthLocal record = *stored;
            record.Rights[user.Id] = rights;
            _Write(record, L"AuthLocal-UpdateUserRights");
        }
    }
    JwtAccessToken token(_options.SigningKey, _options.NowMs);
    token.UserId = user.Id;
    token.Name = user.Login;
    token.Rights = std::move(rights);
    // 1800000 ms are 30 minutes: at a time of 1000 the expiry is 1801000.
    token.Expiry = _Now() + kAccessTokenLifeMs;
    return token;
}

JwtSession AuthBase::CreateJwtSession(const AuthUser& user, const std::wstring& fingerprint) {
    JwtSession session;
    session.UserId = user.Id;
    Random::UUIDdata id;
    session.RefreshToken = Random::UUIDdata::MakeNewUuid(&id);
    session.Fingerprint = fingerprint;
    session.TimeCreated = _Now();
    // 864000000 ms are ten days, the life of a session the service accepts.
    session.TokenElapseTime = session.TimeCreated + kServiceSessionLifeMs;

    const auto client = _Client(L"CreateJwtSession");
    if (client && client->CreateJwtSession(session))
        return session;

    // Reached without a client or when it refuses the session. The life is counted anew from
    // TimeCreated, now 3600000 ms, one hour.
    session.TokenElapseTime = session.TimeCreated + kLocalSessionLifeMs;
    // The record keeps one session per user, so the user's id can serve as the session's.
    session.Id = user.Id;
    std::lock_guard<std::mutex> lock(_recordMutex);
    const AuthLocalValue::ConstPtr stored = _Read();
    if (!stored) {
        _Log(L"CreateJwtSession. Can`t find AuthLocal data");
        return {};
    }
    AuthLocal record = *stored;
    // Replaces the user's earlier local session, whose refresh token FindJwtSession then no longer
    // finds in the record.
    record.Sessions[user.Id] = session;
    _Write(record, L"AuthLocal-UpdateJwtSession");
    return session;
}

JwtSession AuthBase::FindJwtSession(const std::wstring& refreshId) {
    const auto client = _Client(L"FindJwtSession");
    if (client) {
        // An empty session from the service means not found there. The record is searched next, as
        // sessions the service refused live only in it.
        JwtSession found = client->FindJwtSession(refreshId);
        if (!found.IsEmpty())
            return found;
    }
    // Readers leave the changes' lock alone: a session check never waits for a write's disk.
    if (const AuthLocalValue::ConstPtr stored = _Read())
        for (const auto& [userId, session] : stored->Sessions)
            if (session.RefreshToken == refreshId)
                return session;
    return {};
}

std::vector<JwtSession> AuthBase::GetJwtSessionsByUserId(uint32_t userId) {
    const auto client = _Client(L"GetJwtSessionsByUserId");
    if (client) {
        std::vector<JwtSession> sessions = client->GetJwtSessionsByUserId(userId);
        if (!sessions.empty())
            return sessions;
    }
    // The pointer keeps this record alive while it is read, even if a write replaces it in the
    // storage. At most one local session can come back, as the map holds one per user.
    if (const AuthLocalValue::ConstPtr stored = _Read())
        if (auto it = stored->Sessions.find(userId); it != stored->Sessions.end())
            return {it->second};
    return {};
}

bool AuthBase::DeleteJwtSession(const std::wstring& refreshId) {
    const auto client = _Client(L"DeleteJwtSession");
    if (client && client->DeleteJwtSession(refreshId))
        return true;
    std::lock_guard<std::mutex> lock(_recordMutex);
    const AuthLocalValue::ConstPtr stored = _Read();
    if (!stored)
        return false;
    for (const auto& [userId, session] : stored->Sessions) {
        if (session.RefreshToken != refreshId)
            continue;
        AuthLocal record = *stored;
        // userId refers into *stored and not into the copy, so the erase leaves it valid.
        record.Sessions.erase(userId);
        _Write(record, L"AuthLocal-DeleteJwtSession");
        return true;
    }
    return false;
}

AuthUser AuthBase::FindUserById(uint32_t userId) {
    const auto client = _Client(L"FindUserById");
    // Disabled users are returned as well, unlike in Login.
    if (client)
        for (const AuthUser& user : client->SelectUsers())
            if (user.Id == userId)
                return user;
    if (const AuthLocalValue::ConstPtr stored = _Read())
        for (const AuthUser& user : stored->Users)
            if (user.Id == userId)
                return user;
    return {};
}

void CreateDefaultAuth(Storage::IKeyStorage& storage, const std::wstring& login, const std::wstring& password,
                       uint32_t hashIterations) {
    // Any existing record is left as it is, even one without users. The look and the write are
    // separate steps without the lock or the confirmation AuthBase uses, so this belongs before
    // other writers of the record start.
    if (ReadRecord(storage))
        return;
    ErrInfo err(ERR_LOCATION);
    const std::string hash = MelvarDbServiceCommon::HashPassword(text::UTF16_UTF8(password), err, hashIterations);
    if (!err.IsOk() || hash.empty()) {
        // No user is better than one whose password is stored readable.
        err.StrError(L"CreateDefaultAuth: can`t hash the password of the default user " + login);
        return;  // the error reports itself to the log
    }
    AuthLocal record;
    AuthUser user;
    user.Id = 1;
    user.Login = login;
    user.FullName = login;
    user.Password = text::UTF8_UTF16(hash);
    user.Stamp = 1;
    record.Users.push_back(user);
    AuthUserRight right;
    right.Id = 1;
    right.UserId = 1;
    right.GroupId = 1;
    right.RightId = MelvarDbServiceCommon::RightsType::admin_mode;
    right.Permission = true;
    // The key must equal user.Id, because GetToJson finds the rights to write by the id of their
    // user.
    record.Rights[1] = {right};
    WriteRecord(storage, record, L"AuthLocal-CreateDefaultUser");
}

}  // namespace Core
