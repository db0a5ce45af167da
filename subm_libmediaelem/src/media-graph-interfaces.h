#pragma once

// The interfaces every node of the pull-model media graph shares. Nodes are made by free
// factory functions that return a shared pointer to their interface; each node holds its
// upstream node by shared pointer (ConnectMediaSource), and data moves only when the consumer at
// the end of the chain calls GetMediaData, which calls its source, and so on upwards.
//
// What a node can do is asked through the query casts of IMediaIfaceBase instead of run-time
// type information: every cast returns null unless the node implements that interface. The
// inheritance is ordinary, not virtual, so a node that joins two branches (a processor is a
// source and a connection point) holds two IMediaIfaceBase views of itself; a cast declared by
// an interface on one branch is answered only by the views of that branch, while a cast declared
// by an interface that joins branches is answered by both. media::Cast wraps a query cast into a
// shared pointer that shares the node's ownership.
//
// Conventions every node follows:
// - An empty MediaBuffer (neither audio nor video) from a pull means there is nothing now: a
//   finite source has ended, a live one has no data yet. HasEnded, asked after such a pull,
//   tells the two apart; a consumer that must keep time (a render) plays silence for the rest.
//   A node without a source returns an empty buffer with a cleared stream id.
// - A node that works on one stream owns one MediaStreamID. While it is cleared the node adopts
//   an independent copy of the first non-cleared id it meets (in a pull or a format request);
//   buffers of other streams, buffers without audio and buffers with a cleared id pass through
//   unchanged, and requests for other streams are answered Undefined (or 0).
// - SuggestAudioFormat with a codec asks for it on a stream and is answered with the codec the
//   node will deliver (Undefined: refused); with Undefined it only asks what the node delivers.
// - Reset returns a processor to the state its factory made (disconnected, stream forgotten,
//   settings at their defaults); ClearProcessingState drops only the data in flight.
// - Nodes are created with statistics off.
//
// A chain is pulled by one thread at a time. Control calls from other threads are allowed only
// where a node says so.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <type_traits>

class ErrInfo;

namespace media {

class AudioFormat;
class AudioPosition;
class MediaBuffer;
class MediaStreamID;
class VideoPosition;
struct SampleCounter;
enum class AudioCodecType : uint32_t;
enum class VideoCodecType : uint32_t;
enum class MediaType : uint32_t;

// The node interfaces, in the order of the query casts.
class IMediaSource;
class IMediaConnPoint;
class ISyncClock;
class IMediaDemultiplexer;
class IPositionable;
class IPositionableMediaSource;
class IMediaFile;
class IMediaProcessor;
class IPositionableMediaProcessor;
class IAudioStreamDecoder;
class IVideoStreamDecoder;
class IAudioStreamEncoder;
class IVideoStreamEncoder;
class IAudioPrerollProcessor;
class IVideoPrerollProcessor;
class IMediaStreamGenerator;
class IMediaStreamRecorder;
class IAudioDeviceRecorder;
class IInternetAudioDeviceRecorder;
class IVideoDeviceRecorder;
class IMediaStreamRenderer;
class IAudioDeviceRender;
class IInternetAudioDeviceRender;
class IVideoDeviceRender;
class IAudioStreamResampler;
class IAudioStreamChannelMixer;
class IGainAdjuster;
class IChannelConverter;
class IMediaStreamStatistics;
class IAudioSplitter;

// Base of the parameter records that renders and recorders take in Init (base-param-struct.h).
struct BaseParamStruct;

class IMediaIfaceBase {
public:
    virtual ~IMediaIfaceBase() = default;

