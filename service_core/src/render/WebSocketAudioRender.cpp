/*
 * Passes a pulled audio stream through unchanged, copies its PCM aside and turns the copy into MP3
 * messages on a separate thread. The device thread's pull writes the copy into a lock-free ring;
 * the sender loop has the packer pull the encoder, which pulls the ring until it is empty. Atomic
 * frame counters order the two threads' access to the samples, while a mutex guards only the
 * sender's flags and the queued PFL messages. The source and the listening function are read
 * without a lock, so they must be set before the sender and the device run.
 */
#include "render/WebSocketAudioRender.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "audio-buffer.h"
#include "audio-format.h"
#include "audiodevs/common-audio-format-helpers.h"
#include "debuglog/RtLog.h"
#include "media-buffer.h"
#include "mpeg/frame-header.h"
#include "processing-chain-factories.h"
#include "recycled-audio-buffers.h"
#include "video-codec-type.h"

#include <pthread.h>

namespace Core {

namespace websocket_audio_render {

// Names the stream both when the encoder chain is built and on each buffer the ring hands out, so
// the two ids agree.
const wchar_t* const kStream = L"WebSocketAudio";
// The encoder is fed at most one Layer III frame's worth of input per pull.
constexpr int64_t kFeedFrames = 1152;
// The sender's longest sleep while nobody listens: a wake-up that is missed is made up for this
// soon.
constexpr auto kNobodyListensSleep = std::chrono::seconds(1);

// Writes the lowest byte first whatever the host's byte order: 48000 (0xBB80) becomes 80 BB 00 00.
void PutU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

}  // namespace websocket_audio_render

// Single producer (Feed), single consumer (the encoder's pulls); interleaved float frames.
class WebSocketAudioPcmRing final : public media::IMediaSource {
public:
    // The ring holds at least one full encoder feed, however short the requested length. The sizes
    // of the two sample vectors are computed from _channels and _frames, so those members must
    // stay declared before them.
    WebSocketAudioPcmRing(std::shared_ptr<media::AudioFormat> format, size_t frames)
        : _format(std::move(format)),
          _channels(std::max<uint32_t>(_format->GetNumberOfChannels(), 1)),
          _frames(std::max<size_t>(frames, size_t(websocket_audio_render::kFeedFrames))),
          _samples(_frames * _channels, 0.0f),
          _pull(size_t(websocket_audio_render::kFeedFrames) * _channels, 0.0f) {}

    // The counters are running totals that are not wrapped; their difference is the fill level and
    // the remainder by _frames is the slot. With 96000 frames, written 100000 and read 10000, the
    // room is 6000: feeding 8000 stores 6000 from slot 4000 on and counts 2000 as dropped. When
    // the ring is full the newest audio is lost, not the oldest.
    void Feed(const float* interleaved, int64_t frames) {
        // Acquire pairs with the consumer's release store, so a slot is reused only after its
        // samples were copied out. The producer's own counter needs no ordering, as no other
        // thread writes it.
        const uint64_t read = _read.load(std::memory_order_acquire);
        const uint64_t written = _written.load(std::memory_order_relaxed);
        const uint64_t room = _frames - (written - read);
        const uint64_t take = std::min<uint64_t>(room, uint64_t(std::max<int64_t>(frames, 0)));
        if (take < uint64_t(std::max<int64_t>(frames, 0)))
            _dropped.fetch_add(uint64_t(frames) - take, std::memory_order_relaxed);
        // Going frame by frame takes the remainder for each one, so a copy across the ring's end
        // needs no split.
        for (uint64_t i = 0; i < take; ++i)
            std::memcpy(&_samples[((written + i) % _frames) * _channels], interleaved + i * _channels,
                        _channels * sizeof(float));
        // Published after the samples are in place; storing it earlier would let the consumer read
        // slots that are not written yet.
        _written.store(written + take, std::memory_order_release);
    }
    uint64_t Dropped() const { return _dropped.load(std::memory_order_relaxed); }
    // The consumer's side: everything fed so far is taken as read.
    void Discard() { _read.store(_written.load(std::memory_order_acquire), std::memory_order_release); }

