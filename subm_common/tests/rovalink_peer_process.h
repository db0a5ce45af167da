#pragma once
// The stand-in Rovalink device (tools/rovalink_peer), started as a child with its stdout (JSON
// event lines) and stdin (JSON commands, with --commands) on pipes; killed when dropped.

#include <random>
#include <string>
#include <vector>

#include "peer_process.h"

namespace rovalink_test {

class PeerProcess : public karbis_test::PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args)
        : karbis_test::PeerProcess("tools/rovalink_peer/rovalink_peer.py", args) {}
};

// A loopback network of its own for each test (127.x.y.), so the fixed ports never collide.
inline std::string OwnLoopbackNet() {
    std::random_device rd;
    return "127." + std::to_string(1 + rd() % 250) + "." + std::to_string(1 + rd() % 250) + ".";
}

}  // namespace rovalink_test
