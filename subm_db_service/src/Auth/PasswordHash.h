#pragma once

// Local users' passwords: stored as salted PBKDF2-HMAC-SHA256 with the iteration count beside
// the hash ("pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"), so the count can grow. A
// stored form of 60 hex digits (a user from the database service, or a legacy local record)
// is checked by decoding it with the installation's password key. Passwords are never logged.

#include <cstdint>
#include <string>

#include "Auth/Scrambler.h"
#include "errors/ErrInfo.h"

namespace MelvarDbServiceCommon {

constexpr uint32_t kPasswordHashIterations = 600000;

// A fresh salted hash of the password (16 random bytes of salt); empty with an error in `err`
// when the system's random source or the hash fails.
std::string HashPassword(const std::string& password, ErrInfo& err, uint32_t iterations = kPasswordHashIterations);

struct PasswordCheck {
    bool Ok = false;
    // The stored form should be replaced by HashPassword of the given password: a legacy
    // form, or fewer iterations than today's.
    bool NeedsRehash = false;
    // A stored form of the database service that could not be checked for want of the
    // installation's password key (the error says so too).
    bool KeyMissing = false;
};

// Compares in constant time. `err` says why a stored form could not be checked (unknown form,
// no password key for a 60-digit form); a wrong password is Ok false without an error.
PasswordCheck VerifyPassword(const std::string& given, const std::string& stored, const PasswordCodeKey& key,
                             ErrInfo& err);

}  // namespace MelvarDbServiceCommon
