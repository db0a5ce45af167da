#pragma once

// Brings 32-bit float interleaved audio to a fixed channel count without any setup: mono is
// spread to every channel (into a new buffer), several channels are averaged to mono (in place).
// Every other buffer passes unchanged, whatever its stream; a compressed buffer of another channel
// count passes too, with one log record per node. Pulls, suggestions and connection changes are
// serialised by the node's mutex, so a connection change waits for a running pull.

#include <cstdint>
#include <memory>

#include "media-graph-interfaces.h"

namespace media {

class IChannelConverter : public IMediaProcessor {
public:
    operator IChannelConverter*() override { return this; }
};

std::shared_ptr<IChannelConverter> CreateChannelConverter(uint32_t targetChannels);

}  // namespace media
