/*
 * Builds and checks media-graph test data: sources make buffers on demand, and a sink pulls them
 * and flattens their audio into doubles. Data moves only when a consumer calls GetMediaData, so a
 * scripted source's state advances pull by pull, through its script index and its separate audio
 * and video positions. Sample values depend on stream position, not on buffer boundaries, so
 * output can be traced back to the frame it came from. The gate, watchdog and polling helper below
 * serve threaded tests: they hold a pull at a known point, bound a hang and wait for a condition.
 */
#include "graph_test_kit.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "audio-format.h"
#include "media-format.h"
#include "video-position.h"

namespace graph_test_kit {

using media::AudioBuffer;
using media::AudioBufferPtr;
using media::MediaBuffer;
using media::MediaStreamID;

double RampValue(int64_t position, uint32_t channel) {
    // The remainder takes the sign of the dividend, so a negative position needs 61 added to stay
    // on the same ramp. Position -3, channel 0 gives -9, then 52, then 22/64; position 0, channel
    // 1 gives 7, then -23/64. Results stay within -30/64 to 30/64, and each channel repeats after
    // 61 frames.
    const int64_t v = (int64_t(channel) * 7 + position * 3) % 61;
    return double((v < 0 ? v + 61 : v) - 30) / 64.0;
}

std::shared_ptr<const media::VideoFormat> SmallVideoFormat() {
    auto format = std::make_shared<media::VideoFormat>();
    format->Setup(media::VideoCodecType::RGB24, ratio::NaturalRatio32(1, 25), 16, 8, media::ColorSpace::RGB);
    return format;
}

SourceSettings Settings(media::AudioCodecType codec, uint32_t channels, int64_t framesPerBuffer, uint32_t rate) {
    SourceSettings s;
    s.codec = codec;
    s.channels = channels;
    s.framesPerBuffer = framesPerBuffer;
    s.rate = rate;
    return s;
}

namespace {

template <class T>
uint32_t GraphKitCastBit(media::IMediaIfaceBase& view, uint32_t bit) {
    // Calls the view's conversion operator by name; a null result means the cast is not answered
    // and adds no bit.
    return view.operator T*() ? bit : 0;
}

}  // namespace

uint32_t CastMask(media::IMediaIfaceBase& v) {
    using namespace media;
    return GraphKitCastBit<IMediaSource>(v, kCastSource) | GraphKitCastBit<IMediaConnPoint>(v, kCastConnPoint) |
        GraphKitCastBit<ISyncClock>(v, kCastSyncClock) | GraphKitCastBit<IMediaDemultiplexer>(v, kCastDemultiplexer) |
        GraphKitCastBit<IPositionable>(v, kCastPositionable) |
        GraphKitCastBit<IPositionableMediaSource>(v, kCastPositionableSource) |
        GraphKitCastBit<IMediaFile>(v, kCastFile) | GraphKitCastBit<IMediaProcessor>(v, kCastProcessor) |
        GraphKitCastBit<IPositionableMediaProcessor>(v, kCastPositionableProcessor) |
        GraphKitCastBit<IAudioStreamDecoder>(v, kCastAudioDecoder) |
        GraphKitCastBit<IVideoStreamDecoder>(v, kCastVideoDecoder) |
        GraphKitCastBit<IAudioStreamEncoder>(v, kCastAudioEncoder) |
        GraphKitCastBit<IVideoStreamEncoder>(v, kCastVideoEncoder) |
        GraphKitCastBit<IAudioPrerollProcessor>(v, kCastAudioPreroll) |
        GraphKitCastBit<IVideoPrerollProcessor>(v, kCastVideoPreroll) |
        GraphKitCastBit<IMediaStreamGenerator>(v, kCastGenerator) |
        GraphKitCastBit<IMediaStreamRecorder>(v, kCastRecorder) |
        GraphKitCastBit<IAudioDeviceRecorder>(v, kCastAudioDeviceRecorder) |
        GraphKitCastBit<IInternetAudioDeviceRecorder>(v, kCastInternetRecorder) |
        GraphKitCastBit<IVideoDeviceRecorder>(v, kCastVideoDeviceRecorder) |
        GraphKitCastBit<IMediaStreamRenderer>(v, kCastRenderer) |
        GraphKitCastBit<IAudioDeviceRender>(v, kCastAudioDeviceRender) |
        GraphKitCastBit<IInternetAudioDeviceRender>(v, kCastInternetRender) |
        GraphKitCastBit<IVideoDeviceRender>(v, kCastVideoDeviceRender) |
        GraphKitCastBit<IAudioStreamResampler>(v, kCastResampler) |
        GraphKitCastBit<IAudioStreamChannelMixer>(v, kCastChannelMixer) |
        GraphKitCastBit<IGainAdjuster>(v, kCastGainAdjuster) |
        GraphKitCastBit<IChannelConverter>(v, kCastChannelConverter) |
        GraphKitCastBit<IMediaStreamStatistics>(v, kCastStatistics) |
        GraphKitCastBit<IAudioSplitter>(v, kCastSplitter);
}

// ---- ScriptedSource --------------------------------------------------------------------------

ScriptedSource::ScriptedSource(SourceSettings settings)
    : _settings(std::move(settings)),
      _format(std::make_shared<const media::AudioFormat>(_settings.codec, _settings.rate, _settings.channels)),
      _videoFormat(_settings.video ? _settings.video : SmallVideoFormat()),
      _streamId(_settings.streamId),
      _foreignId(std::wstring(L"foreign")) {}

void ScriptedSource::Script(std::initializer_list<Step> steps) {
    // The explicit vector selects the other overload; passing the list on as it is would call this
    // function again.
    Script(std::vector<Step>(steps));
}

// Replaces the script and starts at its first step. Positions, the pull count and the tail step
// carry on from where they were.
void ScriptedSource::Script(std::vector<Step> steps) {
    _script = std::move(steps);
    _next = 0;
}

// Makes the buffer for a given start frame without moving the audio position; GetMediaData decides
// whether the position advances.
AudioBufferPtr ScriptedSource::_MakeAudio(int64_t firstFrame) const {
    const int64_t frames = _settings.framesPerBuffer;
    // For a compressed codec framesPerBuffer is used as a byte count, and no ramp is written into
    // the packet.
    if (media::IsCompressedAudioType(_settings.codec)) {
        AudioBufferPtr packet = AudioBuffer::Allocate(_format, media::ByteCount(uint64_t(frames)));
        packet->SetAudioPositionCounter(firstFrame);
        return packet;
    }
    const uint32_t channels = _settings.channels;
    std::vector<double> samples(size_t(frames) * channels);
    // Samples are interleaved: with 2 channels, frame 3 of channel 1 lands at index 7. The ramp
    // gets the absolute frame, firstFrame + f, so consecutive buffers continue it without a jump.
    for (int64_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c)
            samples[size_t(f) * channels + c] = _settings.constant ? *_settings.constant : RampValue(firstFrame + f, c);
    }
    AudioBufferPtr buffer = AudioBuffer::Allocate(_format, media::SampleCounter(frames));
    buffer->PutAudioToBuffer(samples.data(), frames, channels, false, 0, 0, frames);
    buffer->SetAudioPositionCounter(firstFrame);
    return buffer;
}

