#pragma once

// Small OpenSSL helpers.

#include <string>

class ErrInfo;

namespace openssl {

// Makes sure OpenSSL's random generator is seeded, from the operating system only.
ErrInfo SeedPRNG();
// The text of an OpenSSL error code.
std::wstring GetOpenSSLErrorStr(unsigned long code);
// The texts of this thread's OpenSSL error queue, joined with "; ", and the queue emptied.
std::wstring TakeOpenSSLErrors();

}  // namespace openssl
