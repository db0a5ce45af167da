/*
 * Unpacks a two-member update package and hands out the archive only when its signature verifies.
 * The stages run in a fixed order: list the members and check their kinds, settle which name is
 * which, extract those two, then verify the extracted archive. A failing stage gives its reason to
 * NotValid, which logs it, while the caller gets one fixed error text. The name checks must come
 * before extraction, since the names become tar arguments and output paths.
 */
#include "UpdatePackage.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "os/system_helpers.h"
#include "text/text_conv.h"

namespace Core {

namespace update_package {

namespace stdfs = std::filesystem;

constexpr const char* kTar = "/usr/bin/tar";
// A signature of any of the accepted kinds is far below this.
constexpr std::streamsize kMaxSignatureBytes = 16384;

// A final newline gives no extra empty entry, so the entries can be counted as lines of tar
// output.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Keeps a member directly inside the target folder: no separators and no "." or "..". The
// backslash test also refuses names that tar had to escape in its listing, such as one holding a
// newline.
bool IsPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\')
            return false;
    return true;
}

void Log(const std::wstring& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::wstring_view(text));
}

ErrInfo NotValid(const std::string& why) {
    Log(std::wstring(kUpdateSignatureNotValid) + L": " + text::UTF8_UTF16(why));
    ErrInfo err(ERR_LOCATION);
    err.StrError(kUpdateSignatureNotValid);
    return err;
}

// The names of the package's members, and whether each is a regular file.
bool ListMembers(const std::string& package, std::vector<std::string>& names, std::string& why) {
    std::string output;
    os::ExecLimits limits;
    limits.MaxOutputBytes = 65536;
    limits.TimeoutMs = 60000;
    limits.JoinStandardError = true;
    // The escape quoting style shows a newline inside a name as a backslash and "n", so one member
    // cannot pass for two lines.
    if (os::ExecProgram(kTar, {"--list", "--quoting-style=escape", "-f", package}, output, limits) != 0) {
        why = "tar cannot list the package: " + output;
        return false;
    }
    names = Lines(output);
    std::string verbose;
    // The first listing gives the names, this one the kinds: a verbose line opens with '-' for a
    // regular file, 'd' for a folder and 'l' for a symbolic link.
    if (os::ExecProgram(kTar, {"--list", "--verbose", "-f", package}, verbose, limits) != 0) {
        why = "tar cannot list the package: " + verbose;
        return false;
    }
    const std::vector<std::string> types = Lines(verbose);
    // Standard error is joined to the output, so a warning adds a line as well. Unequal counts
    // mean that names and kinds cannot be paired.
    if (types.size() != names.size()) {
        why = "member list unclear";
        return false;
    }
    for (const std::string& line : types)
        if (line.empty() || line[0] != '-') {
            why = "a member is not a plain file";
            return false;
        }
    return true;
}

bool ReadFile(const std::string& path, std::string& out, std::streamsize limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return static_cast<std::streamsize>(out.size()) <= limit;
}

bool Verify(const std::string& archive, const std::string& signaturePath, const std::string& keyPath,
            std::string& why) {
    // The smart pointers here and below close or free what they hold on each early return.
    std::unique_ptr<FILE, int (*)(FILE*)> keyFile(std::fopen(keyPath.c_str(), "rb"), &std::fclose);
    if (!keyFile) {
        why = "no public key at " + keyPath;
        return false;
    }
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PUBKEY(keyFile.get(), nullptr, nullptr, nullptr),
                                                       &EVP_PKEY_free);
    if (!key) {
        why = "the public key does not read";
        return false;
    }
    std::string signature;
    if (!ReadFile(signaturePath, signature, kMaxSignatureBytes) || signature.empty()) {
        why = "the signature does not read";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The key's type decides the signature algorithm; the code fixes only the digest, SHA-256.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        why = "verification cannot start";
        return false;
    }
    // The archive may be large: it is read in pieces, never whole.
    std::ifstream in(archive, std::ios::binary);
    if (!in) {
        why = "the archive does not read";
        return false;
    }
    std::vector<char> buffer(size_t(1) << 16);
    // The last, short read sets the end and fail flags but still delivers bytes, so gcount is used
    // before the stream is tested again. An archive of 150000 bytes arrives as 65536, 65536 and
    // 18928.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && EVP_DigestVerifyUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1) {
            why = "verification failed";
            return false;
        }
    }
    // Reaching the end also stops the loop but does not set bad(), so a read error is told apart
    // from a complete read.
    if (in.bad()) {
        why = "the archive does not read";
        return false;
    }
    // Only 1 means a match. OpenSSL gives 0 for a mismatch and may give a negative value for other
    // errors, so a plain non-zero test would accept those.
    if (EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) !=
        1) {
        why = "the signature does not match";
        return false;
    }
    return true;
}

}  // namespace update_package

ErrInfo VerifyUpdatePackage(const std::string& packagePath, const std::string& folder,
                            const std::string& publicKeyPath, std::string& archivePath) {
    namespace up = update_package;
    std::string why;
    std::vector<std::string> names;
    if (!up::ListMembers(packagePath, names, why))
        return up::NotValid(why);
    if (names.size() != 2)
        return up::NotValid("the package has " + std::to_string(names.size()) + " members, not two");
    // The shorter name is taken as the archive: of "fw.tar.xz" (9 characters) and "fw.tar.xz.sig"
    // (13), the first. Names of equal length fail the ".sig" comparison below, so their order does
    // not matter.
    const std::string& archive = names[0].size() < names[1].size() ? names[0] : names[1];
    const std::string& signature = names[0].size() < names[1].size() ? names[1] : names[0];
    const std::string packageName = up::stdfs::path(packagePath).filename().string();
    // Checking the archive name is enough, as the signature name is that plus ".sig". A member
    // named like the package is refused because, with the package in `folder`, extraction would
    // write over it and the cleanup would delete it.
    if (!up::IsPlainName(archive) || signature != archive + ".sig" || archive == packageName ||
        signature == packageName)
        return up::NotValid("the members are not an archive and its signature");
    const std::string archiveOut = (up::stdfs::path(folder) / archive).string();
    const std::string signatureOut = (up::stdfs::path(folder) / signature).string();
    std::string output;
    os::ExecLimits limits;
    limits.MaxOutputBytes = 65536;
    limits.TimeoutMs = 30u * 60u * 1000u;
    limits.JoinStandardError = true;
    // After "--" tar takes a name starting with '-' as a member, not an option. The owner stored
    // in the package is not applied, and the stored modes are subject to the umask.
    const int32_t rc = os::ExecProgram(up::kTar,
                                       {"--extract", "--no-same-owner", "--no-same-permissions", "-f", packagePath, "-C",
                                        folder, "--", archive, signature},
                                       output, limits);
    bool ok = rc == 0;
    if (!ok)
        why = "tar cannot take the members out: " + output;
    else
        ok = up::Verify(archiveOut, signatureOut, publicKeyPath, why);
    // The signature file is not needed after the check, whatever the result; the archive goes only
    // on failure. Removal errors land in `ec` and are ignored, so the reason reported stays that
    // of the check.
    std::error_code ec;
    up::stdfs::remove(signatureOut, ec);
    if (!ok) {
        up::stdfs::remove(archiveOut, ec);
        return up::NotValid(why);
    }
    archivePath = archiveOut;
    return ErrInfo(ERR_LOCATION);
}

}  // namespace Core
