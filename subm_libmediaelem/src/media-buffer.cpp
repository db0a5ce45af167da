/*
 * Answers the time queries of MediaBuffer through one template, MediaBufferTime, so that start,
 * end and duration follow the same choice between audio and video. Each method passes one function
 * that fetches a position from the audio, one that does so for the video, and one that converts
 * the result to seconds or microseconds.
 */
#include "media-buffer.h"

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "video-buffer.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_buffer_library_holder;

// A frame period with a zero in either half gives no usable time, so such video is treated as if
// it were absent.
bool MediaBufferHasPeriod(const VideoPosition& position) {
    return position.GetFramePeriod().numerator != 0 && position.GetFramePeriod().denominator != 0;
}

// One rule for all six queries: audio with a rate wins, then video with a whole period, else 0.
template <class R, class AudioQuery, class VideoQuery, class Convert>
R MediaBufferTime(const MediaBuffer& buffer, AudioQuery audioQuery, VideoQuery videoQuery, Convert convert) {
    if (buffer.audio) {
        const AudioPosition position = audioQuery(*buffer.audio);
        // The rate is tested on the fetched position. Audio without a rate does not end the
        // search: the video, if present, still gets its turn.
        if (position.GetSampleRate() != 0)
            return convert(position);
    }
    if (buffer.video) {
        const VideoPosition position = videoQuery(*buffer.video);
        if (MediaBufferHasPeriod(position))
            return convert(position);
    }
    // Callers cannot tell this 0 from a real position of 0.
    return R{};
}

constexpr auto kAudioBufferStart = [](const AudioBuffer& b) { return b.GetAudioPosition(); };
constexpr auto kAudioBufferEnd = [](const AudioBuffer& b) { return b.GetEndingAudioPosition(); };
// Lengths are fetched as position objects too, so the same rate test and conversion serve them as
// serve the start and end.
constexpr auto kAudioBufferLength = [](const AudioBuffer& b) { return b.GetBufferDuration(); };
constexpr auto kVideoBufferStart = [](const VideoBuffer& b) { return b.GetVideoPosition(); };
constexpr auto kVideoBufferEnd = [](const VideoBuffer& b) { return b.GetEndingVideoPosition(); };
constexpr auto kVideoBufferLength = [](const VideoBuffer& b) { return b.GetBufferDuration(); };
// The generic parameter lets one converter take both audio and video positions, which
// MediaBufferTime needs, as it calls the same convert in both branches.
constexpr auto kMediaBufferSeconds = [](const auto& p) { return p.GetSeconds(); };
constexpr auto kMediaBufferMicrosecs = [](const auto& p) { return p.GetMicrosecs(); };

}  // namespace

double MediaBuffer::GetPosSeconds() const {
    return MediaBufferTime<double>(*this, kAudioBufferStart, kVideoBufferStart, kMediaBufferSeconds);
}

int64_t MediaBuffer::GetPosMicroseconds() const {
    return MediaBufferTime<int64_t>(*this, kAudioBufferStart, kVideoBufferStart, kMediaBufferMicrosecs);
}

double MediaBuffer::GetEndingPosSeconds() const {
    return MediaBufferTime<double>(*this, kAudioBufferEnd, kVideoBufferEnd, kMediaBufferSeconds);
}

int64_t MediaBuffer::GetEndingPosMicroseconds() const {
    return MediaBufferTime<int64_t>(*this, kAudioBufferEnd, kVideoBufferEnd, kMediaBufferMicrosecs);
}

double MediaBuffer::GetDurationSeconds() const {
    return MediaBufferTime<double>(*this, kAudioBufferLength, kVideoBufferLength, kMediaBufferSeconds);
}

int64_t MediaBuffer::GetDurationMicrosecs() const {
    return MediaBufferTime<int64_t>(*this, kAudioBufferLength, kVideoBufferLength, kMediaBufferMicrosecs);
}

}  // namespace media