media::VideoBufferPtr ScriptedSource::_MakeFrame() {
    media::VideoBufferPtr frame = media::VideoBuffer::Allocate(_videoFormat, media::VideoBuffer::RasterAllocated);
    frame->MakeColor(0xFFFFFFFFu);  // white, unlike the mixer's black frames
    // The first frame is stamped 0, and the counter then points to the next one. The frame is also
    // kept, so that a SameFrame step can hand out the same object.
    frame->SetVideoPositionCounter(_videoFrame++);
    _lastFrame = frame;
    return frame;
}

MediaBuffer ScriptedSource::GetMediaData() {
    ++_pulls;
    // Once the script is used up, _next stays at its end and each further pull takes the tail
    // step. An empty script goes to the tail at once.
    const Step step = _next < _script.size() ? _script[_next++] : _tail;
    MediaBuffer out;
    out.streamId = _streamId;
    switch (step) {
    case Step::Audio:
    case Step::AudioAndVideo:
        out.audio = _MakeAudio(_audioFrame);
        // With 1024 frames per buffer, successive audio steps start at 0, 1024 and 2048.
        _audioFrame += _settings.framesPerBuffer;
        if (step == Step::AudioAndVideo)
            out.video = _MakeFrame();
        break;
    case Step::Video:
        out.video = _MakeFrame();
        break;
    case Step::SameFrame:
        // Before the first video step there is no kept frame, so the buffer goes out without
        // video.
        out.video = _lastFrame;
        break;
    case Step::Empty:
        break;
    case Step::Foreign:
        // The position is read but not advanced, so the stream's next Audio step covers the same
        // frames. A node that wrongly lets this buffer through therefore shows repeated ramp
        // values.
        out.audio = _MakeAudio(_audioFrame);
        out.streamId = _foreignId;
        break;
    case Step::Unidentified:
        out.audio = _MakeAudio(_audioFrame);
        out.streamId = MediaStreamID();
        break;
    }
    _last = out;
    return out;
}

