#include "mpx-encoder.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <ostream>
#include <vector>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "media-buffer.h"
#include "media-stream.h"
#include "recycled-audio-buffers.h"
#include "time-statistics.h"
#include "video-codec-type.h"

namespace media {

namespace {
const impl::LibraryInitTerm mpx_encoder_node_library_holder;

// Larger output blocks are refused: the work array and every delivered buffer have this size.
constexpr int64_t kMpxMaxBlockFrames = int64_t(1) << 20;
}  // namespace

class MpxEncoder;

// The DSP encoder's input: pulls the programme from the node's source and hands it over as
// interleaved stereo samples of T.
template <class T>
class DspMpxEncoderAudioSource final : public mpx::IMpxEncoderAudioSource<T> {
public:
    DspMpxEncoderAudioSource(MpxEncoder& node, uint32_t inRate);
    std::pair<const T*, unsigned long> GetAudioData() override;

private:
    static constexpr AudioCodecType kCodec =
        std::is_same_v<T, float> ? AudioCodecType::PCM32Float : AudioCodecType::PCM64Float;

    MpxEncoder& _node;
    const AudioFormatPtr _format;
    AudioBufferPtr _current;
    std::vector<T> _staging;
};

class MpxEncoder final : public IMpxEncoder {
public:
    explicit MpxEncoder(const mpx::CreateMpxEncoderParamsBase& params)
        : _params(params), _statistic(L"STATISTICS: MPX and RDS encoders (mks)", 1, impl::MicrosecondsPerClockTick()) {
        _work.resize(size_t(_blockSize.value));
    }

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override {
        return _source ? _source->SuggestVideoFormat(codec, std::move(id)) : VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
    void Reset() override;
    void ClearProcessingState() override;
    void SetParameters(const mpx::MpxEncoderParams& params) override;
    mpx::MpxEncoderParams GetParameters() override;
    bool SetIoRatio(float ratio, uint64_t slewSamples) override;
    uint64_t GetNumClipperTriggers() override { return _clipperTriggers.exchange(0); }
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source = std::move(source); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
        if (type == MediaType::Audio)
            _streamId = id.Clone();
    }
    void EnableStatistic(bool enable) override { _statistic.Enable(enable); }
    bool IsEnabledStatistic() const override { return _statistic.IsEnabled(); }
    void CollectStatistic(std::wostream& os) override {
        DurStatData data;
        _statistic.GetStatistics(data);
        data.ToStream(os);
        // The count goes on while the statistics are off and is shown once they are read on.
        if (!_statistic.IsEnabled())
            return;
        if (const uint32_t underruns = _underruns.exchange(0))
            os << L"; UnderrunCnt=" << underruns;
    }

    // The next programme buffer for the DSP encoder's input; null when there is none. Buffers
    // that are not the programme wait in the pending queue.
    AudioBufferPtr PullProgramme();

private:
    bool _StreamCheck(const MediaStreamID& id);
    void _DropEncoder();
    void _BuildEncoder(AudioCodecType codec);
    // Before a block: hands what control threads left in the pending slot to the encoder.
    void _ApplyPending();
    int64_t _Encode(AudioBuffer& out);
    // A block the encoder could not fill (short or none) while the source goes on: an underrun,
    // counted whether or not the statistics are on, as a render counts its own. The end of a
    // source that has ended is none.
    void _CountUnderrun();

    // Creation parameters; their run-time block is changed by SetParameters under the slot mutex.
    mpx::CreateMpxEncoderParamsBase _params;
    std::shared_ptr<IMediaSource> _source;
    MediaStreamID _streamId;
    SampleCounter _blockSize{1024};
    std::vector<double> _work;
    AudioFormatPtr _outputFormat;
    // Output blocks used again once their consumers let go: a steady pull allocates nothing.
    impl::RecycledAudioBuffers _outputs;
    std::shared_ptr<mpx::IMpxEncoder<float>> _floatEncoder;
    std::shared_ptr<mpx::IMpxEncoder<double>> _doubleEncoder;
    std::atomic<bool> _hasEncoder{false};
    std::deque<MediaBuffer> _pending;
    impl::TimeStatistics _statistic;

