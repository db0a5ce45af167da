#pragma once

// Tokens made by a test: an encoder of its own (OpenSSL's Base64), so the router's decoding is
// checked against another implementation, and a granted right of a user.

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "Auth/AuthRecords.h"
#include "text/text_conv.h"

namespace jwt_test_util {

inline std::wstring Base64(const std::wstring& text) {
    const std::string in = text::UTF16_UTF8(text);
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return text::UTF8_UTF16(out);
}

inline MelvarDbServiceCommon::AuthUserRight Right(uint32_t user, MelvarDbServiceCommon::RightsType type) {
    MelvarDbServiceCommon::AuthUserRight right;
    right.UserId = user;
    right.RightId = type;
    right.Permission = true;
    return right;
}

}  // namespace jwt_test_util
