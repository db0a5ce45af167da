#pragma once
// A stand-in peer of ours (a Python 3 program under tools/), started as a child with its stdout
// (progress or event lines) and stdin (commands, where the peer takes them) on pipes; killed
// when dropped.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_program.h"

namespace karbis_test {

class PeerProcess {
public:
    // `script`: a path under the project root.
    PeerProcess(const std::string& script, const std::vector<std::string>& args) {
        int out[2];
        int in[2];
        if (pipe(out) != 0)
            return;
        if (pipe(in) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KARBIS_SOURCE_DIR) + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        const PreparedExec exec(std::move(argv));
        _pid = fork();
        if (_pid == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            for (int fd : {out[0], out[1], in[0], in[1]})
                close(fd);
            exec.Exec();
        }
        close(out[1]);
        close(in[0]);
        _out = out[0];
        _in = in[1];
    }
    ~PeerProcess() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0)
            close(_out);
        if (_in >= 0)
            close(_in);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Lines until one contains `text` (the line is kept in LastLine()); false after timeoutMs.
    bool WaitFor(const std::string& text, int timeoutMs = 10000) {
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            size_t nl;
            while ((nl = _buffer.find('\n')) != std::string::npos) {
                std::string line = _buffer.substr(0, nl);
                _buffer.erase(0, nl + 1);
                _lines.push_back(line);
                if (line.find(text) != std::string::npos)
                    return true;
            }
            pollfd p{_out, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = read(_out, buf, sizeof buf);
                if (n <= 0)
                    return false;
                _buffer.append(buf, size_t(n));
            }
        }
        return false;
    }
    const std::string& LastLine() const {
        static const std::string none;
        return _lines.empty() ? none : _lines.back();
    }
    // Every line read so far.
    const std::vector<std::string>& Lines() const { return _lines; }
    // One command line to the peer's stdin (needs --commands).
    bool Command(const std::string& json) {
        const std::string line = json + "\n";
        return _in >= 0 && write(_in, line.data(), line.size()) == ssize_t(line.size());
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    int _in = -1;
    std::string _buffer;
    std::vector<std::string> _lines;
};

}  // namespace karbis_test
