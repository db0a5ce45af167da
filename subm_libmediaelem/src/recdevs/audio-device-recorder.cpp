#include "recdevs/audio-device-recorder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <ostream>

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
    // Copies `bytes` out of the ring at the read offset and moves the offset on. Under the mutex.
    void _TakeFromRing(uint8_t* dst, uint64_t bytes);

    const std::wstring _deviceName;
    const AudioDeviceType _deviceType;
    const AudioDriverType _driverType;
    IAudioSystemPtr _systemHolder;  // keeps the process-wide system alive while it is the one used
    IAudioSystem& _system;
    IAudioCaptureDevice* const _device;
    AudioDeviceRecorderInfo _info;
    uint32_t _rate = 0;  // of the record format, for the clock

    std::mutex _fifoMutex;
    uint64_t _periodBytes = 0;
    uint64_t _capacityBytes = 0;
    uint64_t _frameBytes = 0;
    std::vector<uint8_t> _ring;
    uint64_t _readOffset = 0;
    uint64_t _stored = 0;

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
    std::lock_guard<std::mutex> lock(_fifoMutex);
    _frameBytes = uint64_t(pcm.bytesPerSample) * info->RecordFormat->GetNumberOfChannels();
    _periodBytes = uint64_t(info->BlockSizeSmpl) * _frameBytes;
    _capacityBytes = std::max(uint64_t(info->BufferSizeSmpl) * _frameBytes, 3 * _periodBytes);
    _stored = 0;
    _readOffset = 0;
    _ring.assign(_capacityBytes, 0);
    return ErrInfo();
}

void AudioDeviceRecorder::Deinit() {
    if (_device->Started())
        return;
    std::lock_guard<std::mutex> lock(_fifoMutex);
    std::vector<uint8_t>().swap(_ring);
    _readOffset = 0;
    _stored = 0;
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
    {
        std::lock_guard<std::mutex> lock(_fifoMutex);
        if (_stored + bytes > _capacityBytes) {
            const uint64_t drop = std::min(_stored + bytes - _capacityBytes, _stored);
            if (drop > 0) {
                _readOffset = (_readOffset + drop) % _ring.size();
                _stored -= drop;
            }
            if (IsEnabledStatistic())
                _overruns.fetch_add(1, std::memory_order_relaxed);
        }
        if (data && bytes > 0) {
            if (_ring.size() < _stored + bytes) {
                // One capture larger than the whole FIFO: the only allocation after Init.
                std::vector<uint8_t> grown(_stored + bytes, 0);
                _TakeFromRing(grown.data(), _stored);
                _ring.swap(grown);
                _readOffset = 0;
            }
            const uint64_t size = _ring.size();
            const uint64_t write = (_readOffset + _stored) % size;
            const uint64_t first = std::min(bytes, size - write);
            std::memcpy(_ring.data() + write, data, first);
            if (first < bytes)
                std::memcpy(_ring.data(), data + first, bytes - first);
            _stored += bytes;
        }
    }
    if (_clockCallback)
        _clockCallback(GetClock());
}

void AudioDeviceRecorder::_TakeFromRing(uint8_t* dst, uint64_t bytes) {
    if (bytes == 0)
        return;
    const uint64_t size = _ring.size();
    const uint64_t first = std::min(bytes, size - _readOffset);
    std::memcpy(dst, _ring.data() + _readOffset, first);
    if (first < bytes)
        std::memcpy(dst + first, _ring.data(), bytes - first);
    _readOffset = (_readOffset + bytes) % size;
}

MediaBuffer AudioDeviceRecorder::GetMediaData() {
    const bool statistics = IsEnabledStatistic();
    uint64_t period = 0;
    {
        std::lock_guard<std::mutex> lock(_fifoMutex);
        if (statistics && _frameBytes != 0)
            _fillStatistic.AddVal(_stored / _frameBytes);
        if (_periodBytes != 0 && _stored >= _periodBytes)
            period = _periodBytes;
    }
    if (period == 0) {
        if (statistics)
            _underruns.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    // Allocated outside the lock, so the capture thread never waits on the allocator.
    AudioBufferPtr buffer = AudioBuffer::Allocate(_info.RecordFormat, SampleCounter(int64_t(_info.BlockSizeSmpl)));
    if (!buffer || buffer->GetDataSize() < period)
        return {};
    {
        std::lock_guard<std::mutex> lock(_fifoMutex);
        // An overrun in between may have taken the bytes; only this thread takes them otherwise.
        if (_stored < period || _periodBytes != period)
            return {};
        _TakeFromRing(buffer->GetMemoryPtr(), period);
        _stored -= period;
    }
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
    uint64_t frameBytes = 0, capacity = 0, period = 0;
    {
        std::lock_guard<std::mutex> lock(_fifoMutex);
        frameBytes = _frameBytes;
        capacity = _capacityBytes;
        period = _periodBytes;
    }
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
    if (ref.DriverType == AudioDriverType::NullDevice)
        return {};
    IAudioCaptureDevice* device = system.CreateAudioCaptureDevice(ref.DriverType);
    if (!device)
        return {};
    return std::make_shared<AudioDeviceRecorder>(ref, system, device);
}

}  // namespace

std::shared_ptr<IAudioDeviceRecorder> CreateAudioDeviceRecorder(const std::wstring& name) {
    IAudioSystemPtr system;
    return MakeAudioDeviceRecorder(name, *system.operator->());
}

std::shared_ptr<IAudioDeviceRecorder> CreateAudioDeviceRecorder(const std::wstring& name, IAudioSystem& system) {
    return MakeAudioDeviceRecorder(name, system);
}

}  // namespace media