    virtual operator IMediaSource*() { return nullptr; }
    virtual operator IMediaConnPoint*() { return nullptr; }
    virtual operator ISyncClock*() { return nullptr; }
    virtual operator IMediaDemultiplexer*() { return nullptr; }
    virtual operator IPositionable*() { return nullptr; }
    virtual operator IPositionableMediaSource*() { return nullptr; }
    virtual operator IMediaFile*() { return nullptr; }
    virtual operator IMediaProcessor*() { return nullptr; }
    virtual operator IPositionableMediaProcessor*() { return nullptr; }
    virtual operator IAudioStreamDecoder*() { return nullptr; }
    virtual operator IVideoStreamDecoder*() { return nullptr; }
    virtual operator IAudioStreamEncoder*() { return nullptr; }
    virtual operator IVideoStreamEncoder*() { return nullptr; }
    virtual operator IAudioPrerollProcessor*() { return nullptr; }
    virtual operator IVideoPrerollProcessor*() { return nullptr; }
    virtual operator IMediaStreamGenerator*() { return nullptr; }
    virtual operator IMediaStreamRecorder*() { return nullptr; }
    virtual operator IAudioDeviceRecorder*() { return nullptr; }
    virtual operator IInternetAudioDeviceRecorder*() { return nullptr; }
    virtual operator IVideoDeviceRecorder*() { return nullptr; }
    virtual operator IMediaStreamRenderer*() { return nullptr; }
    virtual operator IAudioDeviceRender*() { return nullptr; }
    virtual operator IInternetAudioDeviceRender*() { return nullptr; }
    virtual operator IVideoDeviceRender*() { return nullptr; }
    virtual operator IAudioStreamResampler*() { return nullptr; }
    virtual operator IAudioStreamChannelMixer*() { return nullptr; }
    virtual operator IGainAdjuster*() { return nullptr; }
    virtual operator IChannelConverter*() { return nullptr; }
    // Null from every IMediaIfaceBase view, also of nodes that keep statistics: reach those
    // through the node's own interface, which derives from IMediaStreamStatistics.
    virtual operator IMediaStreamStatistics*() { return nullptr; }
    virtual operator IAudioSplitter*() { return nullptr; }
};

// The pull side.
class IMediaSource : public IMediaIfaceBase {
public:
    operator IMediaSource*() override { return this; }

    virtual MediaBuffer GetMediaData() = 0;
    // The next buffer, lent instead of shared, from a node that keeps what it hands out: it
    // stays valid until the node is pulled again (by either call), reset or destroyed, so a
    // consumer done with it by then keeps no handle and touches no reference count. Null from a
    // node that does not lend; nothing was pulled then, and GetMediaData pulls.
    virtual const MediaBuffer* LendMediaData() { return nullptr; }
    // The codec the node will deliver on that stream; Undefined when it does not deliver the
    // stream or refuses. Undefined as the codec only asks.
    virtual AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) = 0;
    virtual VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) = 0;
    // The buffer size in frames the node will deliver on that stream; 0 when it has no answer.
    virtual SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) = 0;
    // Asked on the pulling thread after a pull gave an empty buffer: true when that buffer
    // meant the end (a finite source that will deliver nothing more), false when there is only
    // nothing yet (a live source, a read that has not caught up). A source that cannot tell
    // answers false, so that its consumer goes on rather than stopping for good.
    virtual bool HasEnded() { return false; }
};

// The input side.
class IMediaConnPoint : public IMediaIfaceBase {
public:
    operator IMediaConnPoint*() override { return this; }

    // The node's only reference to its source, replacing the previous one; null disconnects.
    virtual void ConnectMediaSource(std::shared_ptr<IMediaSource> source) = 0;
    virtual std::shared_ptr<IMediaSource> QueryMediaSource() const = 0;
    // Names the stream a one-stream node works on; ignored for another media type.
    virtual void SelectStreamToProcess(MediaStreamID id, MediaType type) = 0;
};

// Every filter node of the graph.
class IMediaProcessor : public IMediaSource, public IMediaConnPoint {
public:
    operator IMediaSource*() override { return this; }
    operator IMediaConnPoint*() override { return this; }
    operator IMediaProcessor*() override { return this; }

    // A processor has ended when its source has (it answers empty only once its source did).
    bool HasEnded() override {
        const std::shared_ptr<IMediaSource> source = QueryMediaSource();
        return source && source->HasEnded();
    }