    // The hand-over from control threads to the puller: held only to copy a few values.
    std::mutex _slotMutex;
    std::optional<mpx::MpxEncoderParams> _pendingParams;
    std::optional<std::pair<float, uint64_t>> _pendingIoRatio;
    std::atomic<uint64_t> _clipperTriggers{0};
    std::atomic<uint32_t> _underruns{0};
};

// ---- input adapter ----------------------------------------------------------------------------

template <class T>
DspMpxEncoderAudioSource<T>::DspMpxEncoderAudioSource(MpxEncoder& node, uint32_t inRate)
    : _node(node), _format(std::make_shared<const AudioFormat>(kCodec, inRate, 2)) {}

template <class T>
std::pair<const T*, unsigned long> DspMpxEncoderAudioSource<T>::GetAudioData() {
    _current = _node.PullProgramme();
    if (!_current)
        return {nullptr, 0};
    const int64_t frames = _current->GetNumPcmSamples();
    if (frames <= 0)
        return {nullptr, 0};
    if (_current->GetAudioCodecType() == kCodec && _current->GetNumChannels() == 2)
        return {reinterpret_cast<const T*>(_current->GetMemoryPtr()), (unsigned long)frames};
    // Another sample type, layout or channel count: converted into two interleaved channels, so
    // that the encoder never reads past the samples it is given.
    if (_staging.size() < size_t(frames) * 2)
        _staging.resize(size_t(frames) * 2);
    const int64_t copied = _current->GetAudioFromBuffer(_staging.data(), frames, 2, false, 0, 0, frames);
    if (copied <= 0)
        return {nullptr, 0};
    return {_staging.data(), (unsigned long)copied};
}

// ---- node -------------------------------------------------------------------------------------

bool MpxEncoder::_StreamCheck(const MediaStreamID& id) {
    if (id.IsCleared())
        return true;
    if (_streamId.IsCleared()) {
        _streamId.SetStreamId(id.GetStreamId());
        return true;
    }
    return _streamId == id;
}

void MpxEncoder::_DropEncoder() {
    _hasEncoder.store(false);
    _floatEncoder.reset();
    _doubleEncoder.reset();
    _outputFormat.reset();
}

void MpxEncoder::_BuildEncoder(AudioCodecType codec) {
    _DropEncoder();
    mpx::CreateMpxEncoderParamsBase params;
    {
        std::lock_guard lock(_slotMutex);
        params = _params;
        // The new encoder starts with the latest values; nothing is left to hand over.
        _pendingParams.reset();
    }
    auto format = std::make_shared<const AudioFormat>(codec, params.OutSampleFreq, 1);
    // CreateMpxEncoder raises std::invalid_argument for unsupported parameters; the node is then
    // left without format and encoder.
    if (codec == AudioCodecType::PCM32Float) {
        mpx::CreateMpxEncoderParams<float> p;
        static_cast<mpx::CreateMpxEncoderParamsBase&>(p) = params;
        p.AudioSource = std::make_shared<DspMpxEncoderAudioSource<float>>(*this, params.InSampleFreq);
        _floatEncoder = mpx::CreateMpxEncoder<float>(p);
    } else {
        mpx::CreateMpxEncoderParams<double> p;
        static_cast<mpx::CreateMpxEncoderParamsBase&>(p) = params;
        p.AudioSource = std::make_shared<DspMpxEncoderAudioSource<double>>(*this, params.InSampleFreq);
        _doubleEncoder = mpx::CreateMpxEncoder<double>(p);
    }
    _outputFormat = std::move(format);
    _hasEncoder.store(true);
}

AudioCodecType MpxEncoder::SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) {
    if (!_StreamCheck(id))
        return AudioCodecType::Undefined;
    if (codec == AudioCodecType::Undefined)
        return _outputFormat ? _outputFormat->GetCodecType() : AudioCodecType::Undefined;
    if (!IsPcmAudioType(codec))
        return AudioCodecType::Undefined;
    if (_outputFormat && _outputFormat->GetCodecType() == codec)
        return codec;
    _BuildEncoder(codec);
    return codec;
}

SampleCounter MpxEncoder::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
    if (!_StreamCheck(id))
        return 0;
    if (frames < 1 || frames > kMpxMaxBlockFrames)
        return 0;
    _blockSize = frames;
    _work.resize(size_t(frames.value));
    return frames;
}

void MpxEncoder::Reset() {
    _source.reset();
    _streamId.ClearStreamId();
    _blockSize = 1024;
    _work.resize(size_t(_blockSize.value));
    _DropEncoder();
    _pending.clear();
}

void MpxEncoder::ClearProcessingState() {
    _pending.clear();
    if (!_outputFormat)
        return;
    const AudioCodecType codec = _outputFormat->GetCodecType();
    _outputFormat.reset();
    SuggestAudioFormat(codec, _streamId);
}

