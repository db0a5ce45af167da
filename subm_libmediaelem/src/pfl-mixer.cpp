/*
 * Keeps a table of gain adjusters by identifier, each standing between one source and the timeline
 * mixer, and forwards pulls, format suggestions and position queries straight to that mixer.
 * Adding and removing change the table and the mixer under one mutex, so that the two stay in
 * step. Switching a source touches only its adjuster's gain, and the reported state is read back
 * from there. Without a timeline mixer the forwarded calls answer with empty or undefined values,
 * while the table still works.
 */
#include "pfl-mixer.h"

#include <mutex>
#include <utility>

#include "_libmediaelem-init.h"
#include "audio-codec-type.h"
#include "gain-adjuster.h"
#include "media-buffer.h"
#include "video-codec-type.h"
#include "video-position.h"

namespace media {

namespace {
const impl::LibraryInitTerm pfl_mixer_library_holder;
}

class PflMixer final : public IPflMixer {
public:
    // The reported state is read from the gain; the stored flag stays false.
    struct PflSourceExt : PflSource {
        std::shared_ptr<IGainAdjuster> Gain;
    };

    explicit PflMixer(std::shared_ptr<ITimelineMixer> mixer) : _mixer(std::move(mixer)) {}

    MediaBuffer GetMediaData() override { return _mixer ? _mixer->GetMediaData() : MediaBuffer(); }
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override {
        return _mixer ? _mixer->SuggestAudioFormat(codec, std::move(id)) : AudioCodecType::Undefined;
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override {
        return _mixer ? _mixer->SuggestVideoFormat(codec, std::move(id)) : VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        return _mixer ? _mixer->SuggestAudioBufferSampleSize(frames, std::move(id)) : SampleCounter(0);
    }

    void AddMediaSource(const std::wstring& id, const std::wstring& name, std::shared_ptr<IMediaSource> source,
                        MediaStreamMode mode) override;
    void DelMediaSource(const std::wstring& id) override;
    bool TurnPfl(const std::wstring& id, bool on) override;
    AudioPosition GetPlaybackAudioPosition() const override {
        return _mixer ? _mixer->GetPlaybackAudioPosition() : AudioPosition();
    }
    VideoPosition GetPlaybackVideoPosition() const override {
        return _mixer ? _mixer->GetPlaybackVideoPosition() : VideoPosition();
    }
    AudioPosition GetItemAudioPosition(const std::shared_ptr<IMediaSource>& source) const override {
        return _mixer ? _mixer->GetItemAudioPosition(source) : AudioPosition();
    }
    std::map<std::wstring, PflSource> GetPflStates() const override;

private:
    // Covers _records and the mixer calls that go with a change of it; mutable because the const
    // GetPflStates locks it too.
    mutable std::mutex _mutex;
    std::map<std::wstring, PflSourceExt> _records;
    // Fixed at construction, so the forwarding methods can read the pointer without the mutex.
    const std::shared_ptr<ITimelineMixer> _mixer;
};

void PflMixer::AddMediaSource(const std::wstring& id, const std::wstring& name, std::shared_ptr<IMediaSource> source,
                              MediaStreamMode mode) {
    // The adjuster is connected and muted before the mixer gets it, so a pull running meanwhile
    // cannot mix the source at another gain.
    auto gain = CreateGainAdjuster();
    gain->ConnectMediaSource(std::move(source));
    gain->SetGain(0.0, 0.0);
    std::shared_ptr<IGainAdjuster> replaced;  // released after the mutex
    std::lock_guard lock(_mutex);
    // A new identifier gets an empty record here, which leaves replaced null and skips the removal
    // below.
    PflSourceExt& record = _records[id];
    replaced = std::move(record.Gain);
    // A replaced adjuster would otherwise stay on the mixer, audible at its last gain and out of
    // reach of TurnPfl and DelMediaSource.
    if (replaced && _mixer)
        _mixer->DelMediaSource(replaced);
    if (_mixer)
        _mixer->AddMediaSource(gain, mode);
    record.Id = id;
    record.Name = name;
    record.On = false;
    record.Gain = std::move(gain);
}

void PflMixer::DelMediaSource(const std::wstring& id) {
    // Declared before the lock and so destroyed after it: if this is the last handle, the adjuster
    // is torn down with the mutex already free.
    std::shared_ptr<IGainAdjuster> gain;
    std::lock_guard lock(_mutex);
    const auto it = _records.find(id);
    if (it == _records.end())
        return;
    // Moved out before the erase, which destroys the record; the mixer still needs the pointer to
    // find what to remove.
    gain = std::move(it->second.Gain);
    _records.erase(it);
    if (gain && _mixer)
        _mixer->DelMediaSource(gain);
}

bool PflMixer::TurnPfl(const std::wstring& id, bool on) {
    std::lock_guard lock(_mutex);
    const auto it = _records.find(id);
    if (it == _records.end() || !it->second.Gain)
        return false;
    it->second.Gain->SetGain(on ? 1.0 : 0.0, 0.0);
    return true;
}

std::map<std::wstring, PflSource> PflMixer::GetPflStates() const {
    std::map<std::wstring, PflSource> states;
    std::lock_guard lock(_mutex);
    for (const auto& [id, record] : _records) {
        const bool on = record.Gain && record.Gain->GetCurrentGain() != 0.0;
        // Copies only the reported fields, so the caller gets a snapshot that stays valid after
        // the mutex is released and gives no access to the adjuster.
        states.emplace(id, PflSource{record.Id, record.Name, on});
    }
    return states;
}

std::shared_ptr<IPflMixer> CreatePflMixer(std::shared_ptr<ITimelineMixer> mixer) {
    return std::make_shared<PflMixer>(std::move(mixer));
}

}  // namespace media
