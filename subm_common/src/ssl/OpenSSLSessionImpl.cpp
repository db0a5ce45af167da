/*
 * Runs TLS for a socket through OpenSSL: a process-wide set-up plus one object per session.
 * Constructing the first session starts the set-up, which creates a client and a server context
 * from the certificate files; a failure there is logged and later shows as a missing context. A
 * session gets its role from InitContext and, for a client, its peer from SetPeer before CreateSSL
 * builds the SSL object on two memory buffers. The verify callback finds its session through
 * OpenSSL's ex-data and collects certificate problems as bits. Error reports failures to the
 * owning socket.
 */
#include "ssl/OpenSSLSessionImpl.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <mutex>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "errors/ErrInfo.h"
#include "fs/path_helpers.h"
#include "network/INetManagerImpl.h"
#include "sockets/BaseSock.h"
#include "ssl/my_openssl.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace Network {

namespace opensslsession_detail {

constexpr const char* kSourceFile = "subm_common/src/ssl/OpenSSLSessionImpl";

// OpenSSL counts references to a context, and a session made by SSL_new holds its own. Resetting a
// holder therefore does not take the context away from a live session.
struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxHolder = std::unique_ptr<SSL_CTX, CtxFree>;

CtxHolder g_clientCtx;
CtxHolder g_serverCtx;
bool g_initialized = false;
// Guards the two contexts and g_initialized.
std::mutex g_initMutex;
std::mutex g_locationsMutex;
TlsFileLocations g_locations;
// -1 means that no index has been allocated yet. Allocation happens under g_indexMutex, while the
// verify callback reads the value without it, hence the atomic.
std::atomic<int> g_sessionIndex{-1};
std::mutex g_indexMutex;

// For the set-up code, which has no session to log through. Callers here pass level 4 for progress
// and 0 for failures.
void Log(const std::shared_ptr<IDebugLog>& log, std::wstring&& text, int level) {
    if (log)
        log->LogRecord(std::move(text), level);
}

// For "server.pem" this gives certs/json/server.pem below the working path.
std::string DefaultTlsPath(const char* fileName) {
    const std::string working = text::UTF16_UTF8(Environment()->GetWorkingPath());
    return fs::JoinPaths(working, std::string("certs"), std::string("json"), std::string(fileName));
}

const wchar_t* RoleWord(SSLRole role) {
    return role == SSLRole::Server ? L"server" : L"client";
}

}  // namespace opensslsession_detail

// Maps a code from X509_STORE_CTX_get_error to a single bit, so that the problems of a whole chain
// can be ORed together: codes 10 and 18 give 0x4 | 0x2 = 0x6. Code 0 adds nothing, and a code not
// listed, such as 24, sets the top bit.
uint32_t CertProblemFlag(int code) {
    switch (code) {
    case 0:
        return 0;
    case 2:
        return 0x1;
    case 18: case 19: case 20: case 27:
        return 0x2;
    case 9: case 10:
        return 0x4;
    case 4: case 6: case 13: case 14:
        return 0x8;
    case 26: case 28: case 79:
        return 0x10;
    case 7: case 21: case 29: case 30: case 31: case 32:
        return 0x20;
    case 3: case 5: case 8: case 11: case 12: case 15: case 16:
        return 0x40;
    case 23:
        return 0x80;
    case 22: case 25:
        return 0x100;
    default:
        return 0x80000000u;
    }
}

// ---- process-wide set-up ----

void OpenSSLSessionImpl::SetFileLocations(const TlsFileLocations& locations) {
    std::lock_guard<std::mutex> lock(opensslsession_detail::g_locationsMutex);
    opensslsession_detail::g_locations = locations;
}

// Copies under the lock and fills the gaps afterwards, on the copy. An empty field means the
// default path, and the stored value stays empty.
TlsFileLocations OpenSSLSessionImpl::GetFileLocations() {
    TlsFileLocations out;
    {
        std::lock_guard<std::mutex> lock(opensslsession_detail::g_locationsMutex);
        out = opensslsession_detail::g_locations;
    }
    if (out.ServerCertificate.empty())
        out.ServerCertificate = opensslsession_detail::DefaultTlsPath("server.pem");
    if (out.ServerKey.empty())
        out.ServerKey = opensslsession_detail::DefaultTlsPath("server.key");
    if (out.ClientTrustStore.empty())
        out.ClientTrustStore = opensslsession_detail::DefaultTlsPath("trusted.pem");
    return out;
}

