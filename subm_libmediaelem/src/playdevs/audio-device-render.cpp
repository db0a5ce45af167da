#include "playdevs/audio-device-render.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <ostream>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/i-audio-system.h"
#include "convert/copy_convert_samples.h"
#include "debuglog/IDebugLog.h"
#include "debuglog/RtLog.h"
#include "env/Environment.h"
#include "errors/ErrInfo.h"
#include "media-buffer-take.h"
#include "media-buffer.h"
#include "media-format.h"
#include "media-stream.h"
#include "playdevs/device-init-settings-fill.h"
#include "playdevs/inet-audio-device-render.h"
#include "pull-deadline.h"
#include "text/text_conv.h"
#include "time-statistics.h"
#include "time/hrt.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_device_render_library_holder;

// A source that keeps answering with another stream than the selected one (or with buffers
// without frames) would otherwise hold the device thread in the fill for ever.
constexpr int kRenderMaxForeignDropsPerFill = 64;

const wchar_t kRenderLogStream[] = L"AudioDeviceRender";

std::shared_ptr<IDebugLog> RenderProcessLog() {
    Environment env;
    return env->DebugLog();
}

}  // namespace

class AudioDeviceRender final : public IAudioDeviceRender {
public:
    // `system` outlives the render (the process-wide one is kept alive by _systemHolder).
    AudioDeviceRender(const AudioDeviceRef& ref, IAudioSystem& system, IAudioPlaybackDevice* device);
    ~AudioDeviceRender() override;

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override;

    ErrInfo Init(BaseParamStruct& params) override;
    void Deinit() override;
    ErrInfo Start() override;
    void Stop() override { _device->Stop(); }
    bool IsStarted() override { return _device->Started(); }

    std::shared_ptr<AudioFormat> QueryAudioFormat() const override { return _format; }
    uint32_t QueryAudioBufferSampleSize() const override { return _info.BlockSizeSmpl; }
    AudioPosition GetAudioPlaybackPosition() const override;
    uint64_t QueryUnderrunCount() const override { return _underruns.load(std::memory_order_relaxed); }

    void EnableStatistic(bool enable) override { _statistic.Enable(enable); }
    bool IsEnabledStatistic() const override { return _statistic.IsEnabled(); }
    void CollectStatistic(std::wostream& os) override;

    double GetClock() const override { return _ClockSeconds(); }
    void SetClockCallback(std::function<void(double)> callback) override { _clockCallback = std::move(callback); }

private:
    uint64_t _Fill(uint8_t* dst, uint64_t bytes);
    enum class Pulled { Buffer, Nothing, End };
    // Takes the next buffer of the selected stream as the current one. Nothing: the rest of the
    // fill is silence; End: the source has ended and the fill stops short.
    Pulled _PullNext();
    // Lets go of the buffer the render holds a handle to.
    void _ReleaseHolder();
    // Checks a buffer format the render has not played yet and keeps what the fill needs of it;
    // false when the render cannot play it.
    bool _AdoptFormat(const AudioBuffer& audio);
    // The device's played frames in seconds.
    double _ClockSeconds() const;
    // Converts n frames of the current buffer from the taken ones on into the device's memory.
    void _ConvertCurrent(uint8_t* write, int64_t n) const;
    void _RegisterFill();
    void _ReportForeignBound();

    const std::shared_ptr<IDebugLog> _debugLog;
    const bool _logEnabled;
    impl::TimeStatistics _statistic;
    AudioDeviceRenderInfo _info;
    std::shared_ptr<AudioFormat> _format;
    PcmFormatInfo _pcm;
    uint32_t _channels = 0;
    uint32_t _rate = 0;
    int _silenceByte = 0;  // unsigned 8-bit samples are silent at their middle
    std::shared_ptr<IMediaSource> _source;
    // The buffer being played. A source that lends keeps it during a fill; what a fill leaves of
    // it, or what a source that does not lend hands out, _holder keeps.
    MediaBuffer _holder;
    const MediaBuffer* _lent = nullptr;
    const AudioBuffer* _current = nullptr;
    // The current buffer's interleaved samples and their type, looked up once per buffer; null
    // when the buffer is planar and converts through its own checks.
    const uint8_t* _currentSamples = nullptr;
    uint32_t _currentFrameBytes = 0;
    uint32_t _currentBits = 0;
    bool _currentFloat = false;
    uint32_t _currentChannels = 0;
    int64_t _taken = 0;
    int64_t _left = 0;
    // The last buffer format found playable, held so that its address names only it, and what
    // the fill needs of it: a source's buffers share their format, so that each buffer costs
    // one comparison instead of the format's checks.
    AudioFormatPtr _playable;
    PcmFormatInfo _playablePcm;
    uint32_t _playableFrameBytes = 0;
    MediaStreamID _stream;
    const std::wstring _deviceName;
    const std::string _deviceNameUtf8;  // for the real-time log
    const AudioDeviceType _deviceType;
    const AudioDriverType _driverType;
    IAudioSystemPtr _systemHolder;  // keeps the process-wide system alive while it is the one used
    IAudioSystem& _system;
    IAudioPlaybackDevice* const _device;
    std::function<void(double)> _clockCallback;
    // Fills ended by the foreign-stream bound, and the minute of the last record about them.
    std::atomic<uint64_t> _foreignBoundHits{0};
    uint64_t _foreignLoggedMinute = ~uint64_t(0);
    // Fills that played silence for want of data.
    std::atomic<uint64_t> _underruns{0};
};