media::AudioCodecType ScriptedSource::SuggestAudioFormat(media::AudioCodecType codec, MediaStreamID id) {
    // Recorded before the id is compared, so a suggestion for another stream is seen too. The
    // three suggestion methods share lastSuggestionId, which holds the id of the latest call to
    // whichever of them.
    lastAudioCodec = codec;
    lastSuggestionId = id;
    return id == _streamId ? _settings.codec : media::AudioCodecType::Undefined;
}

media::VideoCodecType ScriptedSource::SuggestVideoFormat(media::VideoCodecType codec, MediaStreamID id) {
    lastVideoCodec = codec;
    lastSuggestionId = id;
    return id == _streamId ? _videoFormat->GetCodecType() : media::VideoCodecType::Undefined;
}

media::SampleCounter ScriptedSource::SuggestAudioBufferSampleSize(media::SampleCounter frames, MediaStreamID id) {
    lastSampleSize = frames;
    lastSuggestionId = id;
    // Unlike the codec suggestions, this answer does not depend on the stream id.
    return _settings.framesPerBuffer;
}

bool ScriptedSource::SetMediaPosition(double seconds) {
    media::AudioPosition position(0, _settings.rate);
    if (!position.SetSeconds(seconds))
        return false;
    return SetMediaPosition(position);
}

bool ScriptedSource::SetMediaPosition(const media::AudioPosition& position) {
    // The position is taken over into the source's own sample rate first. If that fails, neither
    // counter has moved and the seek is not counted.
    media::AudioPosition own(0, _settings.rate);
    if (!own.Set(position))
        return false;
    _audioFrame = own.GetCount();
    media::VideoPosition video(0, _videoFormat->GetFrameRate());
    // A position that the video format cannot take leaves the video counter where it was, yet the
    // seek still succeeds. The script index is not touched: a seek changes which frames come next,
    // not which steps.
    if (video.Set(position))
        _videoFrame = video.GetCount();
    ++_seeks;
    return true;
}

bool ScriptedSource::SetMediaPosition(const media::VideoPosition& position) {
    // Goes through the audio position, so the audio and video counters are both derived from one
    // value.
    media::AudioPosition audio(0, _settings.rate);
    if (!audio.Set(position))
        return false;
    return SetMediaPosition(audio);
}

// ---- CollectingSink ---------------------------------------------------------------------------

void CollectingSink::Pull(size_t count) {
    // Appends to what earlier pulls kept. Without a source it stores default buffers, so the
    // number of buffers still grows by count.
    for (size_t i = 0; i < count; ++i)
        _buffers.push_back(_source ? _source->GetMediaData() : MediaBuffer());
}

