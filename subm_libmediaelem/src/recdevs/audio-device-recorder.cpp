#include "recdevs/audio-device-recorder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <ostream>
#include <vector>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/i-audio-system.h"
#include "errors/ErrInfo.h"
#include "media-buffer.h"
#include "media-stream.h"
#include "os/SpinLock.h"
#include "playdevs/device-init-settings-fill.h"
#include "recycled-audio-buffers.h"
#include "recdevs/inet-audio-device-recorder.h"
#include "stats/Statistics.h"
#include "video-codec-type.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_device_recorder_library_holder;

}  // namespace

class AudioDeviceRecorder final : public IAudioDeviceRecorder {
public:
    // `system` outlives the recorder.
    AudioDeviceRecorder(const AudioDeviceRef& ref, IAudioSystem& system, IAudioCaptureDevice* device);
    ~AudioDeviceRecorder() override { delete _device; }

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType, MediaStreamID) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecType::Undefined; }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID) override { return 0; }

    ErrInfo Init(BaseParamStruct& params) override;
    void Deinit() override;
    ErrInfo Start() override;
    void Stop() override { _device->Stop(); }
    bool IsStarted() override { return _device->Started(); }

    std::shared_ptr<AudioFormat> QueryAudioRecordFormat() const override { return _info.RecordFormat; }
    AudioPosition GetAudioRecordPosition() const override;

    double GetClock() const override { return GetAudioRecordPosition().GetSeconds(); }
    void SetClockCallback(std::function<void(double)> callback) override { _clockCallback = std::move(callback); }

    void EnableStatistic(bool enable) override { _statisticsOn.store(enable, std::memory_order_relaxed); }
    bool IsEnabledStatistic() const override { return _statisticsOn.load(std::memory_order_relaxed); }
    void CollectStatistic(std::wostream& os) override;

private:
    void _Capture(const uint8_t* data, uint64_t bytes);
    void _RegisterCapture();

    const std::wstring _deviceName;
    const AudioDeviceType _deviceType;
    const AudioDriverType _driverType;
    IAudioSystemPtr _systemHolder;  // keeps the process-wide system alive while it is the one used
    IAudioSystem& _system;
    IAudioCaptureDevice* const _device;
    AudioDeviceRecorderInfo _info;
    uint32_t _rate = 0;  // of the record format, for the clock

    // The FIFO between the capture thread (the only writer) and the pulling thread (the only
    // reader): a ring with a running count of bytes written and one of bytes read, each moved
    // by its own side only, so neither side ever waits for the other. The ring holds twice the
    // capacity: the reader drops the oldest bytes above the capacity before it takes. A capture
    // that finds no room at all (a reader stalled for a whole capacity) is dropped and its place
    // noted as a gap; the reader never hands out a period across a gap (it drops the bytes
    // before it instead), so that every period is one unbroken stretch. Sized by Init, which
    // like Deinit runs while neither side does.
    uint64_t _periodBytes = 0;
    uint64_t _capacityBytes = 0;
    uint64_t _frameBytes = 0;
    std::vector<uint8_t> _ring;
    alignas(64) std::atomic<uint64_t> _written{0};
    // The gaps, a ring of their own in the same manner; when it is full the reader is told to
    // drop everything before the newest gap instead.
    static constexpr uint64_t kGapSlots = 16;
    std::array<uint64_t, kGapSlots> _gaps{};
    uint64_t _lastGap = ~uint64_t(0);  // writer only
    std::atomic<uint64_t> _gapTail{0};  // gaps noted
    std::atomic<uint64_t> _gapHead{0};  // gaps the reader has passed
    std::atomic<uint64_t> _dropTo{0};
    // Reader: drops the bytes before a gap that the next period would cross, and the gaps it
    // has passed.
    void _SkipGaps(uint64_t& read, uint64_t written);
    void _ResetFifo();
    alignas(64) std::atomic<uint64_t> _read{0};
    impl::RecycledAudioBuffers _outputs;  // pulling thread only

    std::function<void(double)> _clockCallback;
    std::atomic<bool> _statisticsOn{false};
    ValStatisticLocked<SpinLockOneWriterSharedRead, uint64_t> _fillStatistic;
    std::atomic<uint32_t> _overruns{0};
    std::atomic<uint32_t> _underruns{0};
};

AudioDeviceRecorder::AudioDeviceRecorder(const AudioDeviceRef& ref, IAudioSystem& system, IAudioCaptureDevice* device)
    : _deviceName(ref.Name),
      _deviceType(ref.Type),
      _driverType(ref.DriverType),
      _system(system),
      _device(device),
      _fillStatistic(L"STATISTICS: AudioDeviceRecorder '" + ref.Name + L"' Buf (smpls)", 1.0, 0) {
    _RegisterCapture();
}

