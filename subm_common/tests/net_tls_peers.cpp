/*
 * Runs shell commands as child processes and builds a throwaway set of certificates for tests. A
 * child gets its own process group, so stopping it also ends what the shell started within that
 * group. The certificates come from a script run in a fresh temporary directory, which is removed
 * with the object. Small helpers poll for a condition, handle files and look for a listening port.
 */
#include "net_tls_peers.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace net_tls_test {

namespace tlspeers_detail {

// Certificates made with EC keys (fast); validity in days. The expired one is issued with the
// clock set back by faketime.
const char* const kMakeCertificates = R"SH(set -e
o=openssl
key() { $o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; chmod 600 "$1.key"; }
ca() { key "$1"; $o req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=$1" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; }
leaf() { key "$1"; $o req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  $4 $o x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days "${5:-30}" \
    -extfile "$1.ext" 2>/dev/null; }
ca ca
ca otherca
leaf server "IP:127.0.0.1,DNS:localhost" ca
leaf otherip "IP:127.0.0.2" ca
leaf untrusted "IP:127.0.0.1" otherca
key self
$o req -x509 -new -key self.key -out self.pem -days 30 -subj /CN=self -addext subjectAltName=IP:127.0.0.1 2>/dev/null
if command -v faketime >/dev/null 2>&1; then
  leaf expired "IP:127.0.0.1" ca "faketime $(date -u -d '-10 days' '+%Y-%m-%d')" 1 || rm -f expired.pem
fi
cp ca.pem trusted.pem
)SH";

}  // namespace tlspeers_detail

ChildProcess::ChildProcess(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // A blocked signal mask and ignored signals survive exec, so both are reset; otherwise the
        // command would inherit them from the test process.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s)
            ::signal(s, SIG_DFL);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The group is set on both sides of the fork because either process may run first, and Stop
    // signals the group. After a failed fork _pid is -1 and Stop does nothing.
    if (pid > 0)
        ::setpgid(pid, pid);
    _pid = pid;
}

ChildProcess::~ChildProcess() {
    Stop();
}

void ChildProcess::Stop() {
    // This guard matters: kill with -1 would signal every process we may reach, and with 0 our own
    // group.
    if (_pid <= 0)
        return;
    ::kill(-_pid, SIGKILL);
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    // The wait above frees the pid for reuse, so forgetting it keeps a later Stop, such as the
    // destructor's, from hitting a stranger.
    _pid = -1;
}

TlsFiles::TlsFiles() {
    // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/karbis_tls_XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return;
    _dir = pattern;
    WriteFile(Path("make.sh"), tlspeers_detail::kMakeCertificates);
    const std::string command = "cd '" + _dir + "' && timeout 60 sh make.sh >make.log 2>&1";
    _ok = std::system(command.c_str()) == 0 && FileSize(Path("server.pem")) != 0;
}

TlsFiles::~TlsFiles() {
    if (!_dir.empty()) {
        const std::string command = "rm -rf '" + _dir + "'";
        [[maybe_unused]] int rc = std::system(command.c_str());
    }
}

// The script makes this certificate only where faketime is installed and deletes it on failure, so
// it can be missing while the others exist.
bool TlsFiles::HasExpired() const {
    return FileSize(Path("expired.pem")) != 0;
}

bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        // pred gets one more look after the deadline, in case it came true since the last check.
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

size_t FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

std::string ReadFile(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string out(limit, '\0');
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Reads the kernel's table of IPv4 sockets instead of connecting, so the server sees no stray
// connection. Ports stand there as four hex digits: 8080 is looked up as ":1F90" at the end of the
// local address, and 0A marks a listening socket.
bool IsListening(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
            return true;
    }
    return false;
}

bool HaveOpenssl() {
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

}  // namespace net_tls_test
