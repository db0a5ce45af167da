/*
 * Cuts a byte stream into audio and metadata with a three-step state machine that lives across
 * calls, so a chunk may end anywhere, even inside a metadata block. Feed passes audio on straight
 * from the caller's memory but gathers metadata in _buffer until the block is whole. Prepare sets
 * the interval and must come before the first byte of a body, since the count starts there.
 */
#include "recdevs/icy-metadata-splitter.h"

#include <algorithm>
#include <cstring>

namespace media {

void IcyMetadataSplitter::Prepare(int32_t interval) {
    Reset();
    _interval = std::max<int32_t>(interval, 0);
}

void IcyMetadataSplitter::Reset() {
    _state = 0;
    _count = 0;
    _length = 0;
    _buffer.fill(0);
}

void IcyMetadataSplitter::Feed(const uint8_t* data, size_t size, const ByteSpanCallback& media,
                               const ByteSpanCallback& meta) {
    if (_interval == 0) {
        if (media && size != 0)
            media(data, size);
        return;
    }
    while (size != 0) {
        if (_state == 0) {
            const size_t owed = static_cast<size_t>(_interval) - _count;
            // A chunk that exactly fills the interval takes the path below, so the next byte is
            // read as a length.
            if (size < owed) {
                if (media)
                    media(data, size);
                _count += size;
                return;
            }
            if (media && owed != 0)
                media(data, owed);
            data += owed;
            size -= owed;
            _state = 1;
            _count = 0;
        } else if (_state == 1) {
            // A length byte of 3 announces 48 bytes; the largest, 255, gives 4080, exactly the
            // size of _buffer.
            _length = static_cast<size_t>(*data) * 16;
            ++data;
            --size;
            _state = _length != 0 ? 2 : 0;
        } else {
            const size_t take = std::min(size, _length - _count);
            std::memcpy(_buffer.data() + _count, data, take);
            _count += take;
            data += take;
            size -= take;
            if (_count == _length) {
                if (meta)
                    meta(_buffer.data(), _length);
                std::memset(_buffer.data(), 0, _length);
                _state = 0;
                _count = 0;
                _length = 0;
            }
        }
    }
}

}  // namespace media