AudioDeviceRender::AudioDeviceRender(const AudioDeviceRef& ref, IAudioSystem& system, IAudioPlaybackDevice* device)
    : _debugLog(RenderProcessLog()),
      _logEnabled(_debugLog && _debugLog->IsLogEnabled(kRenderLogStream)),
      _statistic(L"STATISTICS: AudioDeviceRender '" + ref.Name + L"' GetMediaData (mks)", 1,
                 impl::MicrosecondsPerClockTick()),
      _deviceName(ref.Name),
      _deviceNameUtf8(text::UTF16_UTF8(ref.Name)),
      _deviceType(ref.Type),
      _driverType(ref.DriverType),
      _system(system),
      _device(device) {
    if (_logEnabled)
        _debugLog->LogRecord(std::wstring_view(L"AudioDeviceRender: constructed"), 1);
    _RegisterFill();
}

AudioDeviceRender::~AudioDeviceRender() {
    if (_logEnabled)
        _debugLog->LogRecord(std::wstring_view(L"AudioDeviceRender: destructed"), 1);
    _clockCallback = nullptr;
    delete _device;
}

void AudioDeviceRender::_RegisterFill() {
    _device->SetPlaybackDataCallback([this](uint8_t* dst, uint64_t bytes) { return _Fill(dst, bytes); });
}

void AudioDeviceRender::ConnectMediaSource(std::shared_ptr<IMediaSource> source) {
    if (source != _source)
        _source = std::move(source);
}

void AudioDeviceRender::SelectStreamToProcess(MediaStreamID id, MediaType type) {
    if (type == MediaType::Audio)
        _stream = id;
}

ErrInfo AudioDeviceRender::Init(BaseParamStruct& params) {
    auto* info = static_cast<AudioDeviceRenderInfo*>(params);
    if (!info)
        throw std::exception();
    ErrInfo ei(ERR_LOCATION);
    if (!info->InputFormat)
        return ei.StrError(L"Input format is missing"), ei;

    std::vector<AudioFormat> candidates;
    candidates.push_back(*info->InputFormat);
    for (const auto& extra : info->ExtraInputFormats)
        if (extra)
            candidates.push_back(*extra);
    const AudioDeviceRef ref{_deviceName, _deviceType, _driverType};
    const int32_t idx = _system.GetFirstSupportedFormatIdx(candidates, ref);
    if (idx < 0 || size_t(idx) >= candidates.size())
        return ei.StrError(L"Error. Playback audio device does not support any of the requested formats. DeviceName=" +
                           _deviceName),
               ei;
    const AudioFormat& chosen = candidates[size_t(idx)];

    const std::unique_ptr<AudioDeviceInitSettings> settings = MakeDeviceInitSettings(
        _system, {_driverType, &_deviceName, &chosen, info->BlockSizeSmpl, info->BufferSizeSmpl, &info->ChannelRanges});
    if (!settings)
        return ei.StrError(L"Error. No settings for the playback audio device. DeviceName=" + _deviceName), ei;
    if (ErrInfo deviceError = _device->Init(*settings); !deviceError)
        return deviceError;

    _info.InputFormat = info->InputFormat;
    _info.ExtraInputFormats = info->ExtraInputFormats;
    _info.BlockSizeSmpl = info->BlockSizeSmpl;
    _info.BufferSizeSmpl = info->BufferSizeSmpl;
    _info.ChannelRanges = info->ChannelRanges;
    _format = std::make_shared<AudioFormat>(chosen);
    _pcm = GetPcmFormatInfo(chosen.GetCodecType());
    _channels = chosen.GetNumberOfChannels();
    _rate = chosen.GetSampleFrequency();
    const AudioCodecType codec = chosen.GetCodecType();
    _silenceByte = codec == AudioCodecType::PCM8FixedU || codec == AudioCodecType::PCM8FixedUP ? 0x80 : 0;
    _playable.reset();
    return ErrInfo();
}

