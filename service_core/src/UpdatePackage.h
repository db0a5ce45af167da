#pragma once

// Signed update packages. A package is a tar of exactly two plain members: the xz archive A and
// "A.sig", a SHA-256 signature over A (ECDSA or RSA, as `openssl dgst -sha256 -sign` makes it).
// Only a package whose signature verifies against the installed public key is unpacked and run.

#include <string>

#include "errors/ErrInfo.h"

namespace Core {

inline constexpr const wchar_t* kUpdateSignatureNotValid = L"Update package signature is not valid";
// The public key of update packages, under the working folder.
inline constexpr const char* kUpdatePublicKeyPath = "certs/update/public.pem";

// Checks the package's member list with tar, takes the two members out into `folder` and
// verifies the signature with the PEM public key at `publicKeyPath`. On success `archivePath`
// is the archive's path in `folder`. No key, another member layout, a member named like the
// package itself or a bad signature: the error kUpdateSignatureNotValid, and nothing of the
// package is left in `folder`.
ErrInfo VerifyUpdatePackage(const std::string& packagePath, const std::string& folder,
                            const std::string& publicKeyPath, std::string& archivePath);

}  // namespace Core
