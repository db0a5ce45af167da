/*
 * Translates FFmpeg codec parameters to grouped JSON and back. The writer fills the common group,
 * the requested media groups and the codec's extra bytes; the reader takes whichever groups it
 * finds, in the same order, and writes straight into the target. Small templates turn a missing
 * key into 0, and a pair of channel helpers maps FFmpeg's channel layout to a mask and a count.
 * The extra bytes come last in the reader, since they need an allocation and can make it return
 * false.
 */
#include "avcodecparameters-helpers.h"

#include <climits>
#include <cstdint>
#include <string_view>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/defs.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "_libmediaelem-init.h"
#include "json/json_value.h"

namespace media::lavx {

namespace {

const impl::LibraryInitTerm avcodecparameters_helpers_library_holder;

// A key missing from a present group reads as 0; a key of another JSON type throws.
template <class T>
T CodecParsJsonField(const JSON::Value& group, std::wstring_view key) {
    // Only a missing key gives the zero value; a key that is present goes through the JSON value's
    // own conversion to T.
    const JSON::Value* v = group.Find(key);
    return v ? static_cast<T>(*v) : T{};
}

// Goes through int, the type the writer stores, and applies no range check: a number unknown to
// this FFmpeg build arrives in the enum unchanged.
template <class E>
E CodecParsJsonEnum(const JSON::Value& group, std::wstring_view key) {
    return static_cast<E>(CodecParsJsonField<int>(group, key));
}

// FFmpeg now keeps the channels as a layout; the JSON form keeps the older pair of a native
// channel mask (0 when the order is not native) and a channel count.
void CodecParsWriteChannels(JSON::Value& audio, const AVChannelLayout& layout) {
    // The mask shares a union with the map pointer of a custom layout, so it is read only when the
    // order is native.
    audio[L"channel_layout"] =
        static_cast<unsigned long>(layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0);
    audio[L"channels"] = layout.nb_channels;
}

// Mask 0x3 with 2 channels gives a native stereo layout. Mask 0x3 with 6 channels disagrees, so
// only the count of 6 is kept. With no mask and a count of 0 or less, the layout stays empty. The
// uninit comes first because it frees a custom map the old layout may own and zeroes the rest.
void CodecParsReadChannels(AVChannelLayout& layout, uint64_t mask, int channels) {
    av_channel_layout_uninit(&layout);
    if (mask != 0 && __builtin_popcountll(mask) == channels) {
        av_channel_layout_from_mask(&layout, mask);
    } else if (channels > 0) {
        // A count without a matching mask: channels of unknown order.
        layout.order = AV_CHANNEL_ORDER_UNSPEC;
        layout.nb_channels = channels;
    }
}

}  // namespace

// Both media flags may be set, whatever the codec type is; the groups are then filled from the
// same structure.
JSON::Value& AVCodecParameters_GetToJson(JSON::Value& target, const AVCodecParameters& source,
                                         bool writeVideo, bool writeAudio) {
    JSON::Value& common = target[L"common"];
    common[L"codec_type"] = static_cast<int>(source.codec_type);
    common[L"codec_id"] = static_cast<int>(source.codec_id);
    common[L"codec_tag"] = static_cast<unsigned int>(source.codec_tag);
    common[L"bit_rate"] = static_cast<long>(source.bit_rate);
    common[L"bits_per_coded_sample"] = source.bits_per_coded_sample;
    common[L"bits_per_raw_sample"] = source.bits_per_raw_sample;
    common[L"profile"] = source.profile;
    common[L"level"] = source.level;

    if (writeVideo) {
        JSON::Value& video = target[L"video"];
        // FFmpeg has one format field for pixel and sample formats, so the audio group stores the
        // same number under the same key.
        video[L"format"] = source.format;
        video[L"width"] = source.width;
        video[L"height"] = source.height;
        video[L"video_delay"] = source.video_delay;
        video[L"field_order"] = static_cast<int>(source.field_order);
        video[L"color_range"] = static_cast<int>(source.color_range);
        video[L"color_primaries"] = static_cast<int>(source.color_primaries);
        video[L"color_trc"] = static_cast<int>(source.color_trc);
        video[L"color_space"] = static_cast<int>(source.color_space);
        video[L"chroma_location"] = static_cast<int>(source.chroma_location);
        // Kept as two integers, so the ratio survives the round trip exactly.
        JSON::Value& sar = video[L"sample_aspect_ratio"];
        sar[L"num"] = source.sample_aspect_ratio.num;
        sar[L"den"] = source.sample_aspect_ratio.den;
    }

    if (writeAudio) {
        JSON::Value& audio = target[L"audio"];
        audio[L"format"] = source.format;
        CodecParsWriteChannels(audio, source.ch_layout);
        audio[L"sample_rate"] = source.sample_rate;
        audio[L"block_align"] = source.block_align;
        audio[L"frame_size"] = source.frame_size;
        audio[L"initial_padding"] = source.initial_padding;
        audio[L"trailing_padding"] = source.trailing_padding;
        audio[L"seek_preroll"] = source.seek_preroll;
    }

    if (source.extradata && source.extradata_size > 0) {
        JSON::Value& extradata = target[L"extradata"];
        // Sized up front, then filled by index with one integer from 0 to 255 per byte: bytes 0x01
        // 0x64 become 1 and 100.
        extradata.SetTypeArray();
        extradata.SetArraySize(size_t(source.extradata_size));
        for (int i = 0; i < source.extradata_size; ++i)
            extradata[i] = static_cast<int>(source.extradata[i]);
    }
    return target;
}

// The target must be a properly initialised structure, since its old channel layout and extra
// bytes are released here.
bool AVCodecParameters_SetFromJson(AVCodecParameters& target, const JSON::Value& source) {
    if (const JSON::Value* common = source.Find(L"common")) {
        target.codec_type = CodecParsJsonEnum<AVMediaType>(*common, L"codec_type");
        target.codec_id = CodecParsJsonEnum<AVCodecID>(*common, L"codec_id");
        target.codec_tag = CodecParsJsonField<unsigned int>(*common, L"codec_tag");
        target.bit_rate = CodecParsJsonField<long>(*common, L"bit_rate");
        target.bits_per_coded_sample = CodecParsJsonField<int>(*common, L"bits_per_coded_sample");
        target.bits_per_raw_sample = CodecParsJsonField<int>(*common, L"bits_per_raw_sample");
        target.profile = CodecParsJsonField<int>(*common, L"profile");
        target.level = CodecParsJsonField<int>(*common, L"level");
    }

    if (const JSON::Value* video = source.Find(L"video")) {
        target.format = CodecParsJsonField<int>(*video, L"format");
        target.width = CodecParsJsonField<int>(*video, L"width");
        target.height = CodecParsJsonField<int>(*video, L"height");
        target.field_order = CodecParsJsonEnum<AVFieldOrder>(*video, L"field_order");
        target.color_range = CodecParsJsonEnum<AVColorRange>(*video, L"color_range");
        target.color_primaries = CodecParsJsonEnum<AVColorPrimaries>(*video, L"color_primaries");
        target.color_trc = CodecParsJsonEnum<AVColorTransferCharacteristic>(*video, L"color_trc");
        target.color_space = CodecParsJsonEnum<AVColorSpace>(*video, L"color_space");
        target.chroma_location = CodecParsJsonEnum<AVChromaLocation>(*video, L"chroma_location");
        target.video_delay = CodecParsJsonField<int>(*video, L"video_delay");
        // Cleared first, so a video group without a ratio gives 0/0 and not the target's earlier
        // ratio.
        target.sample_aspect_ratio = AVRational{0, 0};
        if (const JSON::Value* sar = video->Find(L"sample_aspect_ratio")) {
            target.sample_aspect_ratio.num = CodecParsJsonField<int>(*sar, L"num");
            target.sample_aspect_ratio.den = CodecParsJsonField<int>(*sar, L"den");
        }
    }

    if (const JSON::Value* audio = source.Find(L"audio")) {
        // Overwrites the format read from the video group: when both groups are present, the audio
        // one decides.
        target.format = CodecParsJsonField<int>(*audio, L"format");
        CodecParsReadChannels(target.ch_layout, CodecParsJsonField<unsigned long>(*audio, L"channel_layout"),
                              CodecParsJsonField<int>(*audio, L"channels"));
        target.sample_rate = CodecParsJsonField<int>(*audio, L"sample_rate");
        target.block_align = CodecParsJsonField<int>(*audio, L"block_align");
        target.frame_size = CodecParsJsonField<int>(*audio, L"frame_size");
        target.initial_padding = CodecParsJsonField<int>(*audio, L"initial_padding");
        target.trailing_padding = CodecParsJsonField<int>(*audio, L"trailing_padding");
        target.seek_preroll = CodecParsJsonField<int>(*audio, L"seek_preroll");
    }

    const JSON::Value* extradata = source.Find(L"extradata");
    // Without this key the target keeps the extra bytes it had.
    if (!extradata)
        return true;
    // Checked before anything is freed, so a value of the wrong type leaves the old bytes in
    // place.
    if (extradata->Type() != JSON::ObjectType_Array)
        return false;

    // Pointer and size are cleared together, so the failure returns below leave a consistent empty
    // state. The old buffer must come from FFmpeg's allocator.
    av_freep(&target.extradata);
    target.extradata_size = 0;
    const size_t length = extradata->ArraySize();
    // Keeps length plus padding within int. The padding is subtracted from the limit, not added to
    // the length, so the test itself cannot overflow.
    if (length > size_t(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return false;
    // FFmpeg's readers may read up to the padding past the end of the bytes.
    auto* bytes = static_cast<uint8_t*>(av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!bytes)
        return false;
    // Handed to the target before the loop: if an element throws, the target already owns the
    // buffer, and the bytes not reached are 0. An empty array gives a buffer of padding only with
    // size 0, which the writer then leaves out.
    target.extradata = bytes;
    target.extradata_size = static_cast<int>(length);
    // Each element is cut to its low 8 bits, so 300 would be stored as 44.
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<long>((*extradata)[static_cast<unsigned long>(i)]));
    return true;
}

}  // namespace media::lavx
