/*
 * Hashes local users' passwords and checks a given password against a stored text. HashPassword
 * draws a salt, runs PBKDF2 and joins scheme, iteration count, salt and hash with "$".
 * VerifyPassword recognises that form by its four parts and scheme name and repeats the derivation
 * with the stored salt and count. A text of 60 characters goes through DecodePwd and is compared
 * as a password instead. NeedsRehash tells the caller when a matching password deserves a new
 * stored form.
 */
#include "Auth/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "fs/path_helpers.h"

namespace MelvarDbServiceCommon {

namespace {

constexpr char kPwdHashScheme[] = "pbkdf2-sha256";
constexpr size_t kPwdSaltBytes = 16;
constexpr size_t kPwdHashBytes = 32;
// A stored count above this is refused: checking it would take minutes.
constexpr unsigned long kPwdMaxIterations = 100000000;

std::string PwdHex(const unsigned char* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0f];
    }
    return out;
}

bool PwdUnhex(const std::string& text, std::vector<unsigned char>& out) {
    // Two digits make one byte, so an odd count cannot be a byte string.
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        // Tested before converting because strtol takes more than digits: it would read "+f" as 15
        // and "0x" as 0.
        if (!IsHex(static_cast<unsigned char>(text[i])) || !IsHex(static_cast<unsigned char>(text[i + 1])))
            return false;
        out.push_back(static_cast<unsigned char>(CodeStringToLong(text.substr(i, 2))));
    }
    return true;
}

bool PwdDerive(const std::string& password, const std::vector<unsigned char>& salt, unsigned long iterations,
               unsigned char* out, size_t outSize) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(outSize), out) == 1;
}

// Equal length and content, in time that depends only on the lengths' digests.
bool PwdEqualConstTime(const std::string& a, const std::string& b) {
    // Digests have the same size whatever the texts' lengths, so CRYPTO_memcmp can compare
    // passwords of different lengths without an early exit.
    unsigned char da[EVP_MAX_MD_SIZE];
    unsigned char db[EVP_MAX_MD_SIZE];
    unsigned int la = 0;
    unsigned int lb = 0;
    if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1)
        return false;
    return la == lb && CRYPTO_memcmp(da, db, la) == 0;
}

}  // namespace

std::string HashPassword(const std::string& password, ErrInfo& err, uint32_t iterations) {
    std::vector<unsigned char> salt(kPwdSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        err.StrError(L"HashPassword: the system's random source failed");
        return {};
    }
    unsigned char hash[kPwdHashBytes];
    if (iterations == 0 || !PwdDerive(password, salt, iterations, hash, sizeof hash)) {
        err.StrError(L"HashPassword: PBKDF2 failed");
        return {};
    }
    // With 600000 iterations the text has 13 + 1 + 6 + 1 + 32 + 1 + 64 = 118 characters, so it
    // cannot be mistaken for the 60-character form.
    return std::string(kPwdHashScheme) + "$" + std::to_string(iterations) + "$" + PwdHex(salt.data(), salt.size()) +
           "$" + PwdHex(hash, sizeof hash);
}

PasswordCheck VerifyPassword(const std::string& given, const std::string& stored, const PasswordCodeKey& key,
                             ErrInfo& err) {
    PasswordCheck result;
    const std::vector<std::string> parts = fs::SplitPath(stored, '$');
    if (parts.size() == 4 && parts[0] == kPwdHashScheme) {
        char* end = nullptr;
        const unsigned long iterations = std::strtoul(parts[1].c_str(), &end, 10);
        std::vector<unsigned char> salt;
        std::vector<unsigned char> hash;
        // `end` must stand at the terminator, which refuses "600000x". A count too big for strtoul
        // comes back as ULONG_MAX and fails the upper limit, which also keeps the cast to int in
        // PwdDerive in range. The hash length must be exact because the comparison below reads
        // kPwdHashBytes from it.
        if (parts[1].empty() || *end != '\0' || iterations == 0 || iterations > kPwdMaxIterations ||
            !PwdUnhex(parts[2], salt) || salt.empty() || !PwdUnhex(parts[3], hash) || hash.size() != kPwdHashBytes) {
            err.StrError(L"VerifyPassword: the stored password hash is malformed");
            return result;
        }
        unsigned char derived[kPwdHashBytes];
        if (!PwdDerive(given, salt, iterations, derived, sizeof derived)) {
            err.StrError(L"VerifyPassword: PBKDF2 failed");
            return result;
        }
        result.Ok = CRYPTO_memcmp(derived, hash.data(), kPwdHashBytes) == 0;
        // Only a matching password may be hashed anew. A match at 100000 iterations asks for it,
        // one at 600000 does not.
        result.NeedsRehash = result.Ok && iterations < kPasswordHashIterations;
        return result;
    }
    if (stored.size() == 60) {
        if (!key.IsSet || key.Key.empty()) {
            result.KeyMissing = true;
            err.StrError(
                L"VerifyPassword: the password key and mask byte are not configured, so a stored password "
                L"of the database service's form cannot be checked");
            return result;
        }
        const std::string decoded = DecodePwd(stored, key);
        // DecodePwd returns an empty text for anything it cannot read, so without the empty test
        // an empty given password would match such a record.
        result.Ok = !decoded.empty() && PwdEqualConstTime(decoded, given);
        result.NeedsRehash = result.Ok;
        return result;
    }
    err.StrError(L"VerifyPassword: the stored password has an unknown form");
    return result;
}

}  // namespace MelvarDbServiceCommon
