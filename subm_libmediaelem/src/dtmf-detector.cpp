/*
 * Sits between a media source and its reader: each pull takes one buffer from the connected
 * source, runs its float samples through the dsp::Dtmf recogniser, and returns the buffer.
 * Fetching happens under the mutex that guards the source pointer; recognition and the callback
 * run after it is released, so a callback may itself call ConnectMediaSource, QueryMediaSource or
 * Reset. Format and buffer-size suggestions are forwarded to the source.
 */
#include "dtmf-detector.h"

#include <mutex>
#include <utility>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "media-buffer.h"
#include "video-codec-type.h"

namespace media {

namespace {
const impl::LibraryInitTerm dtmf_detector_library_holder;
}

class DtmfDetector final : public IDtmfDetector {
public:
    DtmfDetector(const dsp::DtmfConfig& config, unsigned sampleRate) : _config(config), _dtmf(_config, sampleRate) {
        _text.reserve(dsp::Dtmf::kMaxTextKeys);
    }

    MediaBuffer GetMediaData() override;
    // Without a source the suggestion calls answer Undefined, or zero frames for the buffer size.
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override {
        return _source ? _source->SuggestAudioFormat(codec, std::move(id)) : AudioCodecType::Undefined;
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override {
        return _source ? _source->SuggestVideoFormat(codec, std::move(id)) : VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        return _source ? _source->SuggestAudioBufferSampleSize(frames, std::move(id)) : SampleCounter(0);
    }
    void Reset() override {
        // Declared before the lock so that it is destroyed after it: if this was the last
        // reference, the source's destructor runs with the mutex already released.
        std::shared_ptr<IMediaSource> previous;
        std::lock_guard lock(_mutex);
        previous = std::move(_source);
        _source.reset();
    }
    void ClearProcessingState() override {}
    void SetRecognitionDtmfCallback(std::function<void(const std::string&)> callback) override {
        _callback = std::move(callback);
    }
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
        std::shared_ptr<IMediaSource> previous;
        std::lock_guard lock(_mutex);
        previous = std::exchange(_source, std::move(source));
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override {
        std::lock_guard lock(_mutex);
        return _source;
    }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

private:
    // Must stay declared before _dtmf, which is constructed from this member; members are
    // initialised in declaration order.
    const dsp::DtmfConfig _config;
    dsp::Dtmf _dtmf;
    std::function<void(const std::string&)> _callback;
    mutable std::mutex _mutex;
    std::shared_ptr<IMediaSource> _source;
    // Used by the pulling thread only; keeps its room from pull to pull.
    std::string _text;
};

MediaBuffer DtmfDetector::GetMediaData() {
    MediaBuffer buffer;
    {
        // Held across the source's own GetMediaData, so the source cannot be swapped mid-pull. The
        // mutex is not recursive: a source must not call back into ConnectMediaSource,
        // QueryMediaSource or Reset from there.
        std::lock_guard lock(_mutex);
        if (!_source)
            return MediaBuffer();
        buffer = _source->GetMediaData();
    }
    const AudioBuffer* audio = buffer.audio.get();
    // Only 32-bit float PCM is read as samples: the bytes of any other type are not floats.
    if (!audio || !audio->GetMemoryPtr() || audio->GetDataSize() == 0)
        return buffer;
    const AudioCodecType codec = audio->GetAudioCodecType();
    if (codec != AudioCodecType::PCM32Float && codec != AudioCodecType::PCM32FloatP)
        return buffer;
    _text.clear();
    // The callback gets the text of one buffer in a single call, and none when nothing was
    // recognised.
    if (_dtmf.GetChars(reinterpret_cast<const float*>(audio->GetMemoryPtr()), size_t(audio->GetDataSize()), _text) &&
        !_text.empty() && _callback)
        _callback(_text);
    return buffer;
}

std::shared_ptr<IDtmfDetector> CreateDtmfDetector(const dsp::DtmfConfig& config, unsigned sampleRate) {
    return std::make_shared<DtmfDetector>(config, sampleRate);
}

}  // namespace media
