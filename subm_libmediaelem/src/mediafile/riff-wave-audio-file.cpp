/*
 * Opens WAVE files and delivers their audio in the stored encoding, with positions counted in
 * samples per channel at the stream's rate. The static probe parses the header, and the
 * constructor runs the opening, during which one codec part is chosen by audio type and registers
 * its stream with the owner. Reads and seeks then go through that part, while the owner's channel
 * record keeps the matching origin position and duration. A null codec part means the opening
 * failed, so the entry points test it before use.
 */
#include "mediafile/riff-wave-audio-file.h"

#include <algorithm>

#include "audio-codec-type.h"
#include "audio-format.h"
#include "fs/FileSystem.h"
#include "mediafile/riff-wave-mpeg1-format.h"
#include "recycled-audio-buffers.h"

namespace media {

namespace {

const impl::LibraryInitTerm riff_wave_library_holder;

// The channel masks that select channels are 32 bits wide.
constexpr uint32_t kRiffWaveMaxChannels = 32;

// Frames have a fixed size, so a frame number turns into a file offset by multiplication and no
// index is needed.
class RiffWavePcmSpecificPart : public RiffWaveCodecSpecificPart {
public:
    using RiffWaveCodecSpecificPart::RiffWaveCodecSpecificPart;

    bool Setup() override {
        const RIFF::AudioFileInfo& header = owner->Header();
        _rate = header.GetSampleRate();
        _channels = header.GetNumChannels();
        _frameSize = header.GetSampleUnitAlignBytes();
        _position = 0;
        if (_rate == 0 || _channels == 0 || _frameSize == 0 || _channels > kRiffWaveMaxChannels)
            return false;
        // A "data" chunk announcing more than the file holds is cut to the whole frames present.
        uint64_t dataBytes = header.dataSize;
        const uint64_t fileBytes = owner->GetFileByteSize();
        // The test comes before the subtraction, which is unsigned and would wrap to a huge
        // length. A chunk without data bytes is not refused here; it gives a duration of zero.
        if (header.dataOffset >= fileBytes)
            dataBytes = 0;
        else
            dataBytes = std::min<uint64_t>(dataBytes, fileBytes - header.dataOffset);
        // The division drops a trailing partial frame: 1003 bytes at 4 bytes a frame give 250
        // frames, and _dataBytes becomes 1000.
        _totalFrames = dataBytes / _frameSize;
        _dataBytes = _totalFrames * _frameSize;
        PcmFormatInfo info;
        info.bitsPerSample = header.GetBitsPerSample();
        // Rounds up to whole bytes, so 20 bits take (20 + 7) / 8 = 3 bytes.
        info.bytesPerSample = (info.bitsPerSample + 7) / 8;
        info.isFloat = header.isFloatPcm();
        const AudioCodecType type = GetPcmCodecType(info);
        if (!IsPcmAudioType(type))
            return false;
        auto format = std::make_shared<AudioFormat>();
        format->Setup(type, _rate, _channels);
        streamIndex = owner->_AddAudioStream(format);
        // The index is used unchecked just below, so one outside the channel list has to fail the
        // setup.
        if (streamIndex >= owner->AudioChannels().size())
            return false;
        auto& channel = *owner->AudioChannels()[streamIndex];
        channel.originPosition = AudioPosition(0, _rate);
        channel.originDuration = AudioPosition(static_cast<int64_t>(_totalFrames), _rate);
        return true;
    }

    bool SetupStreaming() override {
        _position = 0;
        return true;
    }

    bool SetAudioPosition(SampleCounter frames) override {
        // The sign is tested before the cast, which would turn a negative count into a huge
        // offset. With 250 frames of 4 bytes, frame 249 starts at 996 and is accepted, while 250
        // gives 1000 and is refused.
        if (!owner->IsFileOpened() || frames < 0 ||
            static_cast<uint64_t>(frames.value) * _frameSize >= _dataBytes)
            return false;
        _position = frames;
        return true;
    }

