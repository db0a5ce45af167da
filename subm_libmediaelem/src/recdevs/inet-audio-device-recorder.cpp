/*
 * Carries compressed audio from the receiver's worker thread to the pulling thread through a queue
 * guarded by _mutex. Init keeps the connection settings that Start hands to the receiver. When a
 * transfer starts, _OnTransferStart publishes the stream's format and the queue bound;
 * _OnMediaData then wraps each chunk, trims the queue, advances the position and calls the clock
 * callback. GetMediaData takes buffers from the front. Slow work such as copying, logging and
 * calling out is done outside the lock, so a pull is held up only briefly.
 */
#include "recdevs/inet-audio-device-recorder.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audiodevs/common-audio-format-helpers.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "errors/ErrInfo.h"
#include "recdevs/internet-audio-receiver.h"
#include "text/text_conv.h"
#include "video-codec-type.h"

namespace media {

namespace {

constexpr auto kDropLogPeriod = std::chrono::minutes(1);

// Kilobits here are 1000 bits: 128 gives 16000 bytes per second. Zero or a negative rate gives 0,
// which callers must treat as unknown before dividing.
uint64_t StreamBytesPerSecond(int32_t kbits) { return kbits > 0 ? uint64_t(kbits) * 1000 / 8 : 0; }

}  // namespace

// The first sample sets the minima as well as the maxima; starting from the zeros of a cleared
// record would pin both minima at 0.
void InetAudioDeviceRecorder::QueueStat::SetData(uint64_t depth, uint64_t bytes) {
    if (Samples == 0) {
        MinBytes = MaxBytes = bytes;
        MinDepth = MaxDepth = depth;
    } else {
        MinBytes = std::min(MinBytes, bytes);
        MaxBytes = std::max(MaxBytes, bytes);
        MinDepth = std::min(MinDepth, depth);
        MaxDepth = std::max(MaxDepth, depth);
    }
    TotalBytes += bytes;
    TotalDepth += depth;
    ++Samples;
    if (depth == 0)
        ++EmptySamples;
}

// Averages leave out pulls that found nothing, while the minima include them: depths 0, 2 and 4
// print an average of 3 and a minimum of 0. With no filled sample the average is 0, not a division
// by zero.
void InetAudioDeviceRecorder::QueueStat::ToStream(std::wostream& out) const {
    const uint64_t filled = Samples - EmptySamples;
    out << L", max_bytes=" << MaxBytes << L", avg_bytes=" << (filled ? TotalBytes / filled : 0)
        << L", min_bytes=" << MinBytes << L", max_deq_cnt=" << MaxDepth
        << L", avg_deq_cnt=" << (filled ? TotalDepth / filled : 0) << L", min_deq_cnt=" << MinDepth
        << L", empty_deq_cnt=" << EmptySamples;
}

InetAudioDeviceRecorder::InetAudioDeviceRecorder()
    : _receiver(CreateInternetAudioReceiver()), _recordFormat(std::make_shared<AudioFormat>()) {
    _receiver->SetConnectAndStartCallback([this] { _OnTransferStart(); });
    // A lost stream shows in the graph as missing buffers; the connection logs and retries.
    _receiver->SetDisconnectAndStopCallback([] {});
    _receiver->SetErrorOccurredCallback([](const ErrInfo&) {});
    _receiver->SetMediaDataCallback([this](const uint8_t* data, size_t size) { _OnMediaData(data, size); });
    // The ICY metadata blocks are received and dropped.
    _receiver->SetMetaDataCallback([](const uint8_t*, size_t) {});
}

InetAudioDeviceRecorder::~InetAudioDeviceRecorder() {
    _receiver->Disconnect();
    _receiver.reset();
}

ErrInfo InetAudioDeviceRecorder::Init(BaseParamStruct& params) {
    // The cast goes through the record's own conversion operator, which is how a record of another
    // kind comes out as null.
    const InetAudioDeviceRecorderInfo* info = static_cast<InetAudioDeviceRecorderInfo*>(params);
    if (info == nullptr)
        throw std::invalid_argument("InetAudioDeviceRecorder::Init: parameters of another kind");
    _settings = static_cast<const InetAudioConnectInfo&>(*info);
    {
        std::lock_guard lock(_mutex);
        if (!_settings.Streams.empty() && _settings.Streams.front()) {
            const StreamConnectInfo& stream = *_settings.Streams.front();
            // The name is given when the record is read from JSON; by position otherwise.
            _streamId.SetStreamId(text::UTF8_UTF16(stream.StreamName.empty() ? "internet-stream-1" : stream.StreamName));
            _recordFormat = GetAudioFormatPtrFromCommonStreamAudioFormat(stream.AudioFormat);
        }
        _positionRest = 0;
        _position = 0;
    }
    return ErrInfo();
}

ErrInfo InetAudioDeviceRecorder::Start() {
    // Success means the transfer was started, not that audio has arrived; IsStarted turns true
    // only once the body flows.
    if (_receiver->Connect(_settings))
        return ErrInfo();
    return ErrInfo(ERR_LOCATION).StrError("Can`t connect to server");
}

void InetAudioDeviceRecorder::Stop() { _receiver->Disconnect(); }

bool InetAudioDeviceRecorder::IsStarted() { return _receiver->IsConnected(); }

// Runs on the worker after the response header has been taken in, so the type and audio figures
// read here belong to the current transfer.
void InetAudioDeviceRecorder::_OnTransferStart() {
    _metaAudioInfo = _receiver->GetMetaAudioInfo();
    const AudioCodecType type = _receiver->GetStreamType();
    if (type == AudioCodecType::Undefined) {
        // Not audio we can name: nothing is queued and the format stays as it was.
        std::lock_guard lock(_mutex);
        _queueing = false;
        return;
    }
    // A new format object is built instead of changing the old one, because buffers still queued
    // from an earlier transfer were allocated with that one.
    auto format = std::make_shared<AudioFormat>();
    format->Setup(type, uint32_t(std::max(_metaAudioInfo.SampleRate, 0)), uint32_t(std::max(_metaAudioInfo.Channels, 0)),
                  nullptr);
    // At 256 kbit/s ten seconds are 320000 bytes, which is above the minimum of 262144; at 128
    // kbit/s they are 160000, so the minimum holds, as it does for an unknown rate.
    const uint64_t bound = std::max(kMinQueueBytes, kQueueSeconds * StreamBytesPerSecond(_metaAudioInfo.Bitrate));
    std::lock_guard lock(_mutex);
    _recordFormat = std::move(format);
    _queueing = true;
    _boundBytes = bound;
}

void InetAudioDeviceRecorder::_OnMediaData(const uint8_t* data, size_t size) {
    std::shared_ptr<AudioFormat> format;
    MediaBuffer buffer;
    {
        // Format and stream id are copied under a first short lock, so that allocation and copying
        // run without it.
        std::lock_guard lock(_mutex);
        if (!_queueing)
            return;
        format = _recordFormat;
        buffer.streamId = _streamId;
    }
    buffer.audio = AudioBuffer::Allocate(format);
    if (buffer.audio && buffer.audio->SetDataBufferSize(size, true))
        std::copy_n(data, size, buffer.audio->GetMemoryPtr());
    // A buffer without audio counts as 0 bytes here, when trimmed and when pulled; the three must
    // agree or _queuedBytes drifts.
    const uint64_t bytes = buffer.audio ? buffer.audio->GetDataSize() : 0;

    // Dropped buffers are moved here and released when the function returns, after the lock is
    // gone.
    std::vector<MediaBuffer> dropped;
    std::shared_ptr<const std::function<void(double)>> callback;
    {
        std::lock_guard lock(_mutex);
        _queue.push_back(std::move(buffer));
        _queuedBytes += bytes;
        // The oldest go first; the newest chunk stays even when it alone is above the bound.
        while (_queuedBytes > _boundBytes && _queue.size() > 1) {
            const MediaBuffer& oldest = _queue.front();
            _queuedBytes -= oldest.audio ? oldest.audio->GetDataSize() : 0;
            dropped.push_back(std::move(_queue.front()));
            _queue.pop_front();
        }
        callback = _clockCallback;
    }

    const uint64_t bytesPerSecond = StreamBytesPerSecond(_metaAudioInfo.Bitrate);
    if (bytesPerSecond != 0 && format) {
        // The remainder carries over, so that many small chunks add up to the same frames as
        // one large one.
        const uint64_t scaled = uint64_t(format->GetSampleFrequency()) * size + _positionRest;
        _positionRest = scaled % bytesPerSecond;
        _position.fetch_add(scaled / bytesPerSecond);
    }

    if (!dropped.empty()) {
        // fetch_add returns the earlier value, hence the second addition.
        const uint64_t total = _dropped.fetch_add(dropped.size()) + dropped.size();
        const auto now = std::chrono::steady_clock::now();
        // The first drop is logged at once. If 5 were logged then and the total is 12 at the next
        // message, that one reports 7 dropped, 12 in all.
        if (_droppedLogged == 0 || now - _lastDropLog >= kDropLogPeriod) {
            Environment env;
            if (std::shared_ptr<IDebugLog> log = env->DebugLog())
                log->LogRecord(L"InetAudioDeviceRecorder: the graph does not pull; " +
                               std::to_wstring(total - _droppedLogged) + L" buffers dropped (" +
                               std::to_wstring(total) + L" in all)");
            _droppedLogged = total;
            _lastDropLog = now;
        }
    }
    // Must run without the lock: GetClock takes _mutex itself, and so may the callback. The shared
    // pointer copied above keeps the function alive if SetClockCallback replaces it meanwhile.
    if (callback && *callback)
        (*callback)(GetClock());
}

MediaBuffer InetAudioDeviceRecorder::GetMediaData() {
    MediaBuffer out;
    std::lock_guard lock(_mutex);
    // Sampled before the removal, so the depth includes the buffer about to be handed out, and 0
    // marks a pull that got nothing.
    if (_statistics)
        _stat.SetData(_queue.size(), _queuedBytes);
    if (!_queue.empty()) {
        out = std::move(_queue.front());
        _queue.pop_front();
        _queuedBytes -= out.audio ? out.audio->GetDataSize() : 0;
    }
    return out;
}

// Ignores the suggested codec: the bytes are passed on undecoded, so only the stream's own type
// can be answered.
AudioCodecType InetAudioDeviceRecorder::SuggestAudioFormat(AudioCodecType, MediaStreamID) {
    std::lock_guard lock(_mutex);
    return _recordFormat ? _recordFormat->GetCodecType() : AudioCodecType::Undefined;
}

VideoCodecType InetAudioDeviceRecorder::SuggestVideoFormat(VideoCodecType, MediaStreamID) {
    return VideoCodecType::Undefined;
}

std::shared_ptr<AudioFormat> InetAudioDeviceRecorder::QueryAudioRecordFormat() const {
    std::lock_guard lock(_mutex);
    return _recordFormat;
}

AudioPosition InetAudioDeviceRecorder::GetAudioRecordPosition() const {
    const std::shared_ptr<AudioFormat> format = QueryAudioRecordFormat();
    if (!format)
        return AudioPosition();
    return AudioPosition(int64_t(_position.load()), format->GetSampleFrequency());
}

// Takes _mutex by way of QueryAudioRecordFormat, so it must not be called with that lock held.
double InetAudioDeviceRecorder::GetClock() const { return GetAudioRecordPosition().GetSeconds(); }

void InetAudioDeviceRecorder::SetClockCallback(std::function<void(double)> callback) {
    // An empty function is stored as a null pointer, which turns the callback off.
    auto stored = callback ? std::make_shared<const std::function<void(double)>>(std::move(callback)) : nullptr;
    std::lock_guard lock(_mutex);
    _clockCallback = std::move(stored);
}

void InetAudioDeviceRecorder::EnableStatistic(bool enable) {
    std::lock_guard lock(_mutex);
    _statistics = enable;
}

bool InetAudioDeviceRecorder::IsEnabledStatistic() const {
    std::lock_guard lock(_mutex);
    return _statistics;
}

void InetAudioDeviceRecorder::CollectStatistic(std::wostream& out) {
    QueueStat copy;
    {
        // Copying and clearing under one lock loses no sample between them; each report therefore
        // covers the pulls since the last one, and the text is written after the lock is released.
        std::lock_guard lock(_mutex);
        copy = _stat;
        _stat.Clear();
    }
    out << L"STATISTICS: InetAudioDeviceRecorder. Connect Addr: ";
    if (!_settings.Streams.empty() && _settings.Streams.front())
        out << text::UTF8_UTF16(_settings.Streams.front()->Address) << text::UTF8_UTF16(_settings.Streams.front()->Mount);
    copy.ToStream(out);
}

uint64_t InetAudioDeviceRecorder::QueueBoundBytes() const {
    std::lock_guard lock(_mutex);
    return _boundBytes;
}

uint64_t InetAudioDeviceRecorder::QueuedBytes() const {
    std::lock_guard lock(_mutex);
    return _queuedBytes;
}

}  // namespace media