    // Hands the encoder at most 1152 frames. An empty buffer means the ring is drained, and that
    // is what lets the loop in Pack come to its end.
    media::MediaBuffer GetMediaData() override {
        media::MediaBuffer out;
        const uint64_t written = _written.load(std::memory_order_acquire);
        const uint64_t read = _read.load(std::memory_order_relaxed);
        const int64_t frames = int64_t(std::min<uint64_t>(written - read, uint64_t(websocket_audio_render::kFeedFrames)));
        if (frames <= 0)
            return out;
        for (int64_t i = 0; i < frames; ++i)
            std::memcpy(&_pull[size_t(i) * _channels], &_samples[((read + uint64_t(i)) % _frames) * _channels],
                        _channels * sizeof(float));
        // Frees the slots for the producer, so it must follow the copy into _pull.
        _read.store(read + uint64_t(frames), std::memory_order_release);
        out.audio = _buffers.Take(_format, frames);
        if (!out.audio)
            return out;
        out.audio->PutAudioSamplesToBufferInterleaved(_pull.data(), 0, frames);
        // The position is the total read before this pull, so full pulls are numbered 0, 1152,
        // 2304. Frames skipped by Discard advance it; frames dropped in Feed do not.
        out.audio->SetAudioPositionCounter(media::SampleCounter(int64_t(read)));
        out.streamId = _stream;
        return out;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        // The requested codec is ignored, because the ring stores nothing but 32-bit float.
        return media::AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return media::SampleCounter(websocket_audio_render::kFeedFrames);
    }

private:
    const std::shared_ptr<media::AudioFormat> _format;
    const size_t _channels;
    const size_t _frames;
    std::vector<float> _samples;
    std::vector<float> _pull;
    std::atomic<uint64_t> _written{0};
    std::atomic<uint64_t> _read{0};
    std::atomic<uint64_t> _dropped{0};
    media::impl::RecycledAudioBuffers _buffers;
    const media::MediaStreamID _stream{websocket_audio_render::kStream};
};

std::unique_ptr<WebSocketAudioPacker> WebSocketAudioPacker::Create(const std::string& deviceId,
                                                                   const media::StreamAudioFormat& format,
                                                                   double ringSeconds, ErrInfo& error) {
    if (format.AudioCodecType != media::AudioCodecType::MP3) {
        error = ErrInfo(ERR_LOCATION);
        error.StrError(L"the WebSocket output encodes MP3 only");
        return nullptr;
    }
    std::unique_ptr<WebSocketAudioPacker> packer(new WebSocketAudioPacker());
    packer->_deviceId = deviceId;
    packer->_format = format;
    packer->_pcmFormat =
        std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, format.SampleRate, format.Channels);
    const std::shared_ptr<media::AudioFormat> target = media::GetAudioFormatPtrFromCommonStreamAudioFormat(format);
    // A length under 0.1 s is raised to it: 2.0 s at 48000 Hz gives 96000 frames, 0.0 s gives
    // 4800.
    packer->_ring = std::make_shared<WebSocketAudioPcmRing>(
        packer->_pcmFormat, size_t(std::max(ringSeconds, 0.1) * double(format.SampleRate)));
    // A zero rate or channel count does not reach the chain factory and ends in the same error as
    // a refusal by the encoder.
    auto chain = format.SampleRate > 0 && format.Channels > 0
                     ? media::CreateAudioProcessingChain(packer->_pcmFormat, target,
                                                         media::MediaStreamID(websocket_audio_render::kStream),
                                                         packer->_ring)
                     : std::nullopt;
    // A chain that is the ring itself has no encoder in it; Pack would then treat raw PCM as MP3
    // bytes, so this counts as a refusal too.
    if (!chain || *chain == packer->_ring) {
        error = ErrInfo(ERR_LOCATION);
        error.StrError(L"the Layer III encoder refuses " + std::to_wstring(format.SampleRate) + L" Hz, " +
                       std::to_wstring(format.Channels) + L" channels, " + std::to_wstring(format.Bitrate) +
                       L" kbit/s");
        return nullptr;
    }
    packer->_encoder = *chain;
    // A period's frames at up to 320 kbit/s fit without growing; longer periods grow once.
    packer->_frames.EnsureFreeSpace(64 * 1024);
    packer->_pending.EnsureFreeSpace(64 * 1024);
    // Beyond the frames, the message needs the device id and two chunk heads of 8 bytes each,
    // which the extra 64 bytes cover.
    packer->_message.EnsureFreeSpace(64 * 1024 + 64 + deviceId.size());
    return packer;
}