std::vector<double> CollectingSink::AudioSamples() const {
    std::vector<double> all;
    for (const MediaBuffer& b : _buffers) {
        // Empty and video-only buffers add nothing. Channel counts are not kept, so frames can be
        // told apart in the result only if the buffers agree on them.
        if (!b.audio)
            continue;
        const std::vector<double> s = Samples(*b.audio);
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

std::vector<double> Samples(const AudioBuffer& buffer) {
    const int64_t frames = buffer.GetNumPcmSamples();
    const uint32_t channels = buffer.GetNumChannels();
    std::vector<double> out(size_t(frames) * channels);
    // A buffer without frames or channels gives an empty vector, which has no storage to read
    // into.
    if (!out.empty())
        buffer.GetAudioFromBuffer(out.data(), frames, channels, false, 0, 0, frames);
    return out;
}

media::MediaBuffer HookedSource::GetMediaData() {
    // The hook runs to its end before the inner source is asked, so a blocking hook holds back the
    // whole pull. An empty hook is skipped; suggestions are forwarded without running it.
    if (_beforePull)
        _beforePull();
    return _inner->GetMediaData();
}

media::AudioCodecType HookedSource::SuggestAudioFormat(media::AudioCodecType codec, MediaStreamID id) {
    return _inner->SuggestAudioFormat(codec, std::move(id));
}

media::VideoCodecType HookedSource::SuggestVideoFormat(media::VideoCodecType codec, MediaStreamID id) {
    return _inner->SuggestVideoFormat(codec, std::move(id));
}

media::SampleCounter HookedSource::SuggestAudioBufferSampleSize(media::SampleCounter frames, MediaStreamID id) {
    return _inner->SuggestAudioBufferSampleSize(frames, std::move(id));
}

void QueuedSource::PushAudio(const std::shared_ptr<const media::AudioFormat>& format,
                             const std::vector<double>& samples) {
    // Whole frames only: 7 samples in a 2-channel format give 3 frames, and the last sample is
    // dropped. The format must have at least one channel.
    const int64_t frames = int64_t(samples.size() / format->GetNumberOfChannels());
    // With no whole frame an audio buffer is still allocated from the format alone and queued, so
    // it takes up one pull.
    media::AudioBufferPtr audio = frames > 0 ? AudioBuffer::Allocate(format, frames) : AudioBuffer::Allocate(format);
    if (frames > 0)
        audio->PutAudioSamplesToBufferInterleaved(samples.data(), 0, frames);
    media::MediaBuffer buffer;
    buffer.audio = std::move(audio);
    buffer.streamId = _id;
    Push(std::move(buffer));
}

media::MediaBuffer QueuedSource::GetMediaData() {
    ++_pulls;
    // Delivered buffers stay in the queue and only the index moves. A buffer pushed after the
    // queue ran dry is therefore handed out by the next pull.
    if (_next < _queue.size())
        return _queue[_next++];
    media::MediaBuffer empty;
    empty.streamId = _id;
    return empty;
}

void Gate::Wait() {
    std::unique_lock lock(_mutex);
    // Counted and announced under the mutex, which is released only once this thread sleeps in the
    // wait or leaves. So when AwaitArrival sees the count while the gate is closed, the thread is
    // already waiting.
    ++_arrived;
    _cv.notify_all();
    _cv.wait(lock, [this] { return _open; });
}

void Gate::Open() {
    std::lock_guard lock(_mutex);
    // Nothing closes the gate again: later calls to Wait are counted and pass straight through.
    _open = true;
    _cv.notify_all();
}

bool Gate::AwaitArrival(std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    // The count never goes down, so after the first arrival this returns true at once, even if
    // that thread has since moved on.
    return _cv.wait_for(lock, limit, [this] { return _arrived > 0; });
}

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string what) {
    // Started in the constructor body, when the mutex, condition variable and flag already exist.
    // The text is moved into the thread's own closure because the parameter ends with the
    // constructor.
    _thread = std::thread([this, limit, what = std::move(what)] {
        std::unique_lock lock(_mutex);
        // The predicate keeps a spurious wake-up from ending the watch; false means the limit
        // passed with _done still unset.
        if (!_cv.wait_for(lock, limit, [this] { return _done; })) {
            std::fprintf(stderr, "WATCHDOG: %s did not finish within %lld ms\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            // Flushed explicitly because abort need not write out buffered output.
            std::fflush(stderr);
            std::abort();
        }
    });
}

Watchdog::~Watchdog() {
    {
        // Setting the flag under the mutex keeps the notification from falling between the
        // thread's check and its sleep, which would leave it waiting until the limit and then
        // aborting.
        std::lock_guard lock(_mutex);
        _done = true;
    }
    _cv.notify_all();
    // The thread uses this object's members, so it must end before they are destroyed; destroying
    // a joinable std::thread would also terminate the program.
    _thread.join();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is tested once more after the deadline, so a change during the last sleep
        // still counts. The limit does not interrupt a condition that itself blocks.
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace graph_test_kit
