/*
 * Moves the secrets between their JSON record and members, and turns the signing key from hex text
 * into bytes and back. MakeSigningKey stores new random bytes as text, which SigningKey later
 * decodes; both directions must agree on two digits per byte.
 */
#include "ServiceSecrets.h"

#include <cctype>
#include <vector>

#include "Auth/SigningKeyFile.h"
#include "PlayerRecordJson.h"
#include "text/int_conv.h"

namespace VexoPlayer {

void ServiceSecrets::GetToJson(JSON::Value& json) const {
    json[L"InitialAdminPassword"] = InitialAdminPassword;
    json[L"RestTestAccessToken"] = RestTestAccessToken;
    json[L"RestTlsKeyPassphrase"] = RestTlsKeyPassphrase;
    json[L"RestSigningKey"] = RestSigningKey;
}

// The names must match those GetToJson writes: a renamed one counts as missing, and the old value
// silently stays.
bool ServiceSecrets::SetFromJson(const JSON::Value& json) {
    record_json::ReadKeep(json, L"InitialAdminPassword", InitialAdminPassword);
    record_json::ReadKeep(json, L"RestTestAccessToken", RestTestAccessToken);
    record_json::ReadKeep(json, L"RestTlsKeyPassphrase", RestTlsKeyPassphrase);
    record_json::ReadKeep(json, L"RestSigningKey", RestSigningKey);
    return true;
}

MelvarDbServiceCommon::JwtSigningKey ServiceSecrets::SigningKey() const {
    const std::wstring& text = RestSigningKey;
    if (text.size() % 2 != 0 || text.size() < 2 * MelvarDbServiceCommon::kSigningKeyMinBytes)
        return nullptr;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        // The range test comes first because isxdigit is defined only for unsigned char values and
        // EOF.
        if (text[i] > 0x7f || text[i + 1] > 0x7f || !std::isxdigit(static_cast<int>(text[i])) ||
            !std::isxdigit(static_cast<int>(text[i + 1])))
            return nullptr;
        const wchar_t pair[3] = {text[i], text[i + 1], L'\0'};
        bytes.push_back(cmn::hex2byte(pair));
    }
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

ErrInfo ServiceSecrets::MakeSigningKey() {
    std::vector<uint8_t> bytes;
    ErrInfo made = MelvarDbServiceCommon::MakeRandomSigningKey(bytes);
    // On failure the previous RestSigningKey stays untouched.
    if (!made.IsOk())
        return made;
    // 32 bytes give 64 digits plus one closing element, 65 in all; pop_back then leaves 64.
    std::wstring text(2 * bytes.size() + 1, L'\0');
    cmn::bytes2hex(bytes.data(), static_cast<uint32_t>(bytes.size()), text.data(), static_cast<uint32_t>(text.size()));
    text.pop_back();
    RestSigningKey = std::move(text);
    return made;
}

}  // namespace VexoPlayer