void AudioDeviceRender::Deinit() {
    _device->Deinit();
    _info = AudioDeviceRenderInfo();
    _format.reset();
    _pcm = PcmFormatInfo();
    _channels = 0;
    _rate = 0;
    _playable.reset();
}

ErrInfo AudioDeviceRender::Start() {
    // Some devices forget their callbacks when stopped.
    _RegisterFill();
    return _device->Start();
}

double AudioDeviceRender::_ClockSeconds() const {
    // The fill reports this after every period: one division, no position object.
    return _rate == 0 || !_device ? 0.0 : double(_device->GetPlaybackPosition()) / double(_rate);
}

AudioPosition AudioDeviceRender::GetAudioPlaybackPosition() const {
    if (!_format || !_device)
        return AudioPosition();
    return AudioPosition(int64_t(_device->GetPlaybackPosition()), _format->GetSampleFrequency());
}

void AudioDeviceRender::CollectStatistic(std::wostream& os) {
    if (!_statistic.IsEnabled())
        return;
    DurStatData data;
    _statistic.GetStatistics(data);
    data.ToStream(os);
}

void AudioDeviceRender::_ReleaseHolder() {
    if (_holder.IsNull())
        return;
    _holder.audio.reset();
    _holder.video.reset();
    _holder.streamId.ClearStreamId();
}

AudioDeviceRender::Pulled AudioDeviceRender::_PullNext() {
    _current = nullptr;
    _lent = nullptr;
    _left = 0;
    for (int foreign = 0;; ++foreign) {
        if (foreign == kRenderMaxForeignDropsPerFill) {
            _ReleaseHolder();
            _ReportForeignBound();
            return Pulled::Nothing;
        }
        // The frames of the buffer held are all played: let go of it before the pull, so that a
        // source that lends finds its buffer free to take new samples.
        _ReleaseHolder();
        const MediaBuffer* lent = _source->LendMediaData();
        if (!lent)
            PutMediaBuffer(_holder, _source->GetMediaData());
        const MediaBuffer& buffer = lent ? *lent : _holder;
        // Only a source that has ended stops the device; one with nothing now is played as
        // silence, so that an underrun upstream never stops the output.
        if (buffer.IsNull())
            return _source->HasEnded() ? Pulled::End : Pulled::Nothing;
        if (!_stream.IsCleared() && _stream != buffer.streamId)
            continue;
        const AudioBuffer* audio = buffer.audio.get();
        if (!audio || !audio->GetAudioPosition().IsValid() ||
            (audio->PeekAudioFormat() != _playable.get() && !_AdoptFormat(*audio))) {
            _ReleaseHolder();
            if (buffer.IsEmpty() && _source->HasEnded())
                return Pulled::End;
            return Pulled::Nothing;
        }
        const PcmFormatInfo& pcm = _playablePcm;
        const uint32_t frameBytes = _playableFrameBytes;
        const int64_t frames = frameBytes != 0 ? int64_t(audio->GetDataSize() / frameBytes) : 0;
        // A buffer without frames counts toward the bound like a foreign one.
        if (frames <= 0)
            continue;
        _current = audio;
        _lent = lent;
        _taken = 0;
        _left = frames;
        _currentChannels = _channels;
        // Several planes, or samples not in machine order, are read through the buffer.
        _currentSamples = (pcm.isPlanar && _channels > 1) || pcm.isMsbFirst ? nullptr : audio->GetMemoryPtr();
        _currentFrameBytes = frameBytes;
        _currentBits = pcm.bitsPerSample;
        _currentFloat = pcm.isFloat;
        return Pulled::Buffer;
    }
}

bool AudioDeviceRender::_AdoptFormat(const AudioBuffer& audio) {
    // A valid buffer has a format: it is read without copying the buffer's handle.
    if (!audio.IsValidAudioBuffer() || audio.PeekAudioFormat()->GetNumberOfChannels() != _channels)
        return false;
    const AudioCodecType codec = audio.PeekAudioFormat()->GetCodecType();
    _playable = audio.GetAudioFormatPtr();
    _playablePcm = GetPcmFormatInfo(codec);
    // A compressed buffer gives no frames: it counts toward the bound like a foreign one.
    _playableFrameBytes = IsPcmAudioType(codec) ? _playablePcm.bytesPerSample * _channels : 0;
    return true;
}

