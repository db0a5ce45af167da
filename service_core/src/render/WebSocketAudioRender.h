#pragma once

// The programme as MP3 for browser clients, in chunked binary messages (all integers
// little-endian; each chunk is a 4-character tag, a 32-bit payload length and the payload):
//
//   "tokn" + "bmsg"  once at Start: the device id (UTF-8), then codec type (24 = MP3), sample
//                    rate (Hz), channels and bit rate (kbit/s), four unsigned 32-bit integers;
//   "tokn" + "wpfl"  on each web PFL switch: the device id, then one byte (1 on, 0 off) and the
//                    source id (UTF-8);
//   "tokn" + "mdat"  every send period: the device id, then the whole MP3 frames encoded since
//                    the last message (a period without a frame sends nothing).
//
// The output device (the player's "Null" device, which paces the programme) pulls the
// programme through the tap, which copies its PCM into a ring of 2 s. The sender thread wakes
// every period, encodes what the ring holds with the Layer III encoder node and hands the
// message to the send function. The tap allocates, locks and logs nothing; the sender reuses
// its buffers, and the encoder node its frame buffers, so a warm sender allocates nothing until
// the send function.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BinaryBuffer.h"
#include "audiodevs/stream-audio-format.h"
#include "errors/ErrInfo.h"
#include "media-graph-interfaces.h"

namespace media {
class AudioFormat;
}

namespace Core {

class WebSocketAudioPcmRing;

// Encoding and chunking: PCM in, messages out. One thread feeds and packs (the sender), or
// the tap feeds from the device thread while the sender packs.
class WebSocketAudioPacker {
public:
    // Fails for any codec other than MP3 and for a rate, channel count or bit rate the Layer III
    // encoder refuses.
    static std::unique_ptr<WebSocketAudioPacker> Create(const std::string& deviceId,
                                                        const media::StreamAudioFormat& format,
                                                        double ringSeconds, ErrInfo& error);
    ~WebSocketAudioPacker();

    // The PCM the packer takes: interleaved 32-bit float at the stream's rate and channels.
    std::shared_ptr<media::AudioFormat> GetPcmFormat() const { return _pcmFormat; }
    // Copies interleaved frames into the ring; frames beyond its room are dropped (counted).
    // Wait-free, allocates nothing.
    void Feed(const float* interleaved, int64_t frames);
    // Encodes what the ring holds; the message ("tokn" + "mdat") is empty when no whole frame
    // came out. The reference stays valid until the next call.
    const std::vector<uint8_t>& Pack();
    // "tokn" + "bmsg" and "tokn" + "wpfl" (see above).
    std::vector<uint8_t> MakeFormatMessage() const;
    std::vector<uint8_t> MakePflMessage(const std::string& sourceId, bool on) const;
    uint64_t DroppedFrames() const;
    uint64_t EncodedBytes() const { return _encodedBytes; }
    // The sender's side: lets go of the audio fed so far without encoding it.
    void Discard();

private:
    WebSocketAudioPacker() = default;
    void _AppendToken(BinaryBuffer& buffer) const;

    std::string _deviceId;
    media::StreamAudioFormat _format;
    std::shared_ptr<media::AudioFormat> _pcmFormat;
    std::shared_ptr<WebSocketAudioPcmRing> _ring;  // also the encoder's source
    std::shared_ptr<media::IMediaSource> _encoder;
    BinaryBuffer _pending;  // encoded bytes after the last whole frame
    BinaryBuffer _frames;   // the MP3 frames of one message
    BinaryBuffer _message;  // reused
    uint64_t _encodedBytes = 0;
};

// The render's end in the graph: the device pulls it; it pulls the programme.
class WebSocketAudioRender final : public media::IMediaSource {
public:
    using SendFunction = std::function<void(const std::vector<uint8_t>& message)>;
    // Whether anybody receives the messages now (the sender thread asks once a period).
    using ListeningFunction = std::function<bool()>;

    // The packer's failure is returned in `error`.
    static std::shared_ptr<WebSocketAudioRender> Create(const std::string& deviceId,
                                                        const media::StreamAudioFormat& format, uint32_t periodMs,
                                                        SendFunction send, ErrInfo& error);
    ~WebSocketAudioRender() override;

    std::shared_ptr<media::AudioFormat> GetPcmFormat() const { return _packer->GetPcmFormat(); }
    // The programme already in GetPcmFormat(); set while stopped.
    void ConnectMediaSource(std::shared_ptr<media::IMediaSource> source) { _source = std::move(source); }
    // Set while stopped; empty (the default): always. While nobody listens the audio of each
    // period is let go unencoded, so an output without clients costs no encoding, and the sender
    // asks again only when woken (WakeListening) or after a second.
    void SetListening(ListeningFunction listening) { _listening = std::move(listening); }
    // Sends "bmsg" and starts the sender thread.
    void Start();
    // Stops the sender thread (a message being sent is finished first).
    void Stop();
    // Any thread: "wpfl" goes out with the next message.
    void OnWebPfl(const std::string& sourceId, bool on);
    // Any thread: somebody may listen now; the sender asks the listening function at once.
    void WakeListening();
    uint64_t SentMessages() const { return _sent.load(std::memory_order_relaxed); }
    uint64_t DroppedFrames() const { return _packer->DroppedFrames(); }

    media::MediaBuffer GetMediaData() override;
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType codec, media::MediaStreamID id) override;
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID id) override;
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames, media::MediaStreamID id) override;

private:
    WebSocketAudioRender() = default;
    void _Run();

    std::unique_ptr<WebSocketAudioPacker> _packer;
    std::shared_ptr<media::IMediaSource> _source;
    SendFunction _send;
    ListeningFunction _listening;
    uint32_t _periodMs = 100;
    std::vector<float> _scratch;  // the device thread's copy of a pulled buffer

    std::mutex _mutex;  // the sender's wake-up and the PFL messages; never taken by the tap
    std::condition_variable _wake;
    bool _stop = false;
    bool _listenerCame = false;  // WakeListening since the sender last looked
    std::vector<std::vector<uint8_t>> _pflMessages;
    std::thread _thread;
    std::atomic<uint64_t> _sent{0};
    // Set by the sender each period: whether the tap copies what the device pulls.
    std::atomic<bool> _tapOn{true};
};

}  // namespace Core
