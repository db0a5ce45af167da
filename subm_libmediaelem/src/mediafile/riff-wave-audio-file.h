#pragma once

// The WAVE reader: the RIFF container here, the samples in a codec part chosen from the "fmt "
// chunk. Integer and float PCM (plain or extensible header) are read by the PCM part.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mediafile/media-file.h"
#include "wave/WaveHeader.h"

namespace media {

class RiffWaveAudioFile;

class RiffWaveCodecSpecificPart {
public:
    explicit RiffWaveCodecSpecificPart(RiffWaveAudioFile* owner) : owner(owner) {}
    virtual ~RiffWaveCodecSpecificPart() = default;
    virtual bool Setup() = 0;
    virtual bool SetupStreaming() = 0;
    virtual bool SetAudioPosition(SampleCounter frames) = 0;
    virtual AudioBufferPtr GetFileOriginalBuffer() = 0;
    virtual double GetPrerollValue() const = 0;
    virtual SampleCounter GetAudioPosition() const = 0;
    virtual unsigned GetAudioPositionQuant() const = 0;

    RiffWaveAudioFile* owner;
    uint64_t streamIndex = UINT64_MAX;
};

class RiffWaveAudioFile : public MediaFile {
public:
    using ReadCallback = std::function<bool(uint64_t, void*, uint64_t)>;

    RiffWaveAudioFile(fs::IFile* file, std::wstring path, uint64_t byteSize, const RIFF::AudioFileInfo& header);
    ~RiffWaveAudioFile() override;

    static std::shared_ptr<IMediaFile> CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path,
                                                                    uint64_t byteSize, const ReadCallback& read);

    const RIFF::AudioFileInfo& Header() const { return _header; }

protected:
    bool _SetupStreams() override;
    void _SetupMetadata() override;
    void _FinalSetupAtOpenFile() override;
    bool _SetupAudioStreamingStart(uint64_t index) override;
    AudioBufferPtr _TryReadFileAudioData(uint64_t index) override;
    bool _SetMediaPosition(const AudioPosition& position) override;
    bool _SetMediaPositionInternal(double seconds) override;
    double _GetPrerollValue(double seconds) override;
    double _AlignMediaPosition(double seconds) override;
    AudioPosition _AlignMediaPosition(const AudioPosition& position) override;

private:
    bool _MoveTo(AudioPosition position);
    // A position of the codec part's stream at its rate (count 0), or none without a codec part
    // or a rate; with a time, that time converted as SetSeconds and Set do (count 0 when that
    // fails).
    std::optional<AudioPosition> _AtCodecRate();
    std::optional<AudioPosition> _AtCodecRate(double seconds);
    std::optional<AudioPosition> _AtCodecRate(const AudioPosition& position);

    RIFF::AudioFileInfo _header;
    std::shared_ptr<RiffWaveCodecSpecificPart> _codecPart;
};

}  // namespace media
