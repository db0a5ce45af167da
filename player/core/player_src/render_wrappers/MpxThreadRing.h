#pragma once

// The MPX output's own real-time thread: it pulls the multiplex (encoder and its level meter)
// into a ring of a fixed length, and the MPX device's thread takes its periods from the ring.
// The thread produces at the programme's nominal pace (monotonic clock), so that the encoder
// takes its input as fast as the programme comes; the ring takes up the device clock's drift,
// and the encoder's input/output ratio (SetIoRatio, within +-500 ppm) keeps it half full.
//
// Neither thread allocates, locks or logs synchronously: the ring is single-producer,
// single-consumer on atomics, the device's period buffer is made at construction and lent.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "audio-buffer.h"
#include "media-buffer.h"
#include "media-graph-interfaces.h"
#include "media-stream.h"

namespace media {
class IMpxEncoder;
}

namespace VexoPlayer {

class MpxThreadRing final : public media::IMediaSource {
public:
    // Ratio limits of the fill control.
    static constexpr double kMaxRatioOffset = 500e-6;

    // `format`: the device's mono float format; `upstream` delivers it in blocks; `encoder` is
    // steered; `ringMs` the ring length; `periodFrames` the device period.
    MpxThreadRing(std::shared_ptr<const media::AudioFormat> format, std::shared_ptr<media::IMediaSource> upstream,
                  std::shared_ptr<media::IMpxEncoder> encoder, double ringMs, uint32_t periodFrames,
                  media::MediaStreamID streamId);
    ~MpxThreadRing() override;
    MpxThreadRing(const MpxThreadRing&) = delete;
    MpxThreadRing& operator=(const MpxThreadRing&) = delete;

    // Starts and stops the producing thread (control thread).
    void Start();
    void Stop();

    // ---- the device's side
    media::MediaBuffer GetMediaData() override;
    const media::MediaBuffer* LendMediaData() override;
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType codec, media::MediaStreamID id) override;
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID id) override;
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames, media::MediaStreamID id) override;

    // Any thread.
    double GetFill() const;
    double GetMinFill() const { return _minFill.load(std::memory_order_relaxed); }
    double GetMaxFill() const { return _maxFill.load(std::memory_order_relaxed); }
    uint64_t GetUnderruns() const { return _underruns.load(std::memory_order_relaxed); }

private:
    void _Produce();
    void _FillPeriod();
    // One upstream block into the ring; its frames (0: nothing came).
    uint64_t _PullBlock(bool& overflowNoted);
    void _NoteFill();

    const std::shared_ptr<const media::AudioFormat> _format;
    const std::shared_ptr<media::IMediaSource> _upstream;
    const std::shared_ptr<media::IMpxEncoder> _encoder;
    const media::MediaStreamID _streamId;
    const uint32_t _periodFrames;
    std::vector<float> _ring;
    std::vector<float> _scratch;  // the producer's copy of one upstream block
    std::atomic<uint64_t> _written{0};
    std::atomic<uint64_t> _read{0};
    std::atomic<double> _minFill{1.0};
    std::atomic<double> _maxFill{0.0};
    std::atomic<uint64_t> _underruns{0};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _draining{false};  // the device has taken its first period
    media::MediaBuffer _period;  // lent to the device, refilled by each pull
    std::thread _thread;
};

}  // namespace VexoPlayer
