#include "media-source-with-marking.h"

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audio-position.h"
#include "local-media-path.h"
#include "marks-sample-count.h"
#include "media-buffer.h"
#include "media-elem-marking.h"
#include "media-stream.h"
#include "mediafile/media-file-iface.h"
#include "video-buffer.h"
#include "video-codec-type.h"
#include "video-format.h"
#include "video-position.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_source_with_marking_library_holder;

class MediaSourceWithMarking final : public IMediaSourceWithMarking {
public:
    explicit MediaSourceWithMarking(std::shared_ptr<IMediaElemMarking> marking) : _marking(std::move(marking)) {
        _duration = _marking ? _marking->GetDuration() : 0.0;
    }

    MediaBuffer GetMediaData() override;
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
        _source.reset();
        _marking.reset();
        _duration = 0.0;
        _ended = false;
    }
    void ClearProcessingState() override { _ended = false; }

    void SetMarking(std::shared_ptr<IMediaElemMarking> marking) override {
        if (marking == _marking)
            return;
        _marking = std::move(marking);
        // The new length first, so that the end flag set by positioning judges by it.
        _UpdateDuration();
        (void)SetMediaPosition(0.0);
    }
    std::shared_ptr<IMediaElemMarking> GetMarking() const override { return _marking; }

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
        if (source == _source)
            return;
        _source = std::move(source);
        _UpdateDuration();
        (void)SetMediaPosition(0.0);
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

    bool SetMediaPosition(double seconds) override;
    bool SetMediaPosition(const AudioPosition& position) override { return SetMediaPosition(position.GetSeconds()); }
    bool SetMediaPosition(const VideoPosition& position) override { return SetMediaPosition(position.GetSeconds()); }
    double GetMediaDuration() const override { return _duration; }

private:
    IPositionable* _Positionable() const { return _source ? _source->operator IPositionable*() : nullptr; }
    void _UpdateDuration() {
        if (_marking) {
            _duration = _marking->GetDuration();
        } else if (IPositionable* positionable = _Positionable()) {
            _duration = positionable->GetMediaDuration();
        } else {
            _duration = 0.0;
        }
    }

    std::shared_ptr<IMediaSource> _source;
    std::shared_ptr<IMediaElemMarking> _marking;
    double _duration = 0.0;
    bool _ended = false;
};

bool MediaSourceWithMarking::SetMediaPosition(double seconds) {
    IPositionable* positionable = _Positionable();
    if (!positionable)
        return false;
    _ended = seconds >= _duration;
    if (!_marking)
        return positionable->SetMediaPosition(seconds);
    const double filePosition = seconds + _marking->GetRollIn();
    const unsigned rate = _marking->GetFreq();
    if (rate == 0)
        return positionable->SetMediaPosition(filePosition);
    // In whole frames of the file, as the marks are counted: a roll-in read as 15 samples seeks
    // to frame 15, where a seek in seconds could land on frame 14.
    return positionable->SetMediaPosition(AudioPosition(impl::MarkSecondsToSamples(filePosition, rate), rate));
}

MediaBuffer MediaSourceWithMarking::GetMediaData() {
    if (!_source || _ended)
        return {};
    MediaBuffer buffer = _source->GetMediaData();
    const IMediaElemMarking* marking = _marking.get();
    if (!marking)
        return buffer;
    const double rollIn = marking->GetRollIn();
    if (AudioBuffer* audio = buffer.audio.get()) {
        if (audio->IsPcmAudioBuffer())
            marking->ApplyFadesRubberGain(*audio);
        if (rollIn != 0.0) {
            // Whole frames, so that a roll-in read as a sample count moves by exactly that count.
            const uint32_t rate = audio->GetAudioPosition().GetSampleRate();
            audio->AddAudioPositionCounter(-impl::MarkSecondsToSamples(rollIn, rate));
        }
        const double end = audio->IsPcmAudioBuffer() ? audio->GetEndingAudioPosition().GetSeconds()
                                                     : audio->GetAudioPositionSeconds();
        _ended = end >= _duration;
    }
    if (VideoBuffer* video = buffer.video.get()) {
        if (rollIn != 0.0)
            video->AddVideoPosition(-rollIn);
        _ended = video->GetEndingVideoPosition().GetSeconds() >= _duration;
    }
    return buffer;
}