void AudioDeviceRecorder::_RegisterCapture() {
    _device->SetCapturedDataCallback([this](const uint8_t* data, uint64_t bytes) { _Capture(data, bytes); });
}

AudioCodecType AudioDeviceRecorder::SuggestAudioFormat(AudioCodecType, MediaStreamID) {
    return _info.RecordFormat ? _info.RecordFormat->GetCodecType() : AudioCodecType::Undefined;
}

ErrInfo AudioDeviceRecorder::Init(BaseParamStruct& params) {
    auto* info = static_cast<AudioDeviceRecorderInfo*>(params);
    if (!info)
        throw std::exception();
    ErrInfo ei(ERR_LOCATION);
    if (!info->RecordFormat)
        return ei.StrError(L"Record audio format is missing"), ei;
    const AudioDeviceRef ref{_deviceName, _deviceType, _driverType};
    if (_system.GetFirstSupportedFormatIdx({*info->RecordFormat}, ref) < 0)
        return ei.StrError(L"Error. Capture audio device does not support any of the requested formats. DeviceName=" +
                           _deviceName),
               ei;
    const std::unique_ptr<AudioDeviceInitSettings> settings =
        MakeDeviceInitSettings(_system, {_driverType, &_deviceName, info->RecordFormat.get(), info->BlockSizeSmpl,
                                         info->BufferSizeSmpl, &info->ChannelRanges});
    if (!settings)
        return ei.StrError(L"Error. No settings for the capture audio device. DeviceName=" + _deviceName), ei;
    if (ErrInfo deviceError = _device->Init(*settings); !deviceError)
        return deviceError;

    _info.RecordFormat = info->RecordFormat;
    _info.BlockSizeSmpl = info->BlockSizeSmpl;
    _info.BufferSizeSmpl = info->BufferSizeSmpl;
    _info.ChannelRanges = info->ChannelRanges;
    _rate = info->RecordFormat->GetSampleFrequency();
    const PcmFormatInfo& pcm = GetPcmFormatInfo(info->RecordFormat->GetCodecType());
    _frameBytes = uint64_t(pcm.bytesPerSample) * info->RecordFormat->GetNumberOfChannels();
    _periodBytes = uint64_t(info->BlockSizeSmpl) * _frameBytes;
    _capacityBytes = std::max(uint64_t(info->BufferSizeSmpl) * _frameBytes, 3 * _periodBytes);
    _ResetFifo();
    _ring.assign(2 * _capacityBytes, 0);
    return ErrInfo();
}

void AudioDeviceRecorder::Deinit() {
    if (_device->Started())
        return;
    // The device is closed too, so that the recorder can be initialised again.
    _device->Deinit();
    std::vector<uint8_t>().swap(_ring);
    _ResetFifo();
}

ErrInfo AudioDeviceRecorder::Start() {
    // Some devices forget their callbacks when stopped.
    _RegisterCapture();
    return _device->Start();
}

AudioPosition AudioDeviceRecorder::GetAudioRecordPosition() const {
    if (!_info.RecordFormat || !_device)
        return AudioPosition();
    return AudioPosition(int64_t(_device->GetRecordPosition()), _rate);
}

void AudioDeviceRecorder::_Capture(const uint8_t* data, uint64_t bytes) {
    if (data && bytes > 0 && !_ring.empty()) {
        const uint64_t written = _written.load(std::memory_order_relaxed);
        const uint64_t stored = written - _read.load(std::memory_order_acquire);
        // The reader's bytes are its own until it has taken them: a capture without room is
        // dropped whole, and the reader told to drop what came before it.
        if (bytes > _ring.size() - std::min<uint64_t>(stored, _ring.size())) {
            if (written != _lastGap) {
                _lastGap = written;
                const uint64_t tail = _gapTail.load(std::memory_order_relaxed);
                if (tail - _gapHead.load(std::memory_order_acquire) < kGapSlots) {
                    _gaps[tail % kGapSlots] = written;
                    _gapTail.store(tail + 1, std::memory_order_release);
                } else {
                    _dropTo.store(written, std::memory_order_release);
                }
            }
            if (IsEnabledStatistic())
                _overruns.fetch_add(1, std::memory_order_relaxed);
            bytes = 0;
        }
        const uint64_t fit = bytes;
        const uint64_t size = _ring.size();
        const uint64_t at = written % size;
        const uint64_t first = std::min(fit, size - at);
        std::memcpy(_ring.data() + at, data, first);
        if (first < fit)
            std::memcpy(_ring.data(), data + first, fit - first);
        _written.store(written + fit, std::memory_order_release);
    }
    if (_clockCallback)
        _clockCallback(GetClock());
}