void MpxEncoder::SetParameters(const mpx::MpxEncoderParams& params) {
    std::lock_guard lock(_slotMutex);
    static_cast<mpx::MpxEncoderParams&>(_params) = params;
    _pendingParams = params;
}

mpx::MpxEncoderParams MpxEncoder::GetParameters() {
    if (!_hasEncoder.load())
        return mpx::MpxEncoderParams{};
    // The values the encoder has or takes before its next block.
    std::lock_guard lock(_slotMutex);
    return static_cast<const mpx::MpxEncoderParams&>(_params);
}

bool MpxEncoder::SetIoRatio(float ratio, uint64_t slewSamples) {
    if (!_hasEncoder.load())
        return false;
    std::lock_guard lock(_slotMutex);
    _pendingIoRatio.emplace(ratio, slewSamples);
    return true;
}

void MpxEncoder::_ApplyPending() {
    std::optional<mpx::MpxEncoderParams> params;
    std::optional<std::pair<float, uint64_t>> ratio;
    {
        std::lock_guard lock(_slotMutex);
        params.swap(_pendingParams);
        ratio.swap(_pendingIoRatio);
    }
    if (params) {
        if (_floatEncoder)
            _floatEncoder->SetParameters(*params);
        if (_doubleEncoder)
            _doubleEncoder->SetParameters(*params);
    }
    if (ratio) {
        if (_floatEncoder)
            _floatEncoder->SetIoRatio(ratio->first, (unsigned long)ratio->second);
        if (_doubleEncoder)
            _doubleEncoder->SetIoRatio(double(ratio->first), (unsigned long)ratio->second);
    }
}

AudioBufferPtr MpxEncoder::PullProgramme() {
    if (!_source)
        return {};
    for (;;) {
        MediaBuffer buffer = _source->GetMediaData();
        if (buffer.IsEmpty())
            return {};
        const bool own = _streamId.IsCleared() ? buffer.streamId.IsCleared() : buffer.streamId == _streamId;
        if (buffer.audio && own)
            return std::move(buffer.audio);
        _pending.push_back(std::move(buffer));
    }
}

int64_t MpxEncoder::_Encode(AudioBuffer& out) {
    const auto count = (unsigned long)_blockSize.value;
    if (_floatEncoder)
        return int64_t(_floatEncoder->GetMpxOutputDataBuffer(reinterpret_cast<float*>(out.GetMemoryPtr()), count));
    if (!_doubleEncoder)
        return 0;
    if (_outputFormat->GetCodecType() == AudioCodecType::PCM64Float)
        return int64_t(_doubleEncoder->GetMpxOutputDataBuffer(reinterpret_cast<double*>(out.GetMemoryPtr()), count));
    const int64_t n = int64_t(_doubleEncoder->GetMpxOutputDataBuffer(_work.data(), count));
    if (n > 0)
        out.PutAudioSamplesToBufferInterleaved(_work.data(), 0, n);
    return n;
}

void MpxEncoder::_CountUnderrun() {
    // Asked after the encoder's input pull came back empty, as the interface wants it.
    if (_source && _source->HasEnded())
        return;
    _underruns.fetch_add(1, std::memory_order_relaxed);
}

MediaBuffer MpxEncoder::GetMediaData() {
    impl::DuraMeasureWrapper measure(_statistic);
    if (!_pending.empty()) {
        MediaBuffer first = std::move(_pending.front());
        _pending.pop_front();
        return first;
    }
    MediaBuffer result;
    result.streamId = _streamId;
    if (!_hasEncoder.load() || !_outputFormat)
        return result;
    _ApplyPending();
    AudioBufferPtr out = _outputs.Take(_outputFormat, _blockSize);
    if (!out || !out->GetMemoryPtr()) {
        _CountUnderrun();
        return result;
    }
    const int64_t n = _Encode(*out);
    _clipperTriggers.fetch_add(_floatEncoder ? _floatEncoder->GetNumClipperTriggers()
                                             : _doubleEncoder->GetNumClipperTriggers());
    if (n < _blockSize)
        _CountUnderrun();
    if (n <= 0)
        return result;
    if (n < _blockSize)
        out->ClearAudioSamples(n, _blockSize - n);
    result.audio = std::move(out);
    return result;
}

std::shared_ptr<IMpxEncoder> CreateMpxEncoder(const mpx::CreateMpxEncoderParamsBase& params) {
    return std::make_shared<MpxEncoder>(params);
}

}  // namespace media
