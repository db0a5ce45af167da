/*
 * Builds and checks signed login tokens made of three dot-separated pieces. ToString asks the
 * virtual PayloadToJson for the claims, encodes header and claims with the caller's encoder, and
 * signs the encoded text. FromString goes the other way: it checks the signature over the encoded
 * text first, decodes and checks header and expiry next, and lets the virtual PayloadFromJson take
 * the claims last. The derived classes supply just those two payload methods, and the signing key
 * and the clock stay private to the base.
 */
#include "Auth/JwtToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "JsonMsg/DbJsonRead.h"
#include "fs/path_helpers.h"
#include "json/json_exception.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace MelvarDbServiceCommon {

namespace {

constexpr wchar_t kJwtAlgorithm[] = L"HS256";

int64_t JwtSystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::wstring JwtHeaderText() {
    JSON::Value header;
    header[L"alg"] = kJwtAlgorithm;
    header[L"typ"] = L"JWT";
    return header.GetString();
}

}  // namespace

// An empty `nowMs` is replaced here once, so FromString can call _nowMs without testing it.
JwtToken::JwtToken(JwtSigningKey key, std::function<int64_t()> nowMs)
    : _key(std::move(key)), _nowMs(nowMs ? std::move(nowMs) : std::function<int64_t()>(&JwtSystemNowMs)) {}

void JwtToken::PayloadToJson(JSON::Value&) const {}

// The base takes no claims, so FromString on a plain JwtToken returns false even when the
// signature matches.
bool JwtToken::PayloadFromJson(const JSON::Value&) {
    return false;
}

std::wstring JwtToken::GenerateSignature(const std::wstring& signingInput) const {
    if (!_key || _key->empty())
        return {};
    const std::string bytes = text::UTF16_UTF8(signingInput);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (HMAC(EVP_sha256(), _key->data(), static_cast<int>(_key->size()),
             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac, &macLength) == nullptr)
        return {};
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring out;
    // HMAC-SHA256 gives 32 bytes, hence 64 digits. The high half of a byte goes first: 0xa7
    // becomes "a7".
    out.reserve(2 * macLength);
    for (unsigned int i = 0; i < macLength; ++i) {
        out += kDigits[mac[i] >> 4];
        out += kDigits[mac[i] & 0x0f];
    }
    return out;
}

std::wstring JwtToken::ToString(const JwtCoder& encoder) const {
    if (!encoder || !_key || _key->empty())
        return {};
    JSON::Value claims;
    claims.SetTypeObject();
    PayloadToJson(claims);
    // The signature covers the encoded pieces and the dot, not the JSON, so the check needs no
    // byte-exact rebuilding of the JSON text.
    const std::wstring signingInput = encoder(JwtHeaderText()) + L"." + encoder(claims.GetString());
    return signingInput + L"." + GenerateSignature(signingInput);
}

bool JwtToken::FromString(const std::wstring& text, const JwtCoder& decoder) {
    if (!decoder || !_key || _key->empty())
        return false;
    const std::vector<std::wstring> pieces = fs::SplitPath(text, L'.');
    if (pieces.size() < 3)
        return false;
    const std::wstring expected = GenerateSignature(pieces[0] + L"." + pieces[1]);
    // The lengths are compared first so that CRYPTO_memcmp stays inside both buffers. It counts
    // bytes, hence the factor sizeof(wchar_t), and its time does not tell where the texts differ.
    if (expected.empty() || pieces[2].size() != expected.size() ||
        CRYPTO_memcmp(pieces[2].data(), expected.data(), expected.size() * sizeof(wchar_t)) != 0)
        return false;
    try {
        JSON::Value header;
        if (!JSON::Value::Parse(decoder(pieces[0]), header) || header.Type() != JSON::ObjectType_Object ||
            dbjson::ReadOr<std::wstring>(header, L"alg", L"") != kJwtAlgorithm)
            return false;
        JSON::Value claims;
        if (!JSON::Value::Parse(decoder(pieces[1]), claims) || claims.Type() != JSON::ObjectType_Object)
            return false;
        const JSON::Value* exp = claims.Find(L"exp");
        // A token is dead at the very millisecond it names: "exp" 5000 is refused when now is 5000
        // and accepted at 4999.
        if (exp == nullptr || dbjson::ReadOr<int64_t>(claims, L"exp", 0) <= _nowMs())
            return false;
    } catch (const JSON::Exception&) {
        return false;
    }
    // Reached only after the checks above have passed. This part is outside the try block, so an
    // exception from PayloadFromJson goes to the caller.
    JSON::Value claims;
    JSON::Value::Parse(decoder(pieces[1]), claims);
    return PayloadFromJson(claims);
}

void JwtAccessToken::PayloadToJson(JSON::Value& claims) const {
    claims[L"user_id"] = UserId;
    claims[L"name"] = Name;
    claims[L"exp"] = Expiry;
    if (!SessionId.empty())
        claims[L"sid"] = SessionId;
    JSON::Value& rights = claims[L"rights"];
    rights.SetTypeArray();
    size_t n = 0;
    // Only granted rights of these two kinds are written. `n` advances just for those, so the
    // array has no gaps: with the second of three rights not granted, the others land at 0 and 1.
    for (const AuthUserRight& right : Rights)
        if (right.Permission &&
            (right.RightId == RightsType::user_mode || right.RightId == RightsType::admin_mode))
            rights[n++] = RightsTypeEnumToName(right.RightId);
}

bool JwtAccessToken::PayloadFromJson(const JSON::Value& claims) {
    Rights.clear();
    // Must be read before the rights, because each right below copies UserId.
    UserId = dbjson::ReadOr<uint32_t>(claims, L"user_id", 0);
    Name = dbjson::ReadOr<std::wstring>(claims, L"name", L"");
    Expiry = dbjson::ReadOr<int64_t>(claims, L"exp", 0);
    SessionId = dbjson::ReadOr<std::wstring>(claims, L"sid", L"");
    if (const JSON::Value* rights = claims.Find(L"rights")) {
        const size_t count = rights->ArraySize();
        for (size_t i = 0; i < count; ++i) {
            const std::wstring& name = (*rights)[i];
            AuthUserRight right;
            right.UserId = UserId;
            right.RightId = RightsTypeToEnum(name);
            // The token lists only granted rights, so being listed is the grant.
            right.Permission = true;
            Rights.push_back(right);
        }
    }
    return true;
}

void JwtRefreshToken::PayloadToJson(JSON::Value& claims) const {
    claims[L"guid"] = Guid;
    claims[L"exp"] = Expiry;
}

bool JwtRefreshToken::PayloadFromJson(const JSON::Value& claims) {
    Guid = dbjson::ReadOr<std::wstring>(claims, L"guid", L"");
    Expiry = dbjson::ReadOr<int64_t>(claims, L"exp", 0);
    return true;
}

}  // namespace MelvarDbServiceCommon
