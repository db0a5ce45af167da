#pragma once

// Splits an ICY stream body into its audio bytes and its metadata blocks: after every `interval`
// audio bytes comes one length byte (× 16) and that many metadata bytes. Audio leaves in the
// largest pieces each chunk allows, without a copy; metadata leaves in whole blocks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace media {

using ByteSpanCallback = std::function<void(const uint8_t* data, size_t size)>;

class IcyMetadataSplitter {
public:
    static constexpr size_t kMaxBlock = 255 * 16;

    // Starts a new body; interval 0 means no metadata.
    void Prepare(int32_t interval);
    void Reset();  // keeps the interval
    int32_t Interval() const { return _interval; }

    // Hands every byte on; either callback may be empty.
    void Feed(const uint8_t* data, size_t size, const ByteSpanCallback& media, const ByteSpanCallback& meta);

private:
    int _state = 0;  // 0 audio, 1 length byte, 2 metadata
    int32_t _interval = 0;
    size_t _count = 0;
    size_t _length = 0;
    std::array<uint8_t, kMaxBlock> _buffer{};
};

}  // namespace media
