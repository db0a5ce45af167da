#pragma once

// Watches the start of a received MPEG audio stream for frame sync: two headers that agree,
// the second where the first one's length puts it (a third for free format). A listener joins
// a streaming server's stream at any byte; a stream whose first kLimitBytes hold no sync is not
// MPEG audio a decoder can lock onto, and the receiver connects again.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace media {

class MpegSyncWatch {
public:
    static constexpr size_t kLimitBytes = 64 * 1024;

    MpegSyncWatch();
    // A new transfer: the watch begins again.
    void Reset();
    // The next bytes of the stream; false once kLimitBytes have passed without sync.
    bool Feed(const uint8_t* data, size_t size);
    bool Synced() const { return _synced; }

private:
    bool _Scan();

    std::unique_ptr<uint8_t[]> _window;  // the first kLimitBytes of the stream
    size_t _size = 0;
    size_t _scan = 0;  // the next position that may start a header
    bool _synced = false;
};

}  // namespace media
