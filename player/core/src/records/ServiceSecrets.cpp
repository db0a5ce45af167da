/*
 * Moves six text settings between memory and JSON, and turns three of them from hexadecimal text
 * into key bytes when asked. The texts are the only state: SigningKey and PasswordKey decode them
 * anew on each call, and MakeSigningKey writes its fresh key back as text, so later calls of
 * SigningKey and GetToJson see it. Loading checks no hexadecimal text; a malformed one shows only
 * when its key is asked for.
 */
#include "records/ServiceSecrets.h"

#include <cctype>
#include <vector>

#include "Auth/SigningKeyFile.h"
#include "records/PlayerRecordJson.h"
#include "text/int_conv.h"

namespace VexoPlayer {

namespace {

constexpr size_t kDbPasswordKeyBytes = 32;

// The bytes of an even-length hexadecimal text (either case); false for anything else.
bool SecretHexBytes(const std::wstring& text, std::vector<uint8_t>& bytes) {
    // After a false return this may still hold the pairs decoded before the bad one, so callers
    // use it only on true. Empty text is even-length and gives true with no bytes, hence the
    // callers' own length checks.
    bytes.clear();
    if (text.size() % 2 != 0)
        return false;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        // std::isxdigit is defined only for unsigned char values and EOF, so characters above 0x7f
        // are turned away before it is called.
        if (text[i] > 0x7f || text[i + 1] > 0x7f || !std::isxdigit(static_cast<int>(text[i])) ||
            !std::isxdigit(static_cast<int>(text[i + 1])))
            return false;
        const wchar_t pair[3] = {text[i], text[i + 1], L'\0'};
        bytes.push_back(cmn::hex2byte(pair));
    }
    return true;
}

}  // namespace

void ServiceSecrets::GetToJson(JSON::Value& json) const {
    json[L"InitialAdminPassword"] = InitialAdminPassword;
    json[L"RestTestAccessToken"] = RestTestAccessToken;
    json[L"RestTlsKeyPassphrase"] = RestTlsKeyPassphrase;
    json[L"RestSigningKey"] = RestSigningKey;
    json[L"DbServicePasswordKey"] = DbServicePasswordKey;
    json[L"DbServicePasswordMask"] = DbServicePasswordMask;
}

bool ServiceSecrets::SetFromJson(const JSON::Value& json) {
    record_json::ReadKeep(json, L"InitialAdminPassword", InitialAdminPassword);
    record_json::ReadKeep(json, L"RestTestAccessToken", RestTestAccessToken);
    record_json::ReadKeep(json, L"RestTlsKeyPassphrase", RestTlsKeyPassphrase);
    record_json::ReadKeep(json, L"RestSigningKey", RestSigningKey);
    record_json::ReadKeep(json, L"DbServicePasswordKey", DbServicePasswordKey);
    record_json::ReadKeep(json, L"DbServicePasswordMask", DbServicePasswordMask);
    return true;
}

MelvarDbServiceCommon::JwtSigningKey ServiceSecrets::SigningKey() const {
    std::vector<uint8_t> bytes;
    // The minimum is in bytes and the text has two digits for each, so 32 bytes need 64
    // characters.
    if (RestSigningKey.size() < 2 * MelvarDbServiceCommon::kSigningKeyMinBytes ||
        !SecretHexBytes(RestSigningKey, bytes))
        return nullptr;
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

ErrInfo ServiceSecrets::MakeSigningKey() {
    std::vector<uint8_t> bytes;
    ErrInfo made = MelvarDbServiceCommon::MakeRandomSigningKey(bytes);
    if (!made.IsOk())
        return made;
    // One character more than the digits leaves room for a terminating zero, which pop_back drops
    // again: 32 bytes take 65 characters here and 64 in the setting.
    std::wstring text(2 * bytes.size() + 1, L'\0');
    cmn::bytes2hex(bytes.data(), static_cast<uint32_t>(bytes.size()), text.data(), static_cast<uint32_t>(text.size()));
    text.pop_back();
    RestSigningKey = std::move(text);
    return made;
}

MelvarDbServiceCommon::PasswordCodeKey ServiceSecrets::PasswordKey(std::wstring* problem) const {
    MelvarDbServiceCommon::PasswordCodeKey key;
    // Returns a new unset key instead of `key`, which may already hold decoded bytes when the mask
    // is refused.
    const auto refuse = [&](const wchar_t* why) {
        if (problem != nullptr)
            *problem = why;
        return MelvarDbServiceCommon::PasswordCodeKey();
    };
    // Only both texts empty counts as not set; when just one is empty, its length check below
    // names it.
    if (DbServicePasswordKey.empty() && DbServicePasswordMask.empty())
        return refuse(L"\"DbServicePasswordKey\" and \"DbServicePasswordMask\" are not set");
    if (DbServicePasswordKey.size() != 2 * kDbPasswordKeyBytes || !SecretHexBytes(DbServicePasswordKey, key.Key))
        return refuse(L"\"DbServicePasswordKey\" is not 64 hexadecimal digits");
    std::vector<uint8_t> mask;
    if (DbServicePasswordMask.size() != 2 || !SecretHexBytes(DbServicePasswordMask, mask))
        return refuse(L"\"DbServicePasswordMask\" is not 2 hexadecimal digits");
    key.Mask = mask[0];
    key.IsSet = true;
    // Clears a reason left from an earlier call, which would otherwise read as a refusal of this
    // key.
    if (problem != nullptr)
        problem->clear();
    return key;
}

}  // namespace VexoPlayer
