#pragma once

// What the network monitor answers about the machine's Ethernet and loopback interfaces. Its
// operations belong to the thread that runs the monitor's io_context.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "network/NetInterface.h"

namespace Network {

class INetMonitor {
public:
    // Raised by the monitor's construction (socket set-up) and out of its io_context's run
    // (a failed read or request). Code() holds the system error of a failed call, empty for
    // the others: the owner tells a receive-buffer overrun (ENOBUFS) from a lasting failure.
    class Error : public std::runtime_error {
    public:
        explicit Error(const std::string& text, std::error_code code = {})
            : std::runtime_error(text), _code(code) {}
        const std::error_code& Code() const noexcept { return _code; }

    private:
        std::error_code _code;
    };

    virtual uint32_t GetCapabilities() const = 0;
    // Empty when no interface has exactly that name.
    virtual std::shared_ptr<NetInterface> GetNetworkInterface(const std::string& name) const = 0;
    // The table's interfaces (shared, not copied), in no particular order.
    virtual std::vector<std::shared_ptr<NetInterface>> ListNetworkInterfaces() const = 0;

protected:
    // Not owned through this interface.
    ~INetMonitor() = default;
};

}  // namespace Network
