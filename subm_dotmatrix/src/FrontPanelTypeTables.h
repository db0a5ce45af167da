#pragma once

// The frame types of the front-panel protocol with their payload lengths, in both directions.
// The receiving parser reads the payload length of a message frame from requestTypes and only
// the keys of ackTypes (the types the panel may acknowledge); the lengths of ackTypes document
// the frames that go to the panel.
//
// Types 0x01, 0x10 and 0x11 carry their real length in the frame itself; their table value is
// the largest (0x01) or the common (0x10, 0x11: a length field of 512) payload.

#include <cstdint>
#include <map>

namespace DotMatrix {

struct FrontPanelTypeTables {
    std::map<uint8_t, uint64_t> requestTypes;  // panel to service: type -> payload bytes
    std::map<uint8_t, uint64_t> ackTypes;      // service to panel: type -> payload bytes
};

// The protocol's tables (12 rows each), built once.
const FrontPanelTypeTables& GetFrontPanelTypeTables();

}  // namespace DotMatrix
