#include "MpxThreadRing.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "audio-format.h"
#include "video-codec-type.h"
#include "debuglog/RtLog.h"
#include "mpx-encoder.h"
#include "os/MyThread.h"

namespace VexoPlayer {

namespace mpx_thread_ring {

// The producer wakes at most this long apart (or a tenth of the ring, if shorter).
constexpr std::chrono::microseconds kMaxWake{2000};
// Proportional gain of the fill control: ratio offset per unit of fill error.
constexpr double kFillGain = 0.004;

}  // namespace mpx_thread_ring

MpxThreadRing::MpxThreadRing(std::shared_ptr<const media::AudioFormat> format,
                             std::shared_ptr<media::IMediaSource> upstream, std::shared_ptr<media::IMpxEncoder> encoder,
                             double ringMs, uint32_t periodFrames, media::MediaStreamID streamId)
    : _format(std::move(format)),
      _upstream(std::move(upstream)),
      _encoder(std::move(encoder)),
      _streamId(std::move(streamId)),
      _periodFrames(std::max<uint32_t>(periodFrames, 1)) {
    const double rate = _format->GetSampleFrequency();
    const size_t frames = std::max<size_t>(static_cast<size_t>(rate * ringMs / 1000.0), 2 * size_t(_periodFrames));
    _ring.assign(frames, 0.0f);
    _scratch.assign(8192, 0.0f);  // the encoder's blocks are 1024 frames unless suggested otherwise
    _period.audio = media::AudioBuffer::Allocate(std::const_pointer_cast<media::AudioFormat>(_format),
                                                 media::SampleCounter(int64_t(_periodFrames)));
    _period.streamId = _streamId;
}

MpxThreadRing::~MpxThreadRing() {
    Stop();
}

void MpxThreadRing::Start() {
    if (_thread.joinable())
        return;
    // Half full of silence: the device starts with as much room to either side.
    _read.store(0);
    _written.store(_ring.size() / 2);
    _stop.store(false);
    _thread = std::thread([this] { _Produce(); });
}

void MpxThreadRing::Stop() {
    _stop.store(true);
    if (_thread.joinable())
        _thread.join();
}

double MpxThreadRing::GetFill() const {
    const uint64_t written = _written.load(std::memory_order_acquire);
    const uint64_t read = _read.load(std::memory_order_acquire);
    return written >= read ? double(written - read) / double(_ring.size()) : 0.0;
}

void MpxThreadRing::_NoteFill() {
    const double fill = GetFill();
    if (fill < _minFill.load(std::memory_order_relaxed))
        _minFill.store(fill, std::memory_order_relaxed);
    if (fill > _maxFill.load(std::memory_order_relaxed))
        _maxFill.store(fill, std::memory_order_relaxed);
}

void MpxThreadRing::_Produce() {
    os::MyThread::MakeCurrentThreadRealtime(os::DispatchRealtimeFifo, -5);
    using Clock = std::chrono::steady_clock;
    const double rate = _format->GetSampleFrequency();
    const auto wake = std::min<std::chrono::microseconds>(
        mpx_thread_ring::kMaxWake,
        std::chrono::microseconds(static_cast<int64_t>(_ring.size() * 100000.0 / rate)));
    Clock::time_point last = Clock::now();
    double due = 0.0;  // output frames owed at the nominal pace
    double ratio = 1.0;
    bool overflowNoted = false;
    const size_t size = _ring.size();
    while (!_stop.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(wake);
        const Clock::time_point now = Clock::now();
        if (!_draining.load(std::memory_order_acquire)) {
            last = now;  // the pace starts with the device's first period
            continue;
        }
        due += std::chrono::duration<double>(now - last).count() * rate / ratio;
        last = now;
        // A device that drains in bursts (or a stall of this thread) moves the fill faster than
        // the ratio can: past a tenth from the middle the fill is set right at once, so that the
        // whole other half of the ring is left for the next stall.
        const double fill = GetFill();
        if (fill < 0.4)
            due = std::max(due, (0.5 - fill) * double(size));
        else if (fill > 0.6)
            due = 0.0;
        due = std::min(due, double(size));
        while (due >= 1.0 && !_stop.load(std::memory_order_relaxed)) {
            const uint64_t produced = _PullBlock(overflowNoted);
            if (produced == 0)
                break;
            due -= double(produced);
        }
        _NoteFill();
        // Over half full: the device is slower than the nominal pace, so make less output per
        // input (a higher ratio), and the other way round.
        const double offset =
            std::clamp((GetFill() - 0.5) * mpx_thread_ring::kFillGain, -kMaxRatioOffset, kMaxRatioOffset);
        const double wanted = 1.0 + offset;
        if (wanted != ratio && _encoder && _encoder->SetIoRatio(float(wanted), uint64_t(rate / 100)))
            ratio = wanted;
    }
}

uint64_t MpxThreadRing::_PullBlock(bool& overflowNoted) {
    media::MediaBuffer block = _upstream->GetMediaData();
    if (!block.audio)
        return 0;
    const int64_t frames = std::min<int64_t>(block.audio->GetNumPcmSamples(), int64_t(_scratch.size()));
    if (frames <= 0)
        return 0;
    block.audio->GetAudioSamplesFromBufferInterleaved(_scratch.data(), 0, frames);
    const size_t size = _ring.size();
    const uint64_t read = _read.load(std::memory_order_acquire);
    uint64_t written = _written.load(std::memory_order_relaxed);
    const uint64_t room = size - (written - read);
    const uint64_t take = std::min<uint64_t>(room, uint64_t(frames));
    if (take < uint64_t(frames) && !overflowNoted) {
        rtlog::Write(1, "MpxThreadRing: ring full, %lld frames dropped", static_cast<long long>(frames - take));
        overflowNoted = true;
    }
    for (uint64_t i = 0; i < take; ++i)
        _ring[(written + i) % size] = _scratch[i];
    written += take;
    _written.store(written, std::memory_order_release);
    return uint64_t(frames);
}

void MpxThreadRing::_FillPeriod() {
    _draining.store(true, std::memory_order_release);
    float* out = reinterpret_cast<float*>(_period.audio->GetSampleMemoryPtrByOffset(0));
    const size_t size = _ring.size();
    const uint64_t written = _written.load(std::memory_order_acquire);
    uint64_t read = _read.load(std::memory_order_relaxed);
    const uint64_t have = std::min<uint64_t>(written - read, _periodFrames);
    for (uint64_t i = 0; i < have; ++i)
        out[i] = _ring[(read + i) % size];
    if (have < _periodFrames) {
        std::memset(out + have, 0, (_periodFrames - have) * sizeof(float));
        _underruns.fetch_add(1, std::memory_order_relaxed);
    }
    read += have;
    _read.store(read, std::memory_order_release);
    _NoteFill();
}

const media::MediaBuffer* MpxThreadRing::LendMediaData() {
    _FillPeriod();
    return &_period;
}

media::MediaBuffer MpxThreadRing::GetMediaData() {
    _FillPeriod();
    media::MediaBuffer copy;
    copy.audio = media::AudioBuffer::Allocate(*_period.audio);
    copy.streamId = _streamId;
    return copy;
}

media::AudioCodecType MpxThreadRing::SuggestAudioFormat(media::AudioCodecType codec, media::MediaStreamID) {
    if (codec == media::AudioCodecType::Undefined || codec == _format->GetCodecType())
        return _format->GetCodecType();
    return media::AudioCodecType::Undefined;
}

media::VideoCodecType MpxThreadRing::SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) {
    return media::VideoCodecType{};
}

media::SampleCounter MpxThreadRing::SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) {
    return media::SampleCounter(int64_t(_periodFrames));
}

}  // namespace VexoPlayer
