#pragma once

// The authentication store behind the REST login: users by login and password, access tokens
// with the user's rights, and refresh sessions. Each operation asks the database service first
// and falls back on the stored record "AuthLocal", which also caches what the service delivered
// (its users at each login, a user's rights at each token). Sessions the service does not take
// are kept in the record, one per user, for an hour.
//
// Local passwords are stored as salted PBKDF2 hashes; the service's coded form is checked with
// the installation's password key. Neither is ever logged. One lock serialises every
// read-change-write of the record, so parallel logins lose nothing.
//
// A change of the record counts once the disk has it: a write the storage does not confirm is
// taken back, so that the record in memory stays what the disk will hold (a refused login leaves
// the user's other sessions as they were), and the operation raises
// Web::Restinio::ServiceException: "Storage not written" (507) with the storage's error as the
// detail when the storage failed, "Storage not confirmed" (503, with a Retry-After) when its
// confirmation did not come in time. A change waits for that on the caller's thread, under the
// record's lock (the REST router runs them on a worker of its own, never on an I/O thread);
// readers take no such lock and are answered from the record as it was before a pending write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Auth/AuthRecords.h"
#include "Auth/JwtToken.h"
#include "Auth/PasswordHash.h"
#include "errors/ErrInfo.h"
#include "storage/IKeyStorageFiler.h"
#include "storage/StorageValue.h"

class IDebugLog;

namespace Storage {
class IKeyStorage;
}
namespace MelvarDbServiceCommon {
class IDoubleServerDbClient;
}

namespace Core {

class INetworkClientAccess;

extern const wchar_t* const AuthLocalTypeId;  // "AuthLocal", also the record's key

// The stored record.
struct AuthLocal {
    std::vector<MelvarDbServiceCommon::AuthUser> Users;
    std::map<uint32_t, std::vector<MelvarDbServiceCommon::AuthUserRight>> Rights;
    std::map<uint32_t, MelvarDbServiceCommon::JwtSession> Sessions;

    // Rights and sessions are written through their user only.
    void GetToJson(JSON::Value& json) const;
    // Elements that are not objects are skipped; a user whose "Session" is no object is left out.
    // Always true.
    bool SetFromJson(const JSON::Value& json);
};

using AuthLocalValue = Storage::Value<AuthLocal, &AuthLocalTypeId, true>;

class IAuthBase {
public:
    virtual ~IAuthBase() = default;
    // The matching user, or an empty one.
    virtual MelvarDbServiceCommon::AuthUser Login(const std::wstring& login, const std::wstring& password) = 0;
    virtual MelvarDbServiceCommon::JwtAccessToken CreateJwtToken(const MelvarDbServiceCommon::AuthUser& user) = 0;
    // An empty session when none could be made.
    virtual MelvarDbServiceCommon::JwtSession CreateJwtSession(const MelvarDbServiceCommon::AuthUser& user,
                                                               const std::wstring& fingerprint) = 0;
    virtual MelvarDbServiceCommon::JwtSession FindJwtSession(const std::wstring& refreshId) = 0;
    virtual std::vector<MelvarDbServiceCommon::JwtSession> GetJwtSessionsByUserId(uint32_t userId) = 0;
    virtual bool DeleteJwtSession(const std::wstring& refreshId) = 0;
    // The service's user of that id first, then the record's; empty when neither has one.
    virtual MelvarDbServiceCommon::AuthUser FindUserById(uint32_t userId) = 0;
    // Whether each change returns only once the disk has it (or raises): its answer then needs
    // no further wait for the disk.
    virtual bool ConfirmsItsWrites() const { return false; }
};

// Ends the store's waits for the disk that the constructing thread makes while it lives at that
// time point (a confirmation not come by then counts as late), so that the caller can answer
// within a time of its own. Scopes nest; the innermost holds.
class StoreDeadline {
public:
    explicit StoreDeadline(std::chrono::steady_clock::time_point deadline);
    ~StoreDeadline();
    StoreDeadline(const StoreDeadline&) = delete;
    StoreDeadline& operator=(const StoreDeadline&) = delete;
    // The deadline of the calling thread; the time point's maximum when none is set.
    static std::chrono::steady_clock::time_point Current();

private:
    std::chrono::steady_clock::time_point _previous;
};

class AuthBase : public IAuthBase {
public:
    struct Options {
        // Checks the service's coded passwords. Unset: only users whose stored form is a salted
        // hash can log in, and a login of the service's form logs nothing (the owner tells once).
        MelvarDbServiceCommon::PasswordCodeKey PasswordKey;
        // Signs the access tokens.
        MelvarDbServiceCommon::JwtSigningKey SigningKey;
        // Milliseconds since 1970 UTC; empty: the system clock.
        std::function<int64_t()> NowMs;
        // Of the hashes written when a legacy local password is replaced.
        uint32_t HashIterations = MelvarDbServiceCommon::kPasswordHashIterations;
        // Tells the function it is given, once and within its own bound, whether the changes
        // written so far are on disk: written, failed (the storage's error) or late (still on
        // their way when the bound passed). Empty: a change counts as stored once it is made (a
        // storage without a disk).
        std::function<void(Storage::SyncCallback)> ConfirmStored;
        // The store's own bound on that answer (or the caller's StoreDeadline when sooner): a
        // change whose answer has not come by then counts as late.
        std::chrono::milliseconds ConfirmWaitLimit{15000};
    };

