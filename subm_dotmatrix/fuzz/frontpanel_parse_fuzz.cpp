// Fuzz target of the front-panel frame parser: arbitrary bytes, as a panel could send them, go
// through TryParseByte. Every frame handed out must have a length between 2 and 1031, be zero
// past it, carry a start marker and a type that the marker's table allows, and have exactly the
// length its type gives; nothing may raise. The same bytes fed in two chunks, at a cut chosen by
// the first byte, must give the same frames.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "FrontPanelProtoParser.h"
#include "FrontPanelTypeTables.h"
#include "Message.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

// The frame length its type and header give; 0 when the header cannot tell.
uint64_t ExpectedLength(const DotMatrix::Message& m, uint64_t tablePayload) {
    if (m.bytes[0] == DotMatrix::Message::kAckMarker)
        return 2;
    if (m.bytes[1] == 0x10 || m.bytes[1] == 0x11)
        return 4 + (static_cast<uint64_t>(m.bytes[2]) << 8) + m.bytes[3];
    return 2 + tablePayload;
}

void Check(const DotMatrix::Message& m, uint64_t length) {
    const DotMatrix::FrontPanelTypeTables& tables = DotMatrix::GetFrontPanelTypeTables();
    if (length < 2 || length > DotMatrix::Message::kMaxSize)
        std::abort();
    for (size_t i = length; i < DotMatrix::Message::kMaxSize; ++i)
        if (m.bytes[i] != 0)
            std::abort();
    const std::map<uint8_t, uint64_t>* table = nullptr;
    if (m.bytes[0] == DotMatrix::Message::kRequestMarker)
        table = &tables.requestTypes;
    else if (m.bytes[0] == DotMatrix::Message::kAckMarker)
        table = &tables.ackTypes;
    else
        std::abort();
    auto row = table->find(m.bytes[1]);
    if (row == table->end())
        std::abort();
    if (ExpectedLength(m, row->second) != length)
        std::abort();
}

Frames Parse(const uint8_t* data, size_t size, size_t cut) {
    DotMatrix::FrontPanelProtoParser parser(DotMatrix::GetFrontPanelTypeTables());
    Frames frames;
    for (size_t part = 0; part < 2; ++part) {
        DotMatrix::Message message;
        std::memset(message.bytes, 0x5A, sizeof message.bytes);
        const size_t begin = part == 0 ? 0 : cut;
        const size_t end = part == 0 ? cut : size;
        for (size_t i = begin; i < end; ++i) {
            uint64_t length = 0;
            if (!parser.TryParseByte(data[i], message, length))
                continue;
            Check(message, length);
            frames.emplace_back(message.bytes, message.bytes + length);
        }
    }
    if (parser.GetBufferedCount() > DotMatrix::Message::kMaxSize)
        std::abort();
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Frames whole = Parse(data, size, size);
    const size_t cut = size ? data[0] % (size + 1) : 0;
    if (Parse(data, size, cut) != whole)
        std::abort();
    return 0;
}
