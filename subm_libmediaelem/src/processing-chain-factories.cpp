/*
 * Plans and links the stages that turn one audio format into another, and checks whether a video
 * stream already fits its target. The audio builder works in two passes: it first creates the
 * stages in data order, passing the sample type each one agrees to on to the next, then links them
 * from the source to the head. The returned head is the end a consumer pulls from. A refusal in
 * the first pass merely drops the stages created so far.
 */
#include "processing-chain-factories.h"

#include "_libmediaelem-init.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audio-stream-channel-mixer.h"
#include "audio-stream-codec-factory.h"
#include "audio-stream-resampler.h"
#include "copy-convert-media-processor.h"
#include "media-format.h"
#include "media-stream.h"
#include "video-format.h"

namespace media {

namespace {

const impl::LibraryInitTerm processing_chain_factories_library_holder;

bool ChainKnowsCodec(AudioCodecType codec) {
    return IsPcmAudioType(codec) || IsCompressedAudioType(codec);
}

// The PCM test comes first, so the format table is asked only about PCM types.
bool ChainIsFloatCodec(AudioCodecType codec) {
    return IsPcmAudioType(codec) && GetPcmFormatInfo(codec).isFloat;
}

}  // namespace

std::optional<std::shared_ptr<IMediaSource>> CreateAudioProcessingChain(
    const std::shared_ptr<const AudioFormat>& sourceFormat, const std::shared_ptr<const AudioFormat>& targetFormat,
    const MediaStreamID& streamId, const std::shared_ptr<IMediaSource>& source) {
    if (!sourceFormat || !targetFormat)
        return std::nullopt;
    const AudioCodecType s = sourceFormat->GetCodecType();
    const AudioCodecType t = targetFormat->GetCodecType();
    if (!ChainKnowsCodec(s) || !ChainKnowsCodec(t))
        return std::nullopt;
    const uint32_t sourceChannels = sourceFormat->GetNumberOfChannels();
    const uint32_t targetChannels = targetFormat->GetNumberOfChannels();
    const uint32_t sourceRate = sourceFormat->GetSampleFrequency();
    const uint32_t targetRate = targetFormat->GetSampleFrequency();
    const bool ratesDiffer = sourceRate != targetRate;

    // The sample type leaving the last stage planned so far; it starts as the source's own type.
    AudioCodecType cur = s;
    std::shared_ptr<IAudioStreamDecoder> decoder;
    if (IsCompressedAudioType(s)) {
        decoder = CreateAudioStreamDecoder(s);
        if (!decoder)
            return std::nullopt;
        decoder->SelectStreamToProcess(streamId, MediaType::Audio);
        // 64-bit float when the target is that type, or when an encoder or resampler follows.
        // Otherwise equal channel counts allow the target type directly, which spares the final
        // converter, and a mixer gets 32-bit float.
        AudioCodecType wanted = AudioCodecType::PCM64Float;
        if (!(t == AudioCodecType::PCM64Float || IsCompressedAudioType(t) || ratesDiffer))
            wanted = sourceChannels == targetChannels ? t : AudioCodecType::PCM32Float;
        cur = decoder->SuggestAudioFormat(wanted, streamId);
        if (cur == AudioCodecType::Undefined)
            return std::nullopt;
    }
    const AudioCodecType afterDecoder = cur;

    // Down-mixing precedes resampling and up-mixing follows it, so the resampler handles the
    // smaller channel count. From 6 channels at 48000 to 2 at 44100, the mixer is set up at 48000
    // and the resampler for 2 channels.
    std::shared_ptr<IAudioStreamChannelMixer> downMixer;
    if (sourceChannels > targetChannels) {
        downMixer = CreateAudioStreamChannelMixer(ChannelMixerType::Default);
        if (!downMixer)
            return std::nullopt;
        downMixer->SelectStreamToProcess(streamId, MediaType::Audio);
        AudioCodecType wanted = SelectPcmFloatCodecType(cur);
        if (ratesDiffer)
            wanted = AudioCodecType::PCM64Float;
        else if (ChainIsFloatCodec(t))
            wanted = t;
        cur = downMixer->SuggestAudioFormat(wanted, streamId);
        (void)downMixer->SetupChannelMixing(sourceChannels, targetChannels, sourceRate);
    }

    std::shared_ptr<IAudioStreamResampler> resampler;
    if (ratesDiffer) {
        resampler = CreateAudioStreamResampler();
        resampler->SelectStreamToProcess(streamId, MediaType::Audio);
        cur = resampler->SuggestAudioFormat(AudioCodecType::PCM64Float, streamId);
        (void)resampler->SetupResampling(downMixer ? targetChannels : sourceChannels, sourceRate, targetRate);
    }
    // Without a resampler this still holds the down-mixer's answer, so the check below covers that
    // stage too.
    const AudioCodecType afterResampler = cur;

    std::shared_ptr<IAudioStreamChannelMixer> upMixer;
    if (sourceChannels < targetChannels) {
        upMixer = CreateAudioStreamChannelMixer(ChannelMixerType::Default);
        if (!upMixer)
            return std::nullopt;
        upMixer->SelectStreamToProcess(streamId, MediaType::Audio);
        cur = upMixer->SuggestAudioFormat(SelectPcmFloatCodecType(cur), streamId);
        (void)upMixer->SetupChannelMixing(sourceChannels, targetChannels, targetRate);
    }
    const AudioCodecType afterUpMixer = cur;

    std::shared_ptr<IAudioStreamEncoder> encoder;
    if (IsCompressedAudioType(t)) {
        encoder = CreateAudioStreamEncoder(t);
        // The encoder must take the current type unchanged, because no converter is placed before
        // it.
        if (!encoder || encoder->SuggestAudioFormat(cur, streamId) != cur || !encoder->SetupAudioEncoder(targetFormat))
            return std::nullopt;
    }

    if (!IsPcmAudioType(afterDecoder) || !IsPcmAudioType(afterResampler) || !IsPcmAudioType(afterUpMixer))
        return std::nullopt;

    // Every check has passed: only now is anything connected.
    std::shared_ptr<IMediaSource> head = source;
    // Absent stages are skipped, so the calls below can list every possible stage in data order.
    auto append = [&head](const auto& stage) {
        if (!stage)
            return;
        stage->ConnectMediaSource(head);
        head = stage;
    };
    append(decoder);
    append(downMixer);
    append(resampler);
    append(upMixer);
    append(encoder);
    // Covers whatever type difference remains, such as 64-bit float from the resampler when the
    // target is an integer type. A compressed target already ends in its encoder.
    if (IsPcmAudioType(t) && cur != t) {
        std::shared_ptr<IMediaProcessor> converter = CreateCopyConvertMediaProcessor();
        converter->SelectStreamToProcess(streamId, MediaType::Audio);
        (void)converter->SuggestAudioFormat(t, streamId);
        append(converter);
    }
    return head;
}

std::optional<std::shared_ptr<IMediaSource>> CreateVideoProcessingChain(
    const std::shared_ptr<const VideoFormat>& sourceFormat, const std::shared_ptr<const VideoFormat>& targetFormat,
    const MediaStreamID& streamId, const std::shared_ptr<IMediaSource>& source) {
    if (!sourceFormat || !targetFormat || streamId.IsCleared())
        return std::nullopt;
    if (sourceFormat->GetCodecType() != targetFormat->GetCodecType())
        return std::nullopt;
    // Rates are compared by value, so 30000/1001 matches 60000/2002: both cross products are
    // 60060000.
    const ratio::NaturalRatio32 a = sourceFormat->GetFrameRate();
    const ratio::NaturalRatio32 b = targetFormat->GetFrameRate();
    // Equal as fractions: a/b == c/d exactly when a*d == c*b.
    if (uint64_t(a.numerator) * b.denominator != uint64_t(b.numerator) * a.denominator)
        return std::nullopt;
    return source;
}

}  // namespace media
