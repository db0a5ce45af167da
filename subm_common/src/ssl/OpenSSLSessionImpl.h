#pragma once

// The OpenSSL side of one TLS connection: its SSL object with in-memory input and output
// buffers, its role and TLS state, certificate checking, and reporting of failures to the
// socket. Also the process-wide set-up of OpenSSL and of the two TLS contexts (client and
// server) that every session is made from. OpenSSL types stay out of this header.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class ErrInfo;
class IDebugLog;
struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct x509_store_ctx_st;

namespace Network {

class BaseSock;
class INetManagerImpl;

enum class SSLRole : int32_t { Unset = 0, Client = 1, Server = 2 };
using SSLMode = int32_t;
enum SSLState : int32_t { None = 0, Handshaking = 2, Established = 3, Failed = 4, Closed = 5 };

// Eight text fields; 2 and 3 name the server certificate and key, 4 is a key pass phrase.
struct SSLCertInfo {
    std::string Fields[8];
};

// Where the TLS files are. Empty members take the defaults under the working path:
// "certs/json/server.pem", "certs/json/server.key" and the client trust store
// "certs/json/trusted.pem" (PEM certificates of the authorities, or the servers' own
// self-signed certificates, that outgoing connections accept).
struct TlsFileLocations {
    std::string ServerCertificate;
    std::string ServerKey;
    std::string ClientTrustStore;
};

class OpenSSLSessionImpl {
public:
    // Made once per process by the first session; releases both contexts at exit.
    class SSLGlobalInitializer {
    public:
        static SSLGlobalInitializer& Instance(const std::shared_ptr<IDebugLog>& log);
        ~SSLGlobalInitializer();
        SSLGlobalInitializer(const SSLGlobalInitializer&) = delete;
        SSLGlobalInitializer& operator=(const SSLGlobalInitializer&) = delete;

    private:
        explicit SSLGlobalInitializer(const std::shared_ptr<IDebugLog>& log);
    };

    // Settings read when the contexts are made (by the first TLS socket of the process).
    static void SetFileLocations(const TlsFileLocations& locations);
    static TlsFileLocations GetFileLocations();

    static ErrInfo InitializeSSL(const std::shared_ptr<IDebugLog>& log);
    // Null on failure (logged).
    static ssl_ctx_st* CreateCTX(SSLRole role, bool sessionCache, const std::shared_ptr<IDebugLog>& log);
    // Loads a PEM certificate and its private key; both empty: nothing to load. A key file
    // that group or others may read is refused.
    static ErrInfo LoadCertificates(ssl_ctx_st* context, const std::string& certificateFile,
                                    const std::string& keyFile);
    static ErrInfo CleanupSSL();
    static bool HasContext(SSLRole role);

    OpenSSLSessionImpl(BaseSock& owner, INetManagerImpl& reactor, std::shared_ptr<IDebugLog> log);
    virtual ~OpenSSLSessionImpl();
    OpenSSLSessionImpl(const OpenSSLSessionImpl&) = delete;
    OpenSSLSessionImpl& operator=(const OpenSSLSessionImpl&) = delete;

    // Frees the SSL object and both buffers; the state returns to None.
    virtual void Cleanup();
    // Kept for callers; certificate failures are never overlooked.
    virtual void SetIgnoreBadCert(bool ignore) { _ignoreBadCert = ignore; }
    virtual void SetSSLMode(SSLMode mode) { _mode = mode; }
    virtual void SetSSLRole(SSLRole role) { _role = role; }
    virtual SSLMode GetSSLMode() const { return _mode; }
    virtual SSLRole GetSSLRole() const { return _role; }
    virtual SSLState GetSSLState() const { return _state.load(); }

    void InitContext(SSLRole role);
    // Makes the SSL object for the role; a client is set to check that the server's
    // certificate names the peer (SetPeer).
    ErrInfo CreateSSL();
    // A failure of the SSL object: state Failed, log, then the owner's close (when asked) and
    // error handling with silent errors.
    void Error(const std::wstring& text, int result, bool close);
    // Writes and empties OpenSSL's error queue of this thread (only with logging on).
    void LogSSLErrors(const wchar_t* prefix);
    void SetCertInfo(const SSLCertInfo& info) { _certInfo = info; }

    // The peer as "address:port", its IP address and the host name to check (may be empty).
    void SetPeer(std::string peer, std::string ip, std::string hostName);
    void SetState(SSLState state) { _state.store(state); }
    ssl_st* GetSSL() const { return _ssl.load(); }
    bio_st* GetInputBuffer() const { return _bioIn; }
    bio_st* GetOutputBuffer() const { return _bioOut; }
    uint32_t GetCertProblems() const { return _certProblems.load(); }
    // Why the peer's certificate was refused ("" when it was not).
    std::wstring VerificationFailureText() const;

    static int SSLCertVerifyCallback(int preverifyOk, x509_store_ctx_st* store);

private:
    void _Log(std::wstring&& text, int level);

    SSLCertInfo _certInfo;
    BaseSock& _owner;
    uint8_t _verifyPeer = 0;
    uint8_t _requirePeerCert = 0;
    std::atomic<uint32_t> _certProblems{0};
    std::shared_ptr<IDebugLog> _log;
    INetManagerImpl& _reactor;
    bool _logOn = false;
    // Made and freed under the socket's lock on its reactor thread; senders only look at it.
    std::atomic<ssl_st*> _ssl{nullptr};
    bio_st* _bioIn = nullptr;
    bio_st* _bioOut = nullptr;
    std::string _peer;
    std::string _peerIp;
    std::string _peerHostName;
    std::atomic<SSLState> _state{None};
    SSLMode _mode = 0;
    SSLRole _role = SSLRole::Unset;
    bool _ignoreBadCert = false;
    SSLGlobalInitializer* _globalInitializer = nullptr;
};

// The certificate problem flag for an X509 verification result code.
uint32_t CertProblemFlag(int verifyResult);

}  // namespace Network