OpenSSLSessionImpl::SSLGlobalInitializer& OpenSSLSessionImpl::SSLGlobalInitializer::Instance(
    const std::shared_ptr<IDebugLog>& log) {
    // A function-local static is constructed once even when several threads arrive together; the
    // others wait until the set-up is done. Only the first caller's log is used for it.
    static SSLGlobalInitializer instance(log);
    return instance;
}

// A failure is logged but not passed on, so constructing a session still succeeds and CreateSSL is
// where the missing context is reported.
OpenSSLSessionImpl::SSLGlobalInitializer::SSLGlobalInitializer(const std::shared_ptr<IDebugLog>& log) {
    ErrInfo ei = InitializeSSL(log);
    if (ei.IsOk())
        opensslsession_detail::Log(log, L"OpenSSL successfully initialized", 4);
    else
        opensslsession_detail::Log(log, ei.GetErrorText(), 0);
    ei.Silent();
}

OpenSSLSessionImpl::SSLGlobalInitializer::~SSLGlobalInitializer() {
    ErrInfo ei = CleanupSSL();
    ei.Silent();
}

ErrInfo OpenSSLSessionImpl::InitializeSSL(const std::shared_ptr<IDebugLog>& log) {
    using namespace opensslsession_detail;
    ErrInfo ei("InitializeSSL", kSourceFile, __LINE__);
    std::lock_guard<std::mutex> lock(g_initMutex);
    // Checked under the mutex, so a second caller neither repeats the work nor replaces contexts
    // in use.
    if (g_initialized)
        return ei;
    if (OPENSSL_init_ssl(0, nullptr) != 1)
        return ei.StrError("Can't initialize OpenSSL");
    Log(log, L"OPENSSL_init_ssl completed successfully", 4);
    // Failure is only logged, because the strings affect just the wording of error messages.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1)
        Log(log, L"OpenSSL error strings loaded successfully", 4);
    else
        Log(log, L"OpenSSL error strings loading failed", 0);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    Log(log, L"OpenSSL_add_all_algorithms passed successfully", 4);
    {
        ErrInfo seeded = openssl::SeedPRNG();
        // Keys made without real randomness would be worthless, so the set-up stops before any
        // context exists.
        if (!seeded.IsOk()) {
            seeded.Silent();
            return ei.StrError(
                "OpenSSL random numbers pool initialization failed: the operating system gives no entropy");
        }
    }
    Log(log, L"OpenSSL random pool initialization passed successfully", 4);
    // The client context comes first. If it cannot be made, for instance because the trust store
    // does not load, the function returns here and the server context is not created either.
    g_clientCtx.reset(CreateCTX(SSLRole::Client, false, log));
    if (!g_clientCtx)
        return ei.StrError("Can't create global client SSL context");
    Log(log, L"Global client SSL context created successfully", 4);
    g_serverCtx.reset(CreateCTX(SSLRole::Server, false, log));
    if (!g_serverCtx)
        return ei.StrError("Can't create global server SSL context");
    Log(log, L"Global server SSL context created successfully", 4);
    // Set only once both contexts exist, so a call after a failed run goes through the steps
    // again.
    g_initialized = true;
    return ei;
}

// Returns a context that the caller must free, or null after logging the reason. Every failure
// past SSL_CTX_new has to free the context itself, as no holder owns it yet.
SSL_CTX* OpenSSLSessionImpl::CreateCTX(SSLRole role, bool sessionCache, const std::shared_ptr<IDebugLog>& log) {
    using namespace opensslsession_detail;
    (void)sessionCache;  // no context of this service caches client sessions
    Log(log, L"OpenSSLSessionImpl::CreateCTX: Starting OpenSSLSessionImpl::CreateCTX", 4);
    SSL_CTX* ctx = SSL_CTX_new(role == SSLRole::Server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        Log(log, std::wstring(L"OpenSSLSessionImpl::CreateCTX: Can't create SSL context for ") + RoleWord(role), 0);
        return nullptr;
    }
    Log(log, L"OpenSSLSessionImpl::CreateCTX: SSL_CTX_new passed", 4);
    // Cipher choice stays with OpenSSL's defaults at its default security level; nothing older
    // than TLS 1.2 is spoken.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        Log(log, std::wstring(L"Can't set the minimum TLS version for ") + RoleWord(role), 0);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    const TlsFileLocations files = GetFileLocations();
    Log(log, L"OpenSSLSessionImpl::CreateCTX: loading certificates", 4);
    ErrInfo loaded("CreateCTX", kSourceFile, __LINE__);
    // A server needs a certificate and key to present; a client needs the authorities by which it
    // judges the server's certificate.
    if (role == SSLRole::Server) {
        loaded = LoadCertificates(ctx, files.ServerCertificate, files.ServerKey);
    } else if (SSL_CTX_load_verify_locations(ctx, files.ClientTrustStore.c_str(), nullptr) != 1) {
        loaded.StrError(L"SSL_CTX_load_verify_locations failed to load the trust store " +
                        text::UTF8_UTF16(files.ClientTrustStore) + L": " + openssl::TakeOpenSSLErrors());
    }
    if (!loaded.IsOk()) {
        Log(log, loaded.GetErrorText(), 0);
        loaded.Silent();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    Log(log, L"OpenSSLSessionImpl::CreateCTX: certificates are loaded successfully", 4);
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv3);
    return ctx;
}

