#pragma once

// Test support for TLS and listening sockets: a certificate authority and certificates made at
// test time with the openssl command, and child processes (openssl s_server / s_client) that
// are always killed and reaped.

#include <sys/types.h>

#include <functional>
#include <string>

namespace net_tls_test {

// Runs `command` through /bin/sh in a process group of its own, with default signal handling.
class ChildProcess {
public:
    explicit ChildProcess(const std::string& command);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool Running() const { return _pid > 0; }
    // Kills the whole group and reaps it.
    void Stop();

private:
    pid_t _pid = -1;
};

// A folder with: ca.pem/ca.key (the trusted authority, also trusted.pem), server.pem for
// 127.0.0.1 and "localhost", otherip.pem for 127.0.0.2, untrusted.pem (another authority),
// self.pem (self-signed), expired.pem (when faketime exists), each with its .key (mode 600).
class TlsFiles {
public:
    TlsFiles();
    ~TlsFiles();
    bool Ok() const { return _ok; }
    bool HasExpired() const;
    const std::string& Dir() const { return _dir; }
    std::string Path(const std::string& name) const { return _dir + "/" + name; }

private:
    std::string _dir;
    bool _ok = false;
};

// Polls pred every 10 ms until it holds or timeoutMs pass.
bool PollUntil(const std::function<bool()>& pred, int timeoutMs);
// Size of a file, 0 when missing.
size_t FileSize(const std::string& path);
std::string ReadFile(const std::string& path, size_t limit = 4u << 20);
void WriteFile(const std::string& path, const std::string& data);
// A TCP socket listens on 127.0.0.1 or any address at this port.
bool IsListening(uint16_t port);
// The openssl command exists.
bool HaveOpenssl();

}  // namespace net_tls_test