WebSocketAudioPacker::~WebSocketAudioPacker() = default;

void WebSocketAudioPacker::Feed(const float* interleaved, int64_t frames) {
    _ring->Feed(interleaved, frames);
}

uint64_t WebSocketAudioPacker::DroppedFrames() const {
    return _ring->Dropped();
}

void WebSocketAudioPacker::Discard() {
    _ring->Discard();
}

void WebSocketAudioPacker::_AppendToken(BinaryBuffer& buffer) const {
    buffer.AppendChunk("tokn", _deviceId.data(), uint32_t(_deviceId.size()));
}

// Belongs to the ring's consumer side: its pulls advance the read counter, so it must not run at
// the same time as Discard or another Pack.
const std::vector<uint8_t>& WebSocketAudioPacker::Pack() {
    while (true) {
        media::MediaBuffer encoded = _encoder->GetMediaData();
        if (!encoded.audio)
            break;
        _pending.AppendBytes(encoded.audio->GetMemoryPtr(), size_t(encoded.audio->GetDataSize()));
    }
    // The encoder's output does not end on frame boundaries: whole frames go out, the rest
    // waits for the next message. Bytes before a valid header (none from our encoder) are
    // passed over.
    _frames.Clear();
    // Works on the bytes of _pending in place, so the erase below leaves the unfinished frame
    // there for the next call.
    std::vector<uint8_t>& pending = _pending.TakeBuffer();
    size_t at = 0;
    // An MPEG audio frame header is four bytes long; a shorter rest cannot be judged yet and
    // waits.
    while (at + 4 <= pending.size()) {
        MPEG::FrameHeader header;
        // A frame length of zero would never advance the position and the loop would not end, so
        // it is passed over like an invalid header.
        if (!MPEG::ParseFrameHeader(pending.data() + at, header) || header.FrameBytes() == 0) {
            ++at;
            continue;
        }
        // The last frame is still incomplete. With 384-byte frames (128 kbit/s at 48 kHz) and 1000
        // bytes pending, two frames go out, the position stops at 768 and 232 bytes wait.
        if (at + header.FrameBytes() > pending.size())
            break;
        _frames.AppendBytes(pending.data() + at, header.FrameBytes());
        at += header.FrameBytes();
    }
    pending.erase(pending.begin(), pending.begin() + long(at));
    _message.Clear();
    // The token chunk is added only along with frames; otherwise the message would not be empty
    // and the sender would send it. The byte count covers the frames without chunk heads.
    if (!_frames.Empty()) {
        _encodedBytes += _frames.Size();
        _AppendToken(_message);
        _message.AppendChunk("mdat", _frames.GetBuffer().data(), uint32_t(_frames.Size()));
    }
    return _message.GetBuffer();
}

