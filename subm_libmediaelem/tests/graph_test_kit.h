#pragma once

// Test support for the media-graph nodes: a scripted, positionable source, a collecting sink and
// the query-cast table of a node view.
//
//     auto source = std::make_shared<graph_test_kit::ScriptedSource>(graph_test_kit::SourceSettings{});
//     source->Script({Step::Audio, Step::Foreign, Step::Video});   // then Empty for ever
//     graph_test_kit::CollectingSink sink(node);
//     sink.Pull(3);
//
// Audio is a ramp whose sample at stream frame p, channel c is RampValue(p, c): a multiple of
// 1/64, exact in every PCM sample type, so converted and mixed output can be checked sample by
// sample against the positions it came from.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "media-buffer.h"
#include "media-graph-interfaces.h"
#include "media-stream.h"
#include "video-buffer.h"
#include "video-format.h"

namespace graph_test_kit {

// The ramp: ((7c + 3p) mod 61 - 30) / 64.
double RampValue(int64_t position, uint32_t channel);

// A small raster format: RGB24, 16 x 8 pixels, 25 frames per second.
std::shared_ptr<const media::VideoFormat> SmallVideoFormat();

// The 30 query casts as bits, in slot order.
enum CastBit : uint32_t {
    kCastSource = 1u << 0,
    kCastConnPoint = 1u << 1,
    kCastSyncClock = 1u << 2,
    kCastDemultiplexer = 1u << 3,
    kCastPositionable = 1u << 4,
    kCastPositionableSource = 1u << 5,
    kCastFile = 1u << 6,
    kCastProcessor = 1u << 7,
    kCastPositionableProcessor = 1u << 8,
    kCastAudioDecoder = 1u << 9,
    kCastVideoDecoder = 1u << 10,
    kCastAudioEncoder = 1u << 11,
    kCastVideoEncoder = 1u << 12,
    kCastAudioPreroll = 1u << 13,
    kCastVideoPreroll = 1u << 14,
    kCastGenerator = 1u << 15,
    kCastRecorder = 1u << 16,
    kCastAudioDeviceRecorder = 1u << 17,
    kCastInternetRecorder = 1u << 18,
    kCastVideoDeviceRecorder = 1u << 19,
    kCastRenderer = 1u << 20,
    kCastAudioDeviceRender = 1u << 21,
    kCastInternetRender = 1u << 22,
    kCastVideoDeviceRender = 1u << 23,
    kCastResampler = 1u << 24,
    kCastChannelMixer = 1u << 25,
    kCastGainAdjuster = 1u << 26,
    kCastChannelConverter = 1u << 27,
    kCastStatistics = 1u << 28,
    kCastSplitter = 1u << 29,
};
constexpr uint32_t kProcessorCasts = kCastSource | kCastConnPoint | kCastProcessor;

// Which casts the view answers (non-null), one bit each.
uint32_t CastMask(media::IMediaIfaceBase& view);

struct SourceSettings {
    media::AudioCodecType codec = media::AudioCodecType::PCM16Fixed;
    uint32_t rate = 48000;
    uint32_t channels = 2;
    int64_t framesPerBuffer = 1024;
    std::wstring streamId = L"scripted";
    // Every sample this value instead of the ramp.
    std::optional<double> constant;
    // Format of the frames of Video and AudioAndVideo steps (SmallVideoFormat when null).
    std::shared_ptr<const media::VideoFormat> video;
    // What GetMediaDuration answers, in seconds.
    double duration = 0.0;
};

// Settings of the common kinds: the codec, channels and buffer size, the rest at their defaults.
SourceSettings Settings(media::AudioCodecType codec, uint32_t channels, int64_t framesPerBuffer, uint32_t rate = 48000);

// What one pull of a ScriptedSource returns.
enum class Step {
    Audio,          // framesPerBuffer frames of the stream at the current audio position (with a
                    // compressed codec: a packet of framesPerBuffer bytes standing for as many frames)
    AudioAndVideo,  // Audio plus one frame at the current video position
    Video,          // one frame only
    Empty,          // nothing (with the stream id)
    Foreign,        // an audio buffer of the stream "foreign"; positions do not move
    Unidentified,   // an audio buffer with a cleared stream id; positions do not move
    SameFrame,      // the frame object of the last video step again (video only)
};

// A source that plays a script of steps, one per pull, then repeats its tail step for ever
// (Empty unless set otherwise). Pulled by one thread at a time; its counters may be read by any.
class ScriptedSource : public media::IPositionableMediaSource {
public:
    explicit ScriptedSource(SourceSettings settings = {});

    void Script(std::initializer_list<Step> steps);
    void Script(std::vector<Step> steps);
    void SetTail(Step tail) { _tail = tail; }