    AudioBufferPtr GetFileOriginalBuffer() override {
        auto& channels = owner->AudioChannels();
        if (!owner->IsFileOpened() || streamIndex >= channels.size() || !channels[streamIndex]->sourceFormat)
            return {};
        auto& channel = *channels[streamIndex];
        // The frames left come from originPosition but the file offset comes from _position, so
        // whatever moves one must move the other.
        const int64_t remaining = channel.originDuration.GetCount() - channel.originPosition.GetCount();
        if (remaining <= 0)
            return {};
        const int64_t wanted = channel.suggestedBufferSize > 0 ? channel.suggestedBufferSize.value
                                                               : static_cast<int64_t>(owner->DefaultBufferSize());
        // The last buffer is simply shorter: 250 frames read 100 at a time come as 100, 100 and
        // 50, and the next call returns an empty pointer.
        const int64_t count = std::min(remaining, wanted);
        if (count <= 0)
            return {};
        // Buffers come back once the chain has converted them, so steady reading stops allocating.
        AudioBufferPtr buffer = _buffers.Take(channel.sourceFormat, count);
        if (!buffer || !buffer->GetMemoryPtr())
            return {};
        // The offset, the read and the advance of both positions happen under one lock, so a
        // position never moves without its read.
        owner->Lock();
        uint32_t bytesRead = 0;
        const uint64_t bytes = static_cast<uint64_t>(count) * _frameSize;
        // With data at offset 44, frame 100 of 4 bytes lies at 44 + 400 = 444.
        const uint64_t offset = owner->Header().dataOffset + static_cast<uint64_t>(_position.value) * _frameSize;
        // A positional read: no seek before it, and nothing depends on where the file pointer is.
        bool ok = bytes <= UINT32_MAX &&
                  owner->ReadRawFileBytesAt(offset, buffer->GetMemoryPtr(), static_cast<uint32_t>(bytes), bytesRead);
        // A short read (the file shrank under us) delivers only the whole frames read.
        const int64_t framesRead = ok ? static_cast<int64_t>(bytesRead / _frameSize) : 0;
        // The buffer is resized only after a short read; if that fails, the data is dropped.
        if (framesRead <= 0 || (framesRead < count && !buffer->SetPcmSampleSize(SampleCounter(framesRead), false)))
            ok = false;
        if (ok) {
            // Stamped before the advance, so the buffer carries the position of its first frame.
            // After a failed read neither position moves, and the next call tries the same frames
            // again.
            buffer->SetAudioPosition(channel.originPosition);
            channel.originPosition.SetCount(channel.originPosition.GetCount() + framesRead);
            _position = _position.value + framesRead;
        }
        owner->Unlock();
        return ok ? buffer : AudioBufferPtr();
    }

    // PCM frames do not depend on earlier ones, so nothing has to be decoded ahead of a seek
    // target.
    double GetPrerollValue() const override { return 0; }
    SampleCounter GetAudioPosition() const override { return owner->IsFileOpened() ? _position : SampleCounter(0); }
    unsigned GetAudioPositionQuant() const override { return 1; }

private:
    uint32_t _rate = 0;
    uint32_t _channels = 0;
    // Bytes of one frame across all channels.
    uint32_t _frameSize = 0;
    uint64_t _totalFrames = 0;
    // Length of the whole frames only, the exclusive upper limit for seeking.
    uint64_t _dataBytes = 0;
    // Next frame to read, counted from the start of the data.
    SampleCounter _position = 0;
    impl::RecycledAudioBuffers _buffers;
};

}  // namespace

// The header is copied before the body runs because the stream setup reads it. Virtual calls made
// during the opening reach this class's overrides, not those of a class derived from it.
RiffWaveAudioFile::RiffWaveAudioFile(fs::IFile* file, std::wstring path, uint64_t byteSize,
                                     const RIFF::AudioFileInfo& header)
    : MediaFile(file, std::move(path), byteSize), _header(header) {
    // A throw out of here would let the base close a file the probe still owns; an opening that
    // throws is an opening that failed.
    try {
        _OpenMediaFile();
    } catch (...) {
        _codecPart.reset();
    }
}

RiffWaveAudioFile::~RiffWaveAudioFile() {
    // The part keeps a raw pointer to this object, and the MPEG part's parser reads through it, so
    // the part goes while the owner is still whole.
    _codecPart.reset();
}

std::shared_ptr<IMediaFile> RiffWaveAudioFile::CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path,
                                                                           uint64_t byteSize, const ReadCallback&) {
    // The extension test costs no file access, so other files are turned away before any header is
    // read.
    if (!file || !IsFileExtEqual(L"WAV", path))
        return {};
    RIFF::AudioFileInfo header{};
    if (!header.Setup(*file))
        return {};
    return OpenedReaderOrNull<RiffWaveAudioFile>(file, path, byteSize, header);
}