std::vector<uint8_t> WebSocketAudioPacker::MakeFormatMessage() const {
    uint8_t payload[16];
    // The enum's numeric value goes to the clients, so renumbering the codec types changes the
    // message format.
    websocket_audio_render::PutU32(payload, uint32_t(_format.AudioCodecType));
    websocket_audio_render::PutU32(payload + 4, _format.SampleRate);
    websocket_audio_render::PutU32(payload + 8, _format.Channels);
    websocket_audio_render::PutU32(payload + 12, _format.Bitrate);
    BinaryBuffer buffer;
    _AppendToken(buffer);
    buffer.AppendChunk("bmsg", payload, sizeof payload);
    // TakeBuffer yields a reference, so without the move the bytes would be copied into the
    // result.
    return std::move(buffer.TakeBuffer());
}

// Builds everything in local buffers and reads only the device id, which is why OnWebPfl can call
// it from any thread without the lock. The id carries no terminator; its length is the chunk's
// length less one, so "ch1" switched on gives the four bytes 01 63 68 31.
std::vector<uint8_t> WebSocketAudioPacker::MakePflMessage(const std::string& sourceId, bool on) const {
    std::vector<uint8_t> payload(1 + sourceId.size());
    payload[0] = on ? 1 : 0;
    std::memcpy(payload.data() + 1, sourceId.data(), sourceId.size());
    BinaryBuffer buffer;
    _AppendToken(buffer);
    buffer.AppendChunk("wpfl", payload.data(), uint32_t(payload.size()));
    return std::move(buffer.TakeBuffer());
}

std::shared_ptr<WebSocketAudioRender> WebSocketAudioRender::Create(const std::string& deviceId,
                                                                   const media::StreamAudioFormat& format,
                                                                   uint32_t periodMs, SendFunction send,
                                                                   ErrInfo& error) {
    std::shared_ptr<WebSocketAudioRender> render(new WebSocketAudioRender());
    render->_packer = WebSocketAudioPacker::Create(deviceId, format, 2.0, error);
    if (!render->_packer)
        return nullptr;
    render->_send = std::move(send);
    // A period of zero would make every wait in _Run expire at once and keep the thread spinning.
    render->_periodMs = std::max<uint32_t>(periodMs, 10);
    // Sized up front so that the device thread does not allocate: 16384 frames at the stream's
    // channel count.
    render->_scratch.assign(size_t(16384) * std::max<uint32_t>(format.Channels, 1), 0.0f);
    return render;
}

// The thread works on this object's members, so it has to be joined before they go.
WebSocketAudioRender::~WebSocketAudioRender() {
    Stop();
}

// Does nothing while the thread is running. Start and Stop must not overlap, since _thread itself
// is not guarded.
void WebSocketAudioRender::Start() {
    if (_thread.joinable())
        return;
    // Sent on the caller's thread before the sender exists, so the format precedes the messages of
    // this run. It is not included in the count of sent messages.
    _send(_packer->MakeFormatMessage());
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = false;
    }
    _thread = std::thread([this] { _Run(); });
}

// May be called repeatedly, but not from the send or listening function: those run on the sender
// thread, which would then join itself. PFL messages still queued stay there for a later Start.
void WebSocketAudioRender::Stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Set under the lock so that it cannot fall between the sender's check of the flag and its
        // going to sleep, where the notification would be lost.
        _stop = true;
    }
    _wake.notify_all();
    if (_thread.joinable())
        _thread.join();
}

void WebSocketAudioRender::OnWebPfl(const std::string& sourceId, bool on) {
    // Built before the lock is taken, to hold the sender up as briefly as possible.
    std::vector<uint8_t> message = _packer->MakePflMessage(sourceId, on);
    std::lock_guard<std::mutex> lock(_mutex);
    _pflMessages.push_back(std::move(message));
    _wake.notify_all();
}

void WebSocketAudioRender::WakeListening() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _listenerCame = true;
    }
    _wake.notify_all();
}