    media::MediaBuffer GetMediaData() override;
    // Answers its own codec for its own stream (whatever is requested) and records the call.
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType codec, media::MediaStreamID id) override;
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID id) override;
    // Answers framesPerBuffer and records the call.
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames, media::MediaStreamID id) override;

    bool SetMediaPosition(double seconds) override;
    bool SetMediaPosition(const media::AudioPosition& position) override;
    bool SetMediaPosition(const media::VideoPosition& position) override;
    double GetMediaDuration() const override { return _settings.duration; }

    int Pulls() const { return _pulls.load(); }
    // SetMediaPosition calls that took their position.
    int Seeks() const { return _seeks; }
    const media::MediaBuffer& LastDelivered() const { return _last; }
    const media::MediaStreamID& StreamId() const { return _streamId; }
    const std::shared_ptr<const media::AudioFormat>& AudioFormat() const { return _format; }
    int64_t NextAudioFrame() const { return _audioFrame; }

    // The arguments of the last suggestions.
    media::AudioCodecType lastAudioCodec{};
    media::VideoCodecType lastVideoCodec{};
    int64_t lastSampleSize = -1;
    media::MediaStreamID lastSuggestionId;

private:
    media::AudioBufferPtr _MakeAudio(int64_t firstFrame) const;
    media::VideoBufferPtr _MakeFrame();

    SourceSettings _settings;
    std::shared_ptr<const media::AudioFormat> _format;
    std::shared_ptr<const media::VideoFormat> _videoFormat;
    media::MediaStreamID _streamId;
    media::MediaStreamID _foreignId;
    std::vector<Step> _script;
    size_t _next = 0;
    Step _tail = Step::Empty;
    int64_t _audioFrame = 0;
    int64_t _videoFrame = 0;
    media::MediaBuffer _last;
    media::VideoBufferPtr _lastFrame;
    std::atomic<int> _pulls{0};
    int _seeks = 0;
};

// The consumer at the end of a chain: pulls its source and keeps what it got.
class CollectingSink : public media::IMediaConnPoint {
public:
    CollectingSink() = default;
    explicit CollectingSink(std::shared_ptr<media::IMediaSource> source) : _source(std::move(source)) {}

    void ConnectMediaSource(std::shared_ptr<media::IMediaSource> source) override { _source = std::move(source); }
    std::shared_ptr<media::IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(media::MediaStreamID, media::MediaType) override {}

    // Pulls `count` times and keeps every buffer.
    void Pull(size_t count);
    const std::vector<media::MediaBuffer>& Buffers() const { return _buffers; }
    void Clear() { _buffers.clear(); }
    // The audio of the kept buffers, interleaved, in pull order.
    std::vector<double> AudioSamples() const;

private:
    std::shared_ptr<media::IMediaSource> _source;
    std::vector<media::MediaBuffer> _buffers;
};

// A source in front of another that runs a hook before every pull (a delay, a gate) on the
// pulling thread.
class HookedSource : public media::IMediaSource {
public:
    HookedSource(std::shared_ptr<media::IMediaSource> inner, std::function<void()> beforePull)
        : _inner(std::move(inner)), _beforePull(std::move(beforePull)) {}

    media::MediaBuffer GetMediaData() override;
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType codec, media::MediaStreamID id) override;
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID id) override;
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames, media::MediaStreamID id) override;

private:
    std::shared_ptr<media::IMediaSource> _inner;
    std::function<void()> _beforePull;
};

// A source that hands out the buffers it was given, in order, then empty buffers of its stream.
class QueuedSource : public media::IMediaSource {
public:
    explicit QueuedSource(media::MediaStreamID id = media::MediaStreamID(std::wstring(L"queued"))) : _id(std::move(id)) {}

    void Push(media::MediaBuffer buffer) { _queue.push_back(std::move(buffer)); }
    // An audio buffer of the queue's stream holding the interleaved samples, converted into the
    // format (which gives the channel count).
    void PushAudio(const std::shared_ptr<const media::AudioFormat>& format, const std::vector<double>& samples);
    const media::MediaStreamID& StreamId() const { return _id; }
    size_t Left() const { return _queue.size() - _next; }
    int Pulls() const { return _pulls; }

    media::MediaBuffer GetMediaData() override;
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        return media::AudioCodecType::Undefined;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override {
        return media::VideoCodecType::Undefined;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override { return 0; }

private:
    media::MediaStreamID _id;
    std::vector<media::MediaBuffer> _queue;
    size_t _next = 0;
    int _pulls = 0;
};

// A gate that pulls may wait at: closed until Open; Arrived tells whether somebody waits.
class Gate {
public:
    void Wait();
    void Open();
    // Waits (bounded) until a thread waits at the gate; false on time-out.
    bool AwaitArrival(std::chrono::milliseconds limit);

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
    int _arrived = 0;
};

// Fails the test and ends the program when it is not destroyed in time: a hang in threaded code
// must fail CI, not stall it.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::string what);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _done = false;
    std::thread _thread;
};

// Polls the condition every millisecond until it holds or the limit has passed.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A buffer's frames as interleaved doubles, whatever its layout.
std::vector<double> Samples(const media::AudioBuffer& buffer);

}  // namespace graph_test_kit