    // The seconds a client told "Storage not confirmed" is asked to wait before it tries again.
    static constexpr int kStoreRetryAfterSeconds = 5;

    static constexpr int64_t kAccessTokenLifeMs = 1800000;
    static constexpr int64_t kServiceSessionLifeMs = 864000000;
    static constexpr int64_t kLocalSessionLifeMs = 3600000;

    AuthBase(INetworkClientAccess& clientAccess, Storage::IKeyStorage& storage, Options options);

    MelvarDbServiceCommon::AuthUser Login(const std::wstring& login, const std::wstring& password) override;
    MelvarDbServiceCommon::JwtAccessToken CreateJwtToken(const MelvarDbServiceCommon::AuthUser& user) override;
    MelvarDbServiceCommon::JwtSession CreateJwtSession(const MelvarDbServiceCommon::AuthUser& user,
                                                       const std::wstring& fingerprint) override;
    MelvarDbServiceCommon::JwtSession FindJwtSession(const std::wstring& refreshId) override;
    std::vector<MelvarDbServiceCommon::JwtSession> GetJwtSessionsByUserId(uint32_t userId) override;
    bool DeleteJwtSession(const std::wstring& refreshId) override;
    MelvarDbServiceCommon::AuthUser FindUserById(uint32_t userId) override;
    bool ConfirmsItsWrites() const override { return static_cast<bool>(_options.ConfirmStored); }

private:
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> _Client(const wchar_t* operation) const;
    AuthLocalValue::ConstPtr _Read() const;
    // Writes the record and waits for the disk; when the disk does not take it in time, puts
    // back what the key held before and raises 507 or 503. Under _recordMutex.
    void _Write(const AuthLocal& record, const wchar_t* operationName);
    // What ConfirmStored tells, or late when it tells nothing within ConfirmWaitLimit or by the
    // thread's StoreDeadline.
    Storage::SyncOutcome _WaitStored() const;
    int64_t _Now() const;
    void _Log(const std::wstring& text) const;
    // Spends on a login without a user to check the time a password check takes, so that the
    // answer's time does not tell which names exist.
    void _CheckAgainstNoUser(const std::string& given);

    INetworkClientAccess& _clientAccess;
    Storage::IKeyStorage& _storage;
    Options _options;
    std::shared_ptr<IDebugLog> _log;
    std::mutex _recordMutex;
    // Set while a write waits for its confirmation: readers take the record as it was.
    mutable std::mutex _pendingMutex;
    bool _pending = false;
    AuthLocalValue::ConstPtr _beforePending;
    std::once_flag _noUserHashMade;
    std::string _noUserHash;  // a hash of a fixed text under a salt of its own, made once
};

// Writes the record with one administrator (id 1, right admin_mode) when the storage holds no
// record "AuthLocal"; the password is stored as a salted hash. The login, never the password,
// may be logged.
void CreateDefaultAuth(Storage::IKeyStorage& storage, const std::wstring& login, const std::wstring& password,
                       uint32_t hashIterations = MelvarDbServiceCommon::kPasswordHashIterations);

}  // namespace Core