// The steps build on each other: the certificate is loaded first, then the key, then the two are
// compared. If either path is empty, nothing is loaded and the result is OK.
ErrInfo OpenSSLSessionImpl::LoadCertificates(SSL_CTX* ctx, const std::string& certificateFile,
                                             const std::string& keyFile) {
    ErrInfo ei("LoadCertificates", opensslsession_detail::kSourceFile, __LINE__);
    if (certificateFile.empty() || keyFile.empty())
        return ei;
    if (SSL_CTX_use_certificate_file(ctx, certificateFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // OpenSSL's error queue belongs to the thread. An entry left here could make a later
        // SSL_get_error on the same thread report a failure that is not its own.
        ERR_clear_error();
        return ei.StrError(L"SSL_CTX_use_certificate_file failed to load " + text::UTF8_UTF16(certificateFile));
    }
    // A private key that other accounts can read is no longer private.
    struct stat info {};
    // Mode 0640 is refused, because the group read bit is set, while 0600 passes. If stat itself
    // fails, the check is skipped and loading the key below reports the problem.
    if (::stat(keyFile.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return ei.StrError(L"The private key file " + text::UTF8_UTF16(keyFile) +
                           L" is readable by group or others; allow only its owner to read it (chmod 600)");
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        return ei.StrError(L"SSL_CTX_use_PrivateKey_file failed to load " + text::UTF8_UTF16(keyFile));
    }
    // Compares the key with the certificate already in the context, so it has to come after both
    // loads.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return ei.StrError("SSL_CTX_check_private_key failed. The public key doesn't match to certificate");
    }
    return ei;
}

ErrInfo OpenSSLSessionImpl::CleanupSSL() {
    using namespace opensslsession_detail;
    std::lock_guard<std::mutex> lock(g_initMutex);
    g_clientCtx.reset();
    g_serverCtx.reset();
    return ErrInfo("CleanupSSL", kSourceFile, __LINE__);
}

// Does not start the set-up: the answer is false until InitializeSSL has created the context for
// that role.
bool OpenSSLSessionImpl::HasContext(SSLRole role) {
    using namespace opensslsession_detail;
    std::lock_guard<std::mutex> lock(g_initMutex);
    return role == SSLRole::Server ? g_serverCtx != nullptr : g_clientCtx != nullptr;
}

// ---- one session ----

OpenSSLSessionImpl::OpenSSLSessionImpl(BaseSock& owner, INetManagerImpl& reactor, std::shared_ptr<IDebugLog> log)
    : _owner(owner), _log(std::move(log)), _reactor(reactor) {
    _certInfo.Fields[2] = "certs/json/server.pem";
    _certInfo.Fields[3] = "certs/json/server.key";
    _logOn = _reactor.LogIsOn();
    // The first session of the process pays for the set-up here; later ones get the existing
    // instance.
    _globalInitializer = &SSLGlobalInitializer::Instance(_log);
}

OpenSSLSessionImpl::~OpenSSLSessionImpl() {
    Cleanup();
}

// Unlike the free Log function, this also obeys the session's switch, which is read once in the
// constructor.
void OpenSSLSessionImpl::_Log(std::wstring&& text, int level) {
    if (_logOn && _log)
        _log->LogRecord(std::move(text), level);
}

// Can be called repeatedly. The exchange hands the SSL pointer to one caller only, so it is not
// freed twice.
void OpenSSLSessionImpl::Cleanup() {
    _state.store(None);
    if (SSL* ssl = _ssl.exchange(nullptr))
        SSL_free(ssl);  // frees both buffers too
    // These are only forgotten, not freed: SSL_set_bio gave them to the SSL object.
    _bioIn = nullptr;
    _bioOut = nullptr;
}

// Sets the defaults for a role: a client verifies its peer, a server does not. CreateSSL turns
// _verifyPeer into OpenSSL's verify mode, so this has to run first.
void OpenSSLSessionImpl::InitContext(SSLRole role) {
    SetSSLMode(0);
    SetSSLRole(role);
    _verifyPeer = role == SSLRole::Client ? 1 : 0;
}

// Must precede CreateSSL on a client, which refuses to go on when both the host name and the IP
// are empty.
void OpenSSLSessionImpl::SetPeer(std::string peer, std::string ip, std::string hostName) {
    _peer = std::move(peer);
    _peerIp = std::move(ip);
    _peerHostName = std::move(hostName);
}

// Builds a fresh SSL object for the current role, replacing an earlier one. On failure the error
// is returned, and an object already stored stays in _ssl until Cleanup or the next call frees it.
ErrInfo OpenSSLSessionImpl::CreateSSL() {
    using namespace opensslsession_detail;
    ErrInfo ei("CreateSSL", kSourceFile, __LINE__);
    SSL_CTX* ctx = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_initMutex);
        ctx = (_role == SSLRole::Server ? g_serverCtx : g_clientCtx).get();
    }
    if (ctx == nullptr) {
        std::wstring text = wstring_format(
            L"Predefined SSL context is empty for %ls TCP socket. Most likely valid certificates are not installed",
            RoleWord(_role));
        _Log(std::wstring(text), 0);
        return ei.StrError(std::move(text));
    }
    // The old object takes its buffers with it, which is why both buffer pointers are cleared
    // next.
    if (SSL* previous = _ssl.exchange(nullptr))
        SSL_free(previous);
    _bioIn = _bioOut = nullptr;
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        LogSSLErrors(L"CreateSSL");
        return ei.StrError("Can't create OpenSSL session");
    }
    _ssl.store(ssl);  // from here on Cleanup frees it, whatever fails below
    {
        std::lock_guard<std::mutex> lock(g_indexMutex);
        // One index serves all sessions of the process; each SSL object keeps its own value under
        // it.
        if (g_sessionIndex.load() == -1)
            g_sessionIndex.store(CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, const_cast<char*>("SSL socket"),
                                                         nullptr, nullptr, nullptr));
    }
    if (g_sessionIndex.load() == -1) {
        std::wstring text = L"Init socket fatal error: failed to get application data index for new SSL socket. Error: " +
                            openssl::GetOpenSSLErrorStr(ERR_get_error());
        _Log(std::wstring(text), 0);
        return ei.StrError(std::move(text));
    }
    // Lets the static verify callback get from the SSL object back to this session. It has to be
    // in place before the handshake starts.
    SSL_set_ex_data(ssl, g_sessionIndex.load(), this);
    int mode = _verifyPeer != 0 ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
    // Makes the handshake fail when the client sends no certificate. OpenSSL heeds this flag only
    // together with SSL_VERIFY_PEER, so _verifyPeer must be set too.
    if (_role == SSLRole::Server && _requirePeerCert != 0)
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_set_verify(ssl, mode, &OpenSSLSessionImpl::SSLCertVerifyCallback);
    if (_role == SSLRole::Server) {
        // Fixes the side this session plays in the handshake, which OpenSSL must know before the
        // first read or write.
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
        // The chain alone proves only that some trusted authority vouches for the certificate;
        // it must also name the peer that was dialled.
        bool bound = false;
        // The host name wins over the IP. It is both checked against the certificate and sent to
        // the server as SNI; an IP is only checked, since SNI carries host names alone.
        if (!_peerHostName.empty())
            bound = SSL_set1_host(ssl, _peerHostName.c_str()) == 1 &&
                    SSL_set_tlsext_host_name(ssl, const_cast<char*>(_peerHostName.c_str())) == 1;
        else if (!_peerIp.empty())
            bound = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), _peerIp.c_str()) == 1;
        // Also reached when neither name nor IP was given: a client session without an identity to
        // check is not created.
        if (!bound) {
            ERR_clear_error();
            return ei.StrError(L"Can't bind the TLS session to the peer's identity \"" +
                               text::UTF8_UTF16(_peerHostName.empty() ? _peerIp : _peerHostName) + L"\"");
        }
    }
    // OpenSSL works on memory here, not on the socket: it reads received TLS bytes from _bioIn and
    // leaves the bytes to be sent in _bioOut.
    _bioIn = BIO_new(BIO_s_mem());
    if (_bioIn == nullptr)
        return ei.StrError("Can't create BioIn buffer");
    _bioOut = BIO_new(BIO_s_mem());
    if (_bioOut == nullptr) {
        // Not yet attached to the SSL object, so SSL_free would not release it.
        BIO_free(_bioIn);
        _bioIn = nullptr;
        return ei.StrError("Can't create BioOut buffer");
    }
    // From here the SSL object owns both buffers; the members are plain pointers into it.
    SSL_set_bio(ssl, _bioIn, _bioOut);
    // Slot 0 is the one that SSL_get_app_data reads.
    SSL_set_ex_data(ssl, 0, this);
    // SSL_write may accept only part of the data, so its return value has to be used. A repeated
    // write may pass the same bytes from another address, as happens when a send buffer is
    // reallocated.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ei;
}