    // Back to the state the factory made: disconnected, stream and learned formats forgotten,
    // settings at their defaults. Connect again before the next pull.
    virtual void Reset() = 0;
    // Drops the data in flight only (pending samples, filter memory), so that the next pull
    // starts clean after the source was repositioned.
    virtual void ClearProcessingState() = 0;
};

// The clock of a render or recorder.
class ISyncClock : public IMediaIfaceBase {
public:
    operator ISyncClock*() override { return this; }

    // Seconds of media rendered (or recorded) so far.
    virtual double GetClock() const = 0;
    virtual void SetClockCallback(std::function<void(double)> callback) = 0;
};

class IPositionable {
public:
    virtual ~IPositionable() = default;

    // True when the position was taken.
    virtual bool SetMediaPosition(double seconds) = 0;
    virtual bool SetMediaPosition(const AudioPosition& position) = 0;
    virtual bool SetMediaPosition(const VideoPosition& position) = 0;
    // Seconds.
    virtual double GetMediaDuration() const = 0;
};

class IPositionableMediaSource : public IMediaSource, public IPositionable {
public:
    operator IPositionable*() override { return this; }
    operator IPositionableMediaSource*() override { return this; }

    // A positionable source has a duration: an empty pull is its end.
    bool HasEnded() override { return true; }
};

class IPositionableMediaProcessor : public IMediaProcessor, public IPositionable {
public:
    operator IPositionable*() override { return this; }
    operator IPositionableMediaProcessor*() override { return this; }
};

class IMediaStreamRenderer : public IMediaConnPoint, public ISyncClock {
public:
    operator IMediaStreamRenderer*() override { return this; }

    virtual ErrInfo Init(BaseParamStruct& params) = 0;
    virtual void Deinit() = 0;
    virtual ErrInfo Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
};

class IMediaStreamRecorder : public IMediaSource, public ISyncClock {
public:
    operator IMediaStreamRecorder*() override { return this; }

    virtual ErrInfo Init(BaseParamStruct& params) = 0;
    virtual void Deinit() = 0;
    virtual ErrInfo Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
};

// Measurements of a node; off at creation.
class IMediaStreamStatistics {
public:
    virtual ~IMediaStreamStatistics() = default;

    virtual void EnableStatistic(bool enable) = 0;
    virtual bool IsEnabledStatistic() const = 0;
    // The figures gathered since the previous collection, as "STATISTICS: " blocks; nothing while
    // statistics are off.
    virtual void CollectStatistic(std::wostream& os) = 0;
    virtual operator IMediaStreamStatistics*() { return this; }
};

// Decodes compressed buffers of one stream into PCM buffers of a fixed length.
class IAudioStreamDecoder : public IMediaProcessor {
public:
    operator IAudioStreamDecoder*() override { return this; }

    virtual bool SetupAudioDecoder(std::shared_ptr<const AudioFormat> format) = 0;
};

// Encodes PCM buffers of one stream into compressed buffers.
class IAudioStreamEncoder : public IMediaProcessor {
public:
    operator IAudioStreamEncoder*() override { return this; }

    // Prepares the codec for the compressed target format; false when it cannot encode to it.
    virtual bool SetupAudioEncoder(std::shared_ptr<const AudioFormat> format) = 0;
    // Null before a successful SetupAudioEncoder.
    virtual std::shared_ptr<const AudioFormat> QueryEncoderAudioFormat() const = 0;
};

// The node's view of interface T, sharing the node's ownership; empty when the node is empty or
// does not answer that cast. A conversion to a base interface needs no query.
template <class T, class U>
std::shared_ptr<T> Cast(const std::shared_ptr<U>& node) {
    if (!node)
        return {};
    if constexpr (std::is_convertible_v<U*, T*>) {
        return std::shared_ptr<T>(node, static_cast<T*>(node.get()));
    } else {
        T* view = node->operator T*();
        if (!view)
            return {};
        return std::shared_ptr<T>(node, view);
    }
}

}  // namespace media