// The lock is held while the flags and the queue are looked at and released while messages are
// sent or audio is encoded, so a slow send does not block OnWebPfl or WakeListening.
void WebSocketAudioRender::_Run() {
    pthread_setname_np(pthread_self(), "WsAudioSend");
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(_periodMs);
    Clock::time_point next = Clock::now() + period;
    std::vector<std::vector<uint8_t>> pfl;
    pfl.reserve(16);
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stop) {
        // The condition covers spurious wake-ups as well as requests made before the wait began;
        // without a request the wait ends at the next tick.
        _wake.wait_until(lock, next, [&] { return _stop || !_pflMessages.empty() || _listenerCame; });
        if (_stop)
            break;
        if (_listenerCame) {
            // Asked again at once: the first period of a new listener is not slept through.
            _listenerCame = false;
            next = std::min(next, Clock::now());
        }
        // Takes the whole queue at once and leaves the emptied vector in its place, so both keep
        // their storage. It relies on pfl being cleared after sending; otherwise old messages
        // would go back into the queue.
        pfl.swap(_pflMessages);
        lock.unlock();
        for (const std::vector<uint8_t>& message : pfl) {
            _send(message);
            _sent.fetch_add(1, std::memory_order_relaxed);
        }
        pfl.clear();
        const Clock::time_point now = Clock::now();
        // A wake-up for a PFL message alone arrives before the tick: the message has gone out
        // already and the audio schedule stays as it was.
        if (now >= next) {
            // A late wake (a loaded machine) does not make up the lost ticks one by one.
            next = std::max(next + period, now);
            const bool listening = !_listening || _listening();
            // The device thread copies the programme into the ring only while it is encoded.
            _tapOn.store(listening, std::memory_order_relaxed);
            if (!listening) {
                // Drops what the tap copied before it was switched off, so a later listener does
                // not get that old audio first.
                _packer->Discard();
                // Nobody to send to: asked again when somebody may listen (WakeListening), or
                // after a second at the latest, instead of every period.
                next = std::max(next, now + websocket_audio_render::kNobodyListensSleep);
            } else {
                const std::vector<uint8_t>& message = _packer->Pack();
                if (!message.empty()) {
                    _send(message);
                    _sent.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        lock.lock();
    }
}

// Runs on the device thread and returns the source's buffer as it came; only a copy goes to the
// packer. Without a source the result is an empty buffer.
media::MediaBuffer WebSocketAudioRender::GetMediaData() {
    media::MediaBuffer buffer = _source ? _source->GetMediaData() : media::MediaBuffer();
    if (_tapOn.load(std::memory_order_relaxed) && buffer.audio && buffer.audio->IsPcmAudioBuffer()) {
        const uint32_t channels = std::max<uint32_t>(buffer.audio->GetNumChannels(), 1);
        const int64_t frames =
            std::min<int64_t>(buffer.audio->GetNumPcmSamples(), int64_t(_scratch.size() / channels));
        // The ring lays frames out by its own channel count, so a buffer with another count would
        // be read wrongly and is not copied. The sample rate is not compared: the source has to
        // deliver the right one.
        if (frames > 0 && channels == _packer->GetPcmFormat()->GetNumberOfChannels()) {
            buffer.audio->GetAudioSamplesFromBufferInterleaved(_scratch.data(), 0, frames);
            _packer->Feed(_scratch.data(), frames);
        }
    }
    return buffer;
}

// This and the two methods below forward the device's wishes, so the tap does not affect the
// format negotiation; without a source the wish itself is the answer.
media::AudioCodecType WebSocketAudioRender::SuggestAudioFormat(media::AudioCodecType codec, media::MediaStreamID id) {
    return _source ? _source->SuggestAudioFormat(codec, id) : codec;
}

media::VideoCodecType WebSocketAudioRender::SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID id) {
    return _source ? _source->SuggestVideoFormat(codec, id) : codec;
}

media::SampleCounter WebSocketAudioRender::SuggestAudioBufferSampleSize(media::SampleCounter frames,
                                                                        media::MediaStreamID id) {
    return _source ? _source->SuggestAudioBufferSampleSize(frames, id) : frames;
}

}  // namespace Core