// OpenSSL calls this while it checks the peer's chain, and the return value decides whether the
// handshake goes on. If the session cannot be found, OpenSSL's own verdict is returned unchanged.
int OpenSSLSessionImpl::SSLCertVerifyCallback(int preverifyOk, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const int index = opensslsession_detail::g_sessionIndex.load();
    if (ssl == nullptr || index == -1)
        return preverifyOk;
    auto* session = static_cast<OpenSSLSessionImpl*>(SSL_get_ex_data(ssl, index));
    if (session == nullptr)
        return preverifyOk;
    // Collects over all calls of one handshake. With code 10 and preverifyOk 0, a verifying
    // session records 0x4 and returns 0, which ends the handshake.
    session->_certProblems.fetch_or(CertProblemFlag(X509_STORE_CTX_get_error(store)));
    // A client never lets a refused certificate through.
    return session->_verifyPeer != 0 ? preverifyOk : 1;
}

// Empty for a server, without an SSL object or when OpenSSL reports X509_V_OK. An empty text does
// not prove a verified peer, because X509_V_OK is also the result when no certificate was
// presented.
std::wstring OpenSSLSessionImpl::VerificationFailureText() const {
    SSL* ssl = _ssl.load();
    if (ssl == nullptr || _role != SSLRole::Client)
        return std::wstring();
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK)
        return std::wstring();
    return wstring_format(L"certificate verification failed: %ls (%ld)",
                          text::UTF8_UTF16(X509_verify_cert_error_string(result)).c_str(), result);
}

