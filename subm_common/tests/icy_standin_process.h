#pragma once

// Test support: the stand-in stream server (tools/icy_standin.py) as a child process on a
// loopback port of its own; killed on destruction. Port() is 0 when it did not start.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_program.h"

namespace karbis_test {

class IcyStandIn {
public:
    // `args` for the stand-in, such as {"--file", path}.
    explicit IcyStandIn(const std::vector<std::string>& args = {}) {
        int out = -1;
        std::vector<std::string> command{"/usr/bin/python3", std::string(KARBIS_SOURCE_DIR) + "/tools/icy_standin.py"};
        command.insert(command.end(), args.begin(), args.end());
        _pid = SpawnWithStdoutPipe(command, out);
        if (out < 0)
            return;
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n' && line.size() < 64)
            line += c;
        ::close(out);
        if (line.rfind("PORT ", 0) == 0)
            _port = std::atoi(line.c_str() + 5);
    }
    ~IcyStandIn() { KillChild(_pid); }
    IcyStandIn(const IcyStandIn&) = delete;
    IcyStandIn& operator=(const IcyStandIn&) = delete;

    int Port() const { return _port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

private:
    pid_t _pid = -1;
    int _port = 0;
};

}  // namespace karbis_test
