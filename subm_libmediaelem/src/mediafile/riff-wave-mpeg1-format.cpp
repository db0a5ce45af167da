/*
 * Adapts the MPEG frame parser to the codec part interface of the WAVE reader. The parser finds
 * frames and tracks the position; this class checks it against the header, registers the stream
 * and copies the parser's position into the owner's channel after each frame. Setup() must succeed
 * before frames are fetched, since it sets the stream index that _Usable() tests.
 */
#include "mediafile/riff-wave-mpeg1-format.h"

#include "audio-format.h"
#include "fs/FileSystem.h"

namespace media {

namespace {
const impl::LibraryInitTerm riff_wave_mpeg1_library_holder;
}  // namespace

RiffWaveMpeg1SpecificPart::RiffWaveMpeg1SpecificPart(RiffWaveAudioFile& owner) : RiffWaveCodecSpecificPart(&owner) {
    const RIFF::AudioFileInfo& header = owner.Header();
    _sampleRate = header.GetSampleRate();
    _channels = header.GetNumChannels();
    const uint32_t type = header.GetAudioType();
    // Any other type stays Undefined, which Setup() refuses.
    _codecType = type == RIFF::AudioTypeMpegL12 ? AudioCodecType::MP2
                 : type == RIFF::AudioTypeMpegL3 ? AudioCodecType::MP3
                                                 : AudioCodecType::Undefined;
    _parser = CreateMpeg1AudioStreamParser(owner, header.dataOffset, header.dataSize);
}

RiffWaveMpeg1SpecificPart::~RiffWaveMpeg1SpecificPart() {
    // The parser was given the owner as its reader, so it is cleaned up while the owner still
    // exists.
    if (_parser)
        _parser->Cleanup();
    _parser.reset();
}

bool RiffWaveMpeg1SpecificPart::Setup() {
    if (_sampleRate == 0 || _channels == 0 || !_parser ||
        (_codecType != AudioCodecType::MP2 && _codecType != AudioCodecType::MP3))
        return false;
    const bool ok = _parser->Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded);
    // Sample counts come from the parser but are timed at the header's rate: 441000 samples last
    // 10 seconds at 44100 Hz but 9.1875 at 48000.
    if (!ok || _parser->GetNumChannels() != _channels || _parser->GetSampleRate() != _sampleRate)
        return false;
    auto format = std::make_shared<AudioFormat>();
    format->Setup(_codecType, _sampleRate, _channels, _parser->GetCodecParameters());
    streamIndex = owner->_AddAudioStream(format);
    if (streamIndex >= owner->AudioChannels().size())
        return false;
    auto& channel = *owner->AudioChannels()[streamIndex];
    channel.originPosition = AudioPosition(0, _sampleRate);
    channel.originDuration = AudioPosition(static_cast<int64_t>(_parser->GetNumSamples()), _sampleRate);
    return ok;
}

bool RiffWaveMpeg1SpecificPart::SetupStreaming() {
    return _parser && _parser->SetSamplePos(0);
}

bool RiffWaveMpeg1SpecificPart::_Usable() const {
    return owner->IsFileOpened() && streamIndex < owner->AudioChannels().size() && _parser;
}

bool RiffWaveMpeg1SpecificPart::SetAudioPosition(SampleCounter sample) {
    // With 1152 samples a frame, sample 3000 selects frame 2, which holds 2304 to 3455.
    return _Usable() && _parser->SetSamplePos(sample);
}

AudioBufferPtr RiffWaveMpeg1SpecificPart::GetFileOriginalBuffer() {
    if (!_Usable())
        return {};
    AudioBufferPtr frame = _parser->GetMpegAudioFrame();
    // The position is read after the fetch, and stays untouched when no frame came.
    if (frame)
        owner->AudioChannels()[streamIndex]->originPosition.SetCount(_parser->GetCurrentSamplePos());
    return frame;
}

double RiffWaveMpeg1SpecificPart::GetPrerollValue() const {
    // The cast keeps the fraction: 1152 samples at 44100 Hz are about 0.026 seconds, not 0.
    return _parser && _sampleRate ? static_cast<double>(_parser->GetPrerollSamples()) / _sampleRate : 0;
}

SampleCounter RiffWaveMpeg1SpecificPart::GetAudioPosition() const {
    return _Usable() ? _parser->GetCurrentSamplePos() : SampleCounter(0);
}

unsigned RiffWaveMpeg1SpecificPart::GetAudioPositionQuant() const {
    // Seeking goes by whole frames, so the step is a frame's sample count.
    return _Usable() ? _parser->GetFrameSamples() : 1;
}

}  // namespace media
