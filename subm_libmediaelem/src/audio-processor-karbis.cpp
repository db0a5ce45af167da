/*
 * Builds the folder paths of a preset store and implements a graph node that forwards pulls to
 * whichever source is connected. The node keeps that source in a slot shared by connecting,
 * pulling, format suggestions and reset, so a pull before a connection or after a reset yields an
 * empty buffer. Pulls that reach a source are timed into a statistic, which is switched and
 * reported separately from the data path.
 */
#include "audio-processor-karbis.h"

#include <ostream>
#include <utility>

#include "_libmediaelem-init.h"
#include "audio-codec-type.h"
#include "audio-position.h"
#include "fs/path_helpers.h"
#include "media-buffer.h"
#include "media-source-slot.h"
#include "time-statistics.h"
#include "video-codec-type.h"

namespace media {

namespace {
const impl::LibraryInitTerm audio_processor_karbis_library_holder;
}

class AudioProcessorKarbisPresets final : public IAudioProcessorKarbisPresets {
public:
    // The order matters: the subfolders are joined by plain concatenation, so the base must
    // already end in a separator. With '/' as separator, "/data" becomes "/data/" and then
    // "/data/work/"; without that step the join would give "/datawork/".
    explicit AudioProcessorKarbisPresets(const std::wstring_view& baseFolder) {
        _baseFolder.assign(baseFolder);
        fs::EnsureNormalizedFilePath(_baseFolder);
        fs::EnsureTrailingSlash(_baseFolder);
        const wchar_t slash = fs::GetFilePathSlashCharW();
        // Only composed here; unlike the other two folders, this one is not created by the
        // constructor.
        _workFolder = _baseFolder + L"work" + slash;
        _customerFolder = _baseFolder + L"customer" + slash;
        _elementsFolder = _baseFolder + L"elements" + slash;
        // A folder that cannot be made shows later as an empty preset list.
        (void)fs::CreateFoldersForPath(_customerFolder);
        (void)fs::CreateFoldersForPath(_elementsFolder);
    }

    std::wstring GetProcWorkDirPath() const override { return _workFolder; }

private:
    std::wstring _baseFolder;
    std::wstring _workFolder;
    std::wstring _customerFolder;
    std::wstring _elementsFolder;
};

class AudioProcessorKarbis final : public IAudioProcessorKarbis {
public:
    explicit AudioProcessorKarbis(std::shared_ptr<IAudioProcessorKarbisPresets> presets)
        : _presets(std::move(presets)),
          _statistic(L"STATISTICS: AudioProcessorKarbis (mks)", 1, impl::MicrosecondsPerClockTick()) {}

    MediaBuffer GetMediaData() override {
        // Loaded once into a local, so the null check and the pull use the same source even if the
        // slot changes in between.
        const auto source = _source.Load();
        if (!source)
            return MediaBuffer();
        // Placed after the null check so that pulls without a source do not enter the timing; the
        // measured span includes all the upstream work.
        impl::DuraMeasureWrapper measure(_statistic);
        return source->GetMediaData();
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override {
        return _source.SuggestAudioFormat(codec, std::move(id));
    }
    // Video is refused without asking the source, whereas audio suggestions are forwarded to it.
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecType::Undefined; }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        return _source.SuggestAudioBufferSampleSize(frames, std::move(id));
    }
    // Disconnects the source but leaves the presets and the statistics as they are.
    void Reset() override { _source.Store(nullptr); }
    // Nothing is carried from one pull to the next, so there is no state to clear and the source
    // stays connected.
    void ClearProcessingState() override {}
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source.Store(std::move(source)); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}
    void EnableStatistic(bool enable) override { _statistic.Enable(enable); }
    bool IsEnabledStatistic() const override { return _statistic.IsEnabled(); }
    void CollectStatistic(std::wostream& os) override {
        DurStatData data;
        _statistic.GetStatistics(data);
        data.ToStream(os);
    }

private:
    // Kept for the node's whole life: the processor instances use it when presets are switched.
    const std::shared_ptr<IAudioProcessorKarbisPresets> _presets;
    impl::MediaSourceSlot _source;
    impl::TimeStatistics _statistic;
};

std::shared_ptr<IAudioProcessorKarbisPresets> GetAudioProcessorKarbisPresets(const std::wstring_view& baseFolder) {
    return std::make_shared<AudioProcessorKarbisPresets>(baseFolder);
}

std::shared_ptr<IAudioProcessorKarbis> CreateAudioProcessorKarbis(std::shared_ptr<IAudioProcessorKarbisPresets> presets) {
    return std::make_shared<AudioProcessorKarbis>(std::move(presets));
}

}  // namespace media