bool RiffWaveAudioFile::_SetupStreams() {
    switch (_header.GetAudioType()) {
        case RIFF::AudioTypePcm:
            _codecPart = std::make_shared<RiffWavePcmSpecificPart>(this);
            break;
        case RIFF::AudioTypeMpegL12:
        case RIFF::AudioTypeMpegL3:
            _codecPart = std::make_shared<RiffWaveMpeg1SpecificPart>(*this);
            break;
        default:
            return false;
    }
    // A part that refuses the file is dropped at once, so later calls find null rather than a
    // half-prepared part.
    if (!_codecPart->Setup()) {
        _codecPart.reset();
        return false;
    }
    return true;
}

void RiffWaveAudioFile::_SetupMetadata() {
    _SetupMetadataViaTempLavxFileObject();
}

void RiffWaveAudioFile::_FinalSetupAtOpenFile() {
    uint64_t at = 0;
    SetFilePointer(_header.dataOffset, 0, at);
}

bool RiffWaveAudioFile::_SetupAudioStreamingStart(uint64_t) {
    return _codecPart && _codecPart->SetupStreaming();
}

AudioBufferPtr RiffWaveAudioFile::_TryReadFileAudioData(uint64_t index) {
    // Reads only when the media queue is empty and only for the part's own stream.
    if (MediaQueueSize() != 0 || !_codecPart || index != _codecPart->streamIndex || index >= AudioChannels().size())
        return {};
    return _codecPart->GetFileOriginalBuffer();
}

// Callers must get the position from _AtCodecRate() first: its checks make the unguarded use of
// _codecPart and the channel index valid.
bool RiffWaveAudioFile::_MoveTo(AudioPosition p) {
    auto& channel = *AudioChannels()[_codecPart->streamIndex];
    // Counts at different rates are different times and cannot be compared or clamped.
    if (p.GetSampleRate() != channel.originDuration.GetSampleRate())
        return false;
    if (!_codecPart->SetAudioPosition(std::min(p.GetCount(), channel.originDuration.GetCount())))
        return false;
    // Reached only after the part has accepted the move, so a refused seek leaves the channel's
    // positions as they were.
    channel.originPosition = p;
    if (channel.streamPosition.IsValid())
        channel.streamPosition.Set(p);
    return true;
}

// At 44100 Hz, 0.5 seconds becomes count 22050.
std::optional<AudioPosition> RiffWaveAudioFile::_AtCodecRate(double seconds) {
    std::optional<AudioPosition> p = _AtCodecRate();
    if (p)
        p->SetSeconds(seconds);
    return p;
}

std::optional<AudioPosition> RiffWaveAudioFile::_AtCodecRate(const AudioPosition& position) {
    std::optional<AudioPosition> p = _AtCodecRate();
    if (p)
        p->Set(position);
    return p;
}

std::optional<AudioPosition> RiffWaveAudioFile::_AtCodecRate() {
    if (!_codecPart || _codecPart->streamIndex >= AudioChannels().size())
        return std::nullopt;
    const uint32_t rate = AudioChannels()[_codecPart->streamIndex]->originFormat->GetSampleFrequency();
    if (rate == 0)
        return std::nullopt;
    return AudioPosition(0, rate);
}

bool RiffWaveAudioFile::_SetMediaPositionInternal(double seconds) {
    const std::optional<AudioPosition> p = _AtCodecRate(seconds);
    return p && _MoveTo(*p);
}

bool RiffWaveAudioFile::_SetMediaPosition(const AudioPosition& position) {
    const std::optional<AudioPosition> p = _AtCodecRate(position);
    return p && _MoveTo(*p);
}

// The argument is ignored because the preroll is the same everywhere in the stream.
double RiffWaveAudioFile::_GetPrerollValue(double) {
    return _codecPart ? _codecPart->GetPrerollValue() : 0;
}

// Converting to a count and back puts the time on the sample grid, which is 0.000125 seconds wide
// at 8000 Hz. Without a usable stream the time comes back unchanged.
double RiffWaveAudioFile::_AlignMediaPosition(double seconds) {
    const std::optional<AudioPosition> p = _AtCodecRate(seconds);
    return p ? p->GetSeconds() : seconds;
}

// The result is at the codec's rate: 48000 at 48000 Hz becomes 44100 at 44100 Hz.
AudioPosition RiffWaveAudioFile::_AlignMediaPosition(const AudioPosition& position) {
    const std::optional<AudioPosition> p = _AtCodecRate(position);
    return p ? *p : position;
}

}  // namespace media
