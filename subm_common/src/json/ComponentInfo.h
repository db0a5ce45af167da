#pragma once

// The identity of a network component (transport, RTP manager, sync clock...). Its name begins
// the component's log lines; a factory gives a component with an empty name its own default.

#include <string>

struct ComponentInfo {
    std::wstring Name;
};