// The wanted PCM output of the file's first audio stream; null when the stream has no usable
// stored format.
std::shared_ptr<const AudioFormat> MarkingWantedAudio(IMediaFile& file, AudioCodecType codec, unsigned rate) {
    if (file.GetNumberOfStreams(MediaType::Audio) == 0)
        return nullptr;
    const std::shared_ptr<const AudioFormat> stored = file.GetOriginAudioFormat(0);
    if (!stored || !stored->IsValidAudioFormat())
        return nullptr;
    return std::make_shared<const AudioFormat>(codec, rate, stored->GetNumberOfChannels());
}

std::shared_ptr<IMediaFile> MarkingOpenLocalFile(const std::wstring& path) {
    if (!impl::IsLocalMediaPath(path))
        return nullptr;
    return OpenMediaFile(path);
}

std::shared_ptr<IMediaSourceWithMarking> MarkingNodeOnFile(std::shared_ptr<IMediaElemMarking> marking,
                                                           std::shared_ptr<IMediaFile> file) {
    auto node = std::make_shared<MediaSourceWithMarking>(std::move(marking));
    node->ConnectMediaSource(std::move(file));
    return node;
}

}  // namespace

std::shared_ptr<IMediaSourceWithMarking> CreateMediaSourceWithMarking(std::shared_ptr<IMediaElemMarking> marking) {
    return std::make_shared<MediaSourceWithMarking>(std::move(marking));
}

std::shared_ptr<IMediaSourceWithMarking> CreateAudioSourceWithMarking(const std::wstring& path,
                                                                      std::shared_ptr<IMediaElemMarking> marking,
                                                                      uint64_t framesPerBuffer, unsigned sampleRate,
                                                                      AudioCodecType audioCodec,
                                                                      const std::wstring& audioStreamId) {
    if (!IsPcmAudioType(audioCodec))
        return nullptr;
    std::shared_ptr<IMediaFile> file = MarkingOpenLocalFile(path);
    if (!file)
        return nullptr;
    if (file->GetNumberOfStreams(MediaType::Audio) == 0)
        return nullptr;
    const std::shared_ptr<const AudioFormat> stored = file->GetOriginAudioFormat(0);
    if (!stored || !stored->IsValidAudioFormat())
        return nullptr;
    file->SetDefaultBufferSize(framesPerBuffer);
    const std::shared_ptr<const AudioFormat> wanted = MarkingWantedAudio(*file, audioCodec, sampleRate);
    if (!wanted || !file->SetupAudioStreaming(0, wanted, audioStreamId))
        return nullptr;
    return MarkingNodeOnFile(std::move(marking), std::move(file));
}

std::shared_ptr<IMediaSourceWithMarking> CreateAudioVideoSourceWithMarking(
    const std::wstring& path, std::shared_ptr<IMediaElemMarking> marking, uint64_t framesPerBuffer,
    unsigned sampleRate, AudioCodecType audioCodec, const std::wstring& audioStreamId, VideoCodecType videoCodec,
    const std::wstring& videoStreamId) {
    if (videoCodec == VideoCodecType::Undefined || videoStreamId.empty())
        return CreateAudioSourceWithMarking(path, std::move(marking), framesPerBuffer, sampleRate, audioCodec,
                                            audioStreamId);
    if (!IsPcmAudioType(audioCodec) || !IsRasterVideoType(videoCodec))
        return nullptr;
    std::shared_ptr<IMediaFile> file = MarkingOpenLocalFile(path);
    if (!file)
        return nullptr;

    std::shared_ptr<const VideoFormat> wantedVideo;
    if (file->GetNumberOfStreams(MediaType::Video) > 0) {
        const std::shared_ptr<const VideoFormat> stored = file->GetOriginVideoFormat(0);
        if (!stored || !stored->IsValidVideoFormat())
            return nullptr;
        auto wanted = std::make_shared<VideoFormat>();
        const ColorSpace space =
            stored->GetColorSpace() == ColorSpace::Undefined ? ColorSpace::BT_601 : stored->GetColorSpace();
        wanted->Setup(videoCodec, stored->GetFrameRate(), stored->GetPixelWidth(), stored->GetPixelHeight(), space);
        wantedVideo = std::move(wanted);
    }
    // Unusable stored audio is no failure here: the node then plays the video alone.
    const std::shared_ptr<const AudioFormat> wantedAudio = MarkingWantedAudio(*file, audioCodec, sampleRate);
    if (wantedAudio)
        file->SetDefaultBufferSize(framesPerBuffer);

    if (wantedVideo && !file->SetupVideoStreaming(0, wantedVideo, videoStreamId))
        return nullptr;
    if (wantedAudio && !file->SetupAudioStreaming(0, wantedAudio, audioStreamId))
        return nullptr;
    return MarkingNodeOnFile(std::move(marking), std::move(file));
}

}  // namespace media
