/*
 * Collects the start of a stream in a window and looks in it for headers that follow one another
 * at the distance they announce. Feed appends bytes and lets _Scan go on from the position where
 * it last stopped, so a candidate waiting for more bytes is tried again and rejected positions are
 * not. Once sync is found, Feed keeps answering true without storing anything until Reset.
 */
#include "recdevs/mpeg-sync-watch.h"

#include <algorithm>
#include <cstring>

#include "mpeg/frame-header.h"

namespace media {

namespace {

// The longest frame the watch measures a free-format header by.
constexpr size_t kMaxFreeFormatBytes = 8192;

}  // namespace

MpegSyncWatch::MpegSyncWatch() : _window(new uint8_t[kLimitBytes]) {}

void MpegSyncWatch::Reset() {
    _size = 0;
    _scan = 0;
    _synced = false;
}

bool MpegSyncWatch::Feed(const uint8_t* data, size_t size) {
    if (_synced)
        return true;
    const size_t taken = std::min(size, kLimitBytes - _size);
    std::memcpy(_window.get() + _size, data, taken);
    _size += taken;
    if (_Scan())
        return true;
    return _size < kLimitBytes;
}

bool MpegSyncWatch::_Scan() {
    const uint8_t* base = _window.get();
    for (; _scan + 4 <= _size; ++_scan) {
        MPEG::FrameHeader first;
        if (base[_scan] != 0xFF || !MPEG::ParseFrameHeader(base + _scan, first))
            continue;
        size_t length = first.FrameBytes();
        int needed = 1;
        if (length == 0) {
            // Free format: the next header of its kind measures the frame, a third confirms it.
            needed = 2;
            for (size_t p = _scan + 5; p + 4 <= _size && p - _scan <= kMaxFreeFormatBytes && length == 0; ++p) {
                MPEG::FrameHeader next;
                if (base[p] == 0xFF && MPEG::ParseFrameHeader(base + p, next) && MPEG::HeadersAgree(first, next))
                    length = p - _scan - first.PaddingBytes();
            }
            if (length == 0) {
                // Returning leaves _scan on this candidate, so the next Feed measures it again
                // with more bytes; a full window or a range searched to its end rejects it
                // instead.
                if (_size - _scan <= kMaxFreeFormatBytes + 4 && _size < kLimitBytes)
                    return false;  // its successor may still come
                continue;
            }
        }
        MPEG::FrameHeader current = first;
        size_t at = _scan;
        bool agreed = true;
        for (int k = 0; k < needed && agreed; ++k) {
            // Free format adds each frame's own padding to the measured length: headers at 0
            // (padding 1) and 418 (padding 0) give 417, so the third is due at 835.
            const size_t next = at + (first.bitRate == 0 ? length + current.PaddingBytes() : current.FrameBytes());
            if (next + 4 > _size) {
                if (_size < kLimitBytes)
                    return false;  // wait for the bytes of the next header
                agreed = false;
                break;
            }
            MPEG::FrameHeader following;
            agreed = MPEG::ParseFrameHeader(base + next, following) && MPEG::HeadersAgree(current, following);
            current = following;
            at = next;
        }
        if (agreed) {
            _synced = true;
            return true;
        }
    }
    return false;
}

}  // namespace media
