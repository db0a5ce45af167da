#include "ssl/my_openssl.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "errors/ErrInfo.h"
#include "text/text_conv.h"

namespace openssl {

namespace myopenssl_detail {

constexpr const char* kSourceFile = "subm_common/src/ssl/my_openssl";

}  // namespace myopenssl_detail

// No home-made entropy: OpenSSL seeds itself from the operating system, and a generator that
// stays unseeded is an error rather than something to paper over with time values.
ErrInfo SeedPRNG() {
    ErrInfo ei("SeedPRNG", myopenssl_detail::kSourceFile, __LINE__);
    if (RAND_status() == 1)
        return ei;
    if (RAND_poll() == 1 && RAND_status() == 1)
        return ei;
    return ei.StrError("OpenSSL random generator could not be seeded from the operating system");
}

std::wstring GetOpenSSLErrorStr(unsigned long code) {
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof(buffer));
    return text::UTF8_UTF16(buffer);
}

std::wstring TakeOpenSSLErrors() {
    std::wstring out;
    while (const unsigned long code = ERR_get_error()) {
        if (!out.empty())
            out += L"; ";
        out += GetOpenSSLErrorStr(code);
    }
    return out;
}

}  // namespace openssl