void AudioDeviceRecorder::_SkipGaps(uint64_t& read, uint64_t written) {
    uint64_t head = _gapHead.load(std::memory_order_relaxed);
    const uint64_t tail = _gapTail.load(std::memory_order_acquire);
    for (; head != tail; ++head) {
        const uint64_t gap = _gaps[head % kGapSlots];
        if (gap > read && gap >= written)
            break;  // the stored bytes end there: nothing is crossed yet
        if (gap > read && gap - read >= _periodBytes && _periodBytes != 0)
            break;  // the next period ends before it
        read = std::max(read, gap);
    }
    _gapHead.store(head, std::memory_order_release);
}

void AudioDeviceRecorder::_ResetFifo() {
    _written.store(0);
    _read.store(0);
    _dropTo.store(0);
    _gapTail.store(0);
    _gapHead.store(0);
    _lastGap = ~uint64_t(0);
}

MediaBuffer AudioDeviceRecorder::GetMediaData() {
    const bool statistics = IsEnabledStatistic();
    uint64_t read = _read.load(std::memory_order_relaxed);
    const uint64_t written = _written.load(std::memory_order_acquire);
    // Looked at after the count: a gap the writer noted before the bytes counted here is seen.
    const uint64_t dropTo = _dropTo.load(std::memory_order_acquire);
    if (dropTo > read)
        read = dropTo;
    if (written - read > _capacityBytes) {
        // A slow consumer loses the oldest bytes: what lies above the capacity.
        read = written - _capacityBytes;
        if (statistics)
            _overruns.fetch_add(1, std::memory_order_relaxed);
    }
    _SkipGaps(read, written);
    _read.store(read, std::memory_order_release);
    const uint64_t stored = written - read;
    if (statistics && _frameBytes != 0)
        _fillStatistic.AddVal(stored / _frameBytes);
    const uint64_t period = _periodBytes;
    if (period == 0 || stored < period) {
        if (statistics)
            _underruns.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    // A buffer the consumers have let go of is filled again: nothing is allocated per pull.
    AudioBufferPtr buffer = _outputs.Take(_info.RecordFormat, int64_t(_info.BlockSizeSmpl));
    if (!buffer || buffer->GetDataSize() < period)
        return {};
    const uint64_t size = _ring.size();
    const uint64_t at = read % size;
    const uint64_t first = std::min(period, size - at);
    std::memcpy(buffer->GetMemoryPtr(), _ring.data() + at, first);
    if (first < period)
        std::memcpy(buffer->GetMemoryPtr() + first, _ring.data(), period - first);
    _read.store(read + period, std::memory_order_release);
    MediaBuffer result;
    result.audio = std::move(buffer);
    return result;
}

void AudioDeviceRecorder::CollectStatistic(std::wostream& os) {
    if (!IsEnabledStatistic())
        return;
    _fillStatistic.GetStatData(true).ToStream(os);
    os << L";";
    if (const uint32_t overruns = _overruns.exchange(0))
        os << L" OverrunCnt=" << overruns;
    if (const uint32_t underruns = _underruns.exchange(0))
        os << L" UnderrunCnt=" << underruns;
    const uint64_t frameBytes = _frameBytes;
    const uint64_t capacity = _capacityBytes;
    const uint64_t period = _periodBytes;
    if (frameBytes != 0)
        os << L" Buffer=" << capacity / frameBytes << L" Period=" << period / frameBytes;
    else
        os << L" Undefined format ???";
}

namespace {

std::shared_ptr<IAudioDeviceRecorder> MakeAudioDeviceRecorder(const std::wstring& name, IAudioSystem& system) {
    if (name == L"internet-cast-receiver")
        return std::make_shared<InetAudioDeviceRecorder>();
    const AudioDeviceRef ref = system.GetDeviceRefByName(
        name, AudioDeviceType::Capture,
        {AudioDriverType::NullDevice, AudioDriverType::Platform, AudioDriverType::ASIO, AudioDriverType::Rovalink,
         AudioDriverType::Router, AudioDriverType::Emulation, AudioDriverType::Internet},
        false);
    return CreateAudioDeviceRecorder(ref, system);
}

}  // namespace

std::shared_ptr<IAudioDeviceRecorder> CreateAudioDeviceRecorder(const AudioDeviceRef& ref, IAudioSystem& system) {
    if (ref.DriverType == AudioDriverType::NullDevice)
        return {};
    IAudioCaptureDevice* device = system.CreateAudioCaptureDevice(ref.DriverType);
    if (!device)
        return {};
    return std::make_shared<AudioDeviceRecorder>(ref, system, device);
}

std::shared_ptr<IAudioDeviceRecorder> CreateAudioDeviceRecorder(const std::wstring& name) {
    IAudioSystemPtr system;
    return MakeAudioDeviceRecorder(name, *system.operator->());
}

std::shared_ptr<IAudioDeviceRecorder> CreateAudioDeviceRecorder(const std::wstring& name, IAudioSystem& system) {
    return MakeAudioDeviceRecorder(name, system);
}

}  // namespace media