// The result must be the return value of the SSL call that just failed, made on this same thread,
// because SSL_get_error judges by that value and the thread's error queue.
void OpenSSLSessionImpl::Error(const std::wstring& text, int result, bool close) {
    _state.store(Failed);
    SSL* ssl = _ssl.load();
    // Asked before anything is logged or reported, so that no other OpenSSL call can disturb the
    // queue first. Without an SSL object the code is 0.
    const int code = ssl != nullptr ? SSL_get_error(ssl, result) : 0;
    std::wstring line = wstring_format(L"%ls: SSL Session %d (%08X): OpenSSL error %d [%ls]", _owner.GetName().c_str(),
                                       _owner.GetSystemHandle(), _owner.Identity(), code, text.c_str());
    _Log(std::wstring(line), 0);
    // The owner hears of the close first, with the full line naming the socket, and then of the
    // error, with the bare text.
    if (close) {
        ErrInfo closing("Error", opensslsession_detail::kSourceFile, __LINE__);
        closing.StrError(std::move(line)).Silent();
        _owner.OnClose(closing);
    }
    ErrInfo ei("Error", opensslsession_detail::kSourceFile, __LINE__);
    ei.StrError(std::wstring_view(text)).Silent();
    _owner.OnError(ei);
}

// Empties the thread's error queue into the log, oldest entry first, one line each. With logging
// off it returns at once and leaves the queue as it is.
void OpenSSLSessionImpl::LogSSLErrors(const wchar_t* prefix) {
    if (!_logOn)
        return;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[200] = {};
        // Cuts a longer message to fit and still ends it with a zero, so the conversion below
        // stays inside the buffer.
        ERR_error_string_n(code, buffer, sizeof(buffer));
        _Log(std::wstring(prefix) + L": " + text::UTF8_UTF16(buffer), 0);
    }
}

}  // namespace Network