void AudioDeviceRender::_ConvertCurrent(uint8_t* write, int64_t n) const {
    if (_currentSamples)
        (void)dsp::CopyConvertSamples(write, _pcm.bitsPerSample, _pcm.isFloat,
                                      _currentSamples + uint64_t(_taken) * _currentFrameBytes, _currentBits,
                                      _currentFloat, uint64_t(n), _currentChannels);
    else
        (void)_current->GetAudioSamplesFromBufferInterleaved(write, _pcm.bitsPerSample, _pcm.isFloat,
                                                             SampleCounter(_taken), SampleCounter(n));
}

void AudioDeviceRender::_ReportForeignBound() {
    const uint64_t hits = _foreignBoundHits.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t minute = hrt::GetClock() / hrt::GetClockFreq() / 60;
    if (minute == _foreignLoggedMinute)
        return;
    _foreignLoggedMinute = minute;
    rtlog::Write(1, "AudioDeviceRender '%s': fill ended after %d buffers of other streams (%llu times)",
                 _deviceNameUtf8.c_str(), kRenderMaxForeignDropsPerFill, (unsigned long long)hits);
}

uint64_t AudioDeviceRender::_Fill(uint8_t* dst, uint64_t bytes) {
    if (!_source)
        return 0;
    impl::DuraMeasureWrapper measure(_statistic);
    const uint64_t frameBytes = uint64_t(_channels) * _pcm.bytesPerSample;
    int64_t wanted = frameBytes == 0 ? 0 : int64_t(bytes / frameBytes);
    // A node that would wait for data gives up after half the period, so that the fill is in
    // time whatever the chain does.
    const PullDeadlineScope deadline(
        PullClock::now() + std::chrono::microseconds(_rate == 0 ? 0 : wanted * 500000 / int64_t(_rate)));
    uint8_t* write = dst;
    while (wanted > 0) {
        if (_left <= 0) {
            const Pulled pulled = _PullNext();
            if (pulled == Pulled::End)
                break;
            if (pulled == Pulled::Nothing) {
                std::memset(write, _silenceByte, uint64_t(wanted) * frameBytes);
                write += uint64_t(wanted) * frameBytes;
                wanted = 0;
                _underruns.fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
        const int64_t n = std::min(_left, wanted);
        _ConvertCurrent(write, n);
        _taken += n;
        _left -= n;
        wanted -= n;
        write += uint64_t(n) * frameBytes;
    }
    if (_lent) {
        // The source may drop a lent buffer at its next pull: frames left for the next fill
        // need a handle of their own.
        if (_left > 0)
            _holder = *_lent;
        _lent = nullptr;
    }
    if (_clockCallback)
        _clockCallback(_ClockSeconds());
    return uint64_t(write - dst);
}

namespace {

std::shared_ptr<IAudioDeviceRender> MakeAudioDeviceRenderOfRef(const AudioDeviceRef& ref, IAudioSystem& system) {
    if (ref.DriverType == AudioDriverType::NullDevice)
        return {};
    IAudioPlaybackDevice* device = system.CreateAudioPlaybackDevice(ref.DriverType);
    if (!device)
        return {};
    return std::make_shared<AudioDeviceRender>(ref, system, device);
}

std::shared_ptr<IAudioDeviceRender> MakeAudioDeviceRender(const std::wstring& name, bool update, IAudioSystem& system) {
    if (name == L"internet-cast-transmitter")
        return InetAudioDeviceRender::Create();
    const AudioDeviceRef ref = system.GetDeviceRefByName(
        name, AudioDeviceType::Playback,
        {AudioDriverType::NullDevice, AudioDriverType::Platform, AudioDriverType::ASIO, AudioDriverType::Rovalink,
         AudioDriverType::Router, AudioDriverType::Emulation, AudioDriverType::Internet},
        update);
    return MakeAudioDeviceRenderOfRef(ref, system);
}

}  // namespace

std::shared_ptr<IAudioDeviceRender> CreateAudioDeviceRender(const std::wstring& name, bool update) {
    IAudioSystemPtr system;
    return MakeAudioDeviceRender(name, update, *system.operator->());
}

std::shared_ptr<IAudioDeviceRender> CreateAudioDeviceRender(const std::wstring& name, bool update,
                                                            IAudioSystem& system) {
    return MakeAudioDeviceRender(name, update, system);
}

std::shared_ptr<IAudioDeviceRender> CreateAudioDeviceRender(const AudioDeviceRef& ref, IAudioSystem& system) {
    return MakeAudioDeviceRenderOfRef(ref, system);
}

}  // namespace media
