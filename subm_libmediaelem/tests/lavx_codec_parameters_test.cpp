/*
 * Checks how FFmpeg's AVCodecParameters is written to JSON and read back, and how the codec
 * records own, clone, compare and describe their copy of it. The tests fill a structure by hand,
 * pass it through AVCodecParameters_GetToJson or a record's GetToJson, and read the result into a
 * fresh object, in places by way of the text form. Later tests hand the structure to a record with
 * SetAvCodecParameters and look at pointers as well as values, because ownership matters as much
 * as content. The allocation limit used by one test is global to the process, so it must be lifted
 * again before other FFmpeg work.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "audio-format-lavx.h"
#include "audio-format.h"
#include "avcodecparameters-helpers.h"
#include "json/json_value.h"
#include "video-format-lavx.h"

namespace {

// Owns one AVCodecParameters for a test.
struct LavxTestPars {
    // The destructor frees p together with its extradata, so an instance must stay the only owner:
    // pass the raw pointer to code under test and do not copy the struct.
    AVCodecParameters* p = avcodec_parameters_alloc();
    ~LavxTestPars() { avcodec_parameters_free(&p); }
    AVCodecParameters* operator->() const { return p; }
    void SetExtradata(std::initializer_list<uint8_t> bytes) {
        // Freeing the old buffer first lets a test call this repeatedly. The new one must come
        // from FFmpeg's allocator, since avcodec_parameters_free releases it, and av_mallocz
        // leaves the padding after the payload zeroed. The padding is not counted in
        // extradata_size.
        av_freep(&p->extradata);
        p->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(p->extradata, bytes.begin(), bytes.size());
        p->extradata_size = int(bytes.size());
    }
};

// A parse failure is recorded but does not stop the test, which then goes on with whatever v
// holds. The message narrows the text character by character, so it is readable only for ASCII
// input.
JSON::Value LavxTestJson(std::wstring_view text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(text, v)) << std::string(text.begin(), text.end());
    return v;
}

// Keeps FFmpeg's allocation limit low for one scope.
struct LavxAllocLimit {
    // av_max_alloc changes a process-wide setting. The destructor puts back INT_MAX, FFmpeg's
    // default, and not the previous value, so nested scopes would lose the outer limit as soon as
    // the inner one ends.
    explicit LavxAllocLimit(size_t max) { av_max_alloc(max); }
    ~LavxAllocLimit() { av_max_alloc(INT_MAX); }
};

}  // namespace

// Gives the fields distinct or non-default values where it can, so that a dropped or swapped
// member shows up in the comparison after the round trip.
TEST(LavxCodecParsJson, RoundTripReproducesEveryWrittenField) {
    LavxTestPars src;
    src->codec_type = AVMEDIA_TYPE_VIDEO;
    src->codec_id = AV_CODEC_ID_H264;
    // 0xDEADBEEF is 3735928559, above INT_MAX, so the tag survives only if it is carried as an
    // unsigned or wider number.
    src->codec_tag = 0xDEADBEEF;
    // Five billion exceeds the 32-bit unsigned maximum of 4294967295, so a bit rate narrowed to 32
    // bits anywhere on the way would fail the check.
    src->bit_rate = 5000000000LL;
    src->bits_per_coded_sample = 24;
    src->bits_per_raw_sample = 8;
    src->profile = 100;
    src->level = 41;
    src->format = AV_PIX_FMT_YUV420P;
    src->width = 1920;
    src->height = 1080;
    src->video_delay = 2;
    src->field_order = AV_FIELD_TT;
    src->color_range = AVCOL_RANGE_MPEG;
    src->color_primaries = AVCOL_PRI_BT709;
    src->color_trc = AVCOL_TRC_BT709;
    src->color_space = AVCOL_SPC_BT709;
    src->chroma_location = AVCHROMA_LOC_LEFT;
    src->sample_aspect_ratio = {16, 11};
    src.SetExtradata({0x12, 0x10});

    JSON::Value json;
    // The two flags select the video and the audio group, in that order. With true and false there
    // is no "audio" member at all, while the extradata is written as an array of byte values: 0x12
    // becomes 18 and 0x10 becomes 16.
    media::lavx::AVCodecParameters_GetToJson(json, *src.p, true, false);
    EXPECT_EQ(json.Find(L"audio"), nullptr);
    ASSERT_NE(json.Find(L"extradata"), nullptr);
    EXPECT_EQ(json[L"extradata"].ArraySize(), 2u);
    EXPECT_EQ(static_cast<int>(json[L"extradata"][0]), 18);
    EXPECT_EQ(static_cast<int>(json[L"extradata"][1]), 16);
    // Through the text form too.
    JSON::Value reparsed;
    ASSERT_TRUE(JSON::Value::Parse(json.GetString(), reparsed));

    LavxTestPars dst;
    ASSERT_TRUE(media::lavx::AVCodecParameters_SetFromJson(*dst.p, reparsed));
    EXPECT_EQ(dst->codec_type, src->codec_type);
    EXPECT_EQ(dst->codec_id, src->codec_id);
    EXPECT_EQ(dst->codec_tag, src->codec_tag);
    EXPECT_EQ(dst->bit_rate, src->bit_rate);
    EXPECT_EQ(dst->bits_per_coded_sample, 24);
    EXPECT_EQ(dst->bits_per_raw_sample, 8);
    EXPECT_EQ(dst->profile, 100);
    EXPECT_EQ(dst->level, 41);
    EXPECT_EQ(dst->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(dst->width, 1920);
    EXPECT_EQ(dst->height, 1080);
    EXPECT_EQ(dst->video_delay, 2);
    EXPECT_EQ(dst->field_order, AV_FIELD_TT);
    EXPECT_EQ(dst->color_range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(dst->color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(dst->color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(dst->color_space, AVCOL_SPC_BT709);
    EXPECT_EQ(dst->chroma_location, AVCHROMA_LOC_LEFT);
    EXPECT_EQ(dst->sample_aspect_ratio.num, 16);
    EXPECT_EQ(dst->sample_aspect_ratio.den, 11);
    ASSERT_EQ(dst->extradata_size, 2);
    EXPECT_EQ(dst->extradata[0], 0x12);
    EXPECT_EQ(dst->extradata[1], 0x10);
    // Reading must allocate the padding too and zero it, because FFmpeg's bitstream readers may
    // run past the two payload bytes.
    for (int i = 2; i < 2 + AV_INPUT_BUFFER_PADDING_SIZE; ++i)
        ASSERT_EQ(dst->extradata[i], 0) << i;

    // Audio: the channel layout and count come back as a layout.
    LavxTestPars audio;
    audio->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codec_id = AV_CODEC_ID_AAC;
    audio->format = AV_SAMPLE_FMT_FLTP;
    // The default layout for six channels is in native order, so its channel mask describes it
    // completely and can stand for it in JSON.
    av_channel_layout_default(&audio->ch_layout, 6);
    audio->sample_rate = 48000;
    audio->block_align = 4;
    audio->frame_size = 1024;
    audio->initial_padding = 1024;
    audio->trailing_padding = 7;
    audio->seek_preroll = 3;
    JSON::Value aj;
    // No extradata was set on this structure, so the member is left out and not written as an
    // empty array.
    media::lavx::AVCodecParameters_GetToJson(aj, *audio.p, false, true);
    EXPECT_EQ(aj.Find(L"video"), nullptr);
    EXPECT_EQ(aj.Find(L"extradata"), nullptr);
    EXPECT_EQ(static_cast<unsigned long>(aj[L"audio"][L"channel_layout"]), audio->ch_layout.u.mask);
    LavxTestPars back;
    ASSERT_TRUE(media::lavx::AVCodecParameters_SetFromJson(*back.p, aj));
    // av_channel_layout_compare returns 0 for equal layouts, 1 for different ones and a negative
    // value on error, so comparing with 0 also rules out an invalid layout.
    EXPECT_EQ(av_channel_layout_compare(&back->ch_layout, &audio->ch_layout), 0);
    EXPECT_EQ(back->format, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(back->sample_rate, 48000);
    EXPECT_EQ(back->frame_size, 1024);
    EXPECT_EQ(back->initial_padding, 1024);
    EXPECT_EQ(back->trailing_padding, 7);
    EXPECT_EQ(back->seek_preroll, 3);
    EXPECT_EQ(back->block_align, 4);
}

// The steps share one structure and build on each other: what a read leaves untouched is still
// there for the next step.
TEST(LavxCodecParsJson, ReadingRules) {
    // A "common" group with only codec_id zeroes its other fields; an absent group stays.
    LavxTestPars p;
    // Non-zero starting values make a field that was reset distinguishable from one that was never
    // touched.
    p->bit_rate = 1;
    p->profile = 5;
    p->width = 33;
    ASSERT_TRUE(media::lavx::AVCodecParameters_SetFromJson(*p.p, LavxTestJson(LR"({"common":{"codec_id":86018}})")));
    EXPECT_EQ(p->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(p->bit_rate, 0);
    EXPECT_EQ(p->profile, 0);
    // avcodec_parameters_alloc starts codec_type at AVMEDIA_TYPE_UNKNOWN, which is -1, so finding
    // 0 here proves that the missing member was written as zero.
    EXPECT_EQ(p->codec_type, AVMEDIA_TYPE_VIDEO);  // 0
    EXPECT_EQ(p->width, 33);

    // No sample_aspect_ratio: 0/0.
    p->sample_aspect_ratio = {4, 3};
    // The "video" group is present but lacks the ratio, so the earlier 4/3 is overwritten and not
    // kept.
    ASSERT_TRUE(media::lavx::AVCodecParameters_SetFromJson(*p.p, LavxTestJson(LR"({"video":{"width":2}})")));
    EXPECT_EQ(p->sample_aspect_ratio.num, 0);
    EXPECT_EQ(p->sample_aspect_ratio.den, 0);

    // An empty extradata array: size 0 and a zeroed padding buffer.
    ASSERT_TRUE(media::lavx::AVCodecParameters_SetFromJson(*p.p, LavxTestJson(LR"({"extradata":[]})")));
    // Even without payload the buffer is allocated, so the pointer is not null. It then consists
    // of padding alone, and index 63 is its last byte when the padding size is 64.
    EXPECT_EQ(p->extradata_size, 0);
    ASSERT_NE(p->extradata, nullptr);
    EXPECT_EQ(p->extradata[63], 0);

    // Extradata as a string: false, the groups before applied.
    EXPECT_FALSE(media::lavx::AVCodecParameters_SetFromJson(
        *p.p, LavxTestJson(LR"({"common":{"codec_id":86017},"audio":{"sample_rate":8000},"extradata":"x"})")));
    // A failed read is not rolled back: the new codec id and sample rate stay in the structure
    // although the call returned false.
    EXPECT_EQ(p->codec_id, AV_CODEC_ID_MP3);
    EXPECT_EQ(p->sample_rate, 8000);

    // Values of the wrong JSON type throw.
    EXPECT_THROW(media::lavx::AVCodecParameters_SetFromJson(*p.p, LavxTestJson(LR"({"common":{"codec_id":"h264"}})")),
                 JSON::Exception);
    // An array is rejected where an object is expected, both for a group and for the whole value.
    // This is an exception, unlike the false returned for extradata of the wrong type.
    EXPECT_THROW(media::lavx::AVCodecParameters_SetFromJson(*p.p, LavxTestJson(LR"({"video":[]})")), JSON::Exception);
    EXPECT_THROW(media::lavx::AVCodecParameters_SetFromJson(*p.p, LavxTestJson(LR"([1])")), JSON::Exception);
}

// Extradata whose buffer cannot be allocated: size 0, failure reported, nothing written.
TEST(LavxCodecParsJson, ExtradataAllocationFailureIsReported) {
    // The three old bytes are set before the limit applies, so the checks can tell that they are
    // dropped and not left behind after the failure.
    LavxTestPars p;
    p.SetExtradata({1, 2, 3});
    std::wstring big = LR"({"extradata":[)";
    for (int i = 0; i < 1000; ++i)
        big += i ? L",7" : L"7";
    big += L"]}";
    const JSON::Value json = LavxTestJson(big);
    {
        // The 1000 bytes plus padding exceed 512, so FFmpeg refuses the buffer. The JSON is parsed
        // beforehand, and the scope ends before the checks.
        LavxAllocLimit limit(512);
        EXPECT_FALSE(media::lavx::AVCodecParameters_SetFromJson(*p.p, json));
    }
    EXPECT_EQ(p->extradata_size, 0);
    EXPECT_EQ(p->extradata, nullptr);

    // The record reading it reports the failure too.
    media::AacAudioCodecParameters record;
    const JSON::Value recordJson = LavxTestJson(L"{\"lavc-codecpars\":" + big + L"}");
    LavxAllocLimit limit(512);
    // The structure itself must fit under the limit. Otherwise its own allocation would fail first
    // and the extradata path would not be reached.
    ASSERT_LT(sizeof(AVCodecParameters), 512u);
    EXPECT_FALSE(record.SetFromJson(recordJson));
    // The record keeps its description after the failure, only without extradata, so callers have
    // to look at the return value and not at the pointer.
    ASSERT_NE(record.GetAvCodecParameters(), nullptr);
    EXPECT_EQ(record.GetAvCodecParameters()->extradata_size, 0);
    EXPECT_EQ(record.GetAvCodecParameters()->extradata, nullptr);
}

TEST(LavxCodecRecords, ClonesOwnTheirDescription) {
    LavxTestPars src;
    src->codec_type = AVMEDIA_TYPE_AUDIO;
    src->codec_id = AV_CODEC_ID_AC3;
    src->bit_rate = 384000;
    src.SetExtradata({9, 8, 7});

    // Held by unique_ptr so that the test can destroy the original while the clone is still in
    // use.
    auto record = std::make_unique<media::AC3AudioCodecParameters>();
    record->SetAvCodecParameters(src.p);
    ASSERT_NE(record->GetAvCodecParameters(), nullptr);
    // A different address shows that the record made its own copy, and src keeps ownership of the
    // original.
    EXPECT_NE(record->GetAvCodecParameters(), src.p);
    EXPECT_EQ(record->GetBitRate(), 384000u);

    std::shared_ptr<media::CodecParameters> clone = record->Clone();
    // The dereferenced clone is an object, so this cast runs its conversion operator and is no
    // plain downcast. It yields null when the record is of another class, as the AAC cast further
    // down shows.
    auto* ac3 = static_cast<media::AC3AudioCodecParameters*>(*clone);
    ASSERT_NE(ac3, nullptr);
    EXPECT_NE(ac3->GetAvCodecParameters(), record->GetAvCodecParameters());
    record.reset();
    // The clone's copy outlives its source (ASan would see a use after free or a double free).
    ASSERT_EQ(ac3->GetAvCodecParameters()->extradata_size, 3);
    EXPECT_EQ(ac3->GetAvCodecParameters()->extradata[2], 7);
    EXPECT_EQ(ac3->GetCodecParamsDecriptionString(), L"lavc:ac3; bitrate=384000");

    // Query casts and equality by class.
    EXPECT_EQ(static_cast<media::AacAudioCodecParameters*>(*clone), nullptr);
    // The clone has a bit rate and extradata, the temporary has neither, and they still count as
    // equal. IsEqualTo therefore cannot be used to detect changed parameters.
    EXPECT_TRUE(clone->IsEqualTo(media::AC3AudioCodecParameters()));
    media::H264VideoCodecParameters h264a, h264b;
    LavxTestPars v;
    v->codec_id = AV_CODEC_ID_H264;
    v->profile = 77;
    v->level = 30;
    v->bit_rate = 1000;
    h264a.SetAvCodecParameters(v.p);
    EXPECT_TRUE(h264a.IsEqualTo(h264b));
    EXPECT_FALSE(h264a.IsEqualTo(media::H265VideoCodecParameters()));
    EXPECT_EQ(h264a.GetCodecParamsDecriptionString(), L"lavc:h264; bitrate=1000; profile=77; level=30");

    // A clone without a description has none; freeing keeps the copied numbers.
    EXPECT_EQ(static_cast<media::H264VideoCodecParameters*>(*h264b.Clone())->GetAvCodecParameters(), nullptr);
    h264a.FreeAvCodecParameters();
    EXPECT_EQ(h264a.GetAvCodecParameters(), nullptr);
    EXPECT_EQ(h264a.GetProfile(), 77);
    // The string is empty although the profile is still 77, so the text depends on the description
    // being held and not on the copied numbers.
    EXPECT_EQ(h264a.GetCodecParamsDecriptionString(), L"");
}

TEST(LavxCodecRecords, JsonForms) {
    // A new AAC record writes nothing; after reading an object without the member it holds
    // FFmpeg's defaults and writes them.
    media::AacAudioCodecParameters aac;
    JSON::Value empty;
    aac.GetToJson(empty);
    // The value keeps its undefined type, meaning that GetToJson did not even turn it into an
    // empty object.
    EXPECT_EQ(empty.Type(), JSON::ObjectType_Undefined);
    EXPECT_TRUE(aac.SetFromJson(LavxTestJson(L"{}")));
    ASSERT_NE(aac.GetAvCodecParameters(), nullptr);
    JSON::Value written;
    aac.GetToJson(written);
    ASSERT_NE(written.Find(L"lavc-codecpars"), nullptr);
    // The audio group is written although FFmpeg's defaults leave codec_type unknown, so the
    // choice of group does not depend on that field.
    EXPECT_NE(written[L"lavc-codecpars"].Find(L"audio"), nullptr);
    EXPECT_EQ(written[L"lavc-codecpars"].Find(L"video"), nullptr);

    // The general holders go one level deeper, under "data".
    LavxTestPars src;
    src->codec_type = AVMEDIA_TYPE_AUDIO;
    src->codec_id = AV_CODEC_ID_OPUS;
    src->sample_rate = 48000;
    src.SetExtradata({1, 2, 3, 4});
    media::LavxAudioCodecParameters holder;
    holder.SetAvCodecParameters(src.p);
    JSON::Value hj;
    holder.GetToJson(hj);
    ASSERT_NE(hj.Find(L"data"), nullptr);
    ASSERT_NE(hj[L"data"].Find(L"lavc-codecpars"), nullptr);
    EXPECT_EQ(hj[L"data"][L"lavc-codecpars"][L"extradata"].ArraySize(), 4u);

    media::LavxAudioCodecParameters back;
    // Reads the value just written, so the reader must expect the same nesting: "data", then
    // "lavc-codecpars", then the groups and the extradata.
    ASSERT_TRUE(back.SetFromJson(hj));
    ASSERT_NE(back.GetAvCodecParameters(), nullptr);
    EXPECT_EQ(back.GetAvCodecParameters()->codec_id, AV_CODEC_ID_OPUS);
    EXPECT_EQ(back.GetAvCodecParameters()->extradata_size, 4);
    EXPECT_EQ(back.GetAvCodecParameters()->sample_rate, 48000);

    // Without "data": true, description kept. With "data" but no member: defaults.
    EXPECT_TRUE(back.SetFromJson(LavxTestJson(LR"({"other":1})")));
    EXPECT_EQ(back.GetAvCodecParameters()->codec_id, AV_CODEC_ID_OPUS);
    EXPECT_TRUE(back.SetFromJson(LavxTestJson(LR"({"data":{}})")));
    ASSERT_NE(back.GetAvCodecParameters(), nullptr);
    // The Opus id from the previous step is gone, so an empty "data" replaces the description,
    // whereas a missing "data" leaves it alone.
    EXPECT_EQ(back.GetAvCodecParameters()->codec_id, AV_CODEC_ID_NONE);

    // A holder without a description leaves "data" empty, and that reads back.
    media::LavxVideoCodecParameters none;
    JSON::Value nj;
    none.GetToJson(nj);
    ASSERT_NE(nj.Find(L"data"), nullptr);
    JSON::Value reparsed;
    // Goes through text because the empty "data" must also survive printing and parsing, not just
    // exist in memory.
    ASSERT_TRUE(JSON::Value::Parse(nj.GetString(), reparsed));
    EXPECT_TRUE(none.SetFromJson(reparsed));

    // Video records write the video group.
    media::Mpeg2VideoCodecParameters mpeg2;
    LavxTestPars v;
    v->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codec_id = AV_CODEC_ID_MPEG2VIDEO;
    v->width = 720;
    mpeg2.SetAvCodecParameters(v.p);
    JSON::Value vj;
    mpeg2.GetToJson(vj);
    EXPECT_EQ(static_cast<int>(vj[L"lavc-codecpars"][L"video"][L"width"]), 720);
    EXPECT_EQ(vj[L"lavc-codecpars"].Find(L"audio"), nullptr);
}

// AAC and AC-3 audio formats carry their records through JSON with the extradata.
TEST(LavxCodecRecords, AudioFormatCarriesTheRecordThroughJson) {
    LavxTestPars src;
    src->codec_type = AVMEDIA_TYPE_AUDIO;
    src->codec_id = AV_CODEC_ID_AAC;
    src->bit_rate = 128000;
    src.SetExtradata({0x12, 0x10});
    auto record = std::make_shared<media::AacAudioCodecParameters>();
    record->SetAvCodecParameters(src.p);
    media::AudioFormat format(media::AudioCodecType::AAC, 44100, 2, record);

    JSON::Value json;
    format.GetToJson(json);
    media::AudioFormat back;
    ASSERT_TRUE(back.SetFromJson(json));
    // Records compare equal by class, so this alone would not prove that the parameters arrived.
    // The extradata and bit rate are therefore checked separately below.
    EXPECT_TRUE(back == format);
    auto* aac = static_cast<media::AacAudioCodecParameters*>(*back.GetCodecSpecificParameters());
    ASSERT_NE(aac, nullptr);
    ASSERT_EQ(aac->GetAvCodecParameters()->extradata_size, 2);
    EXPECT_EQ(aac->GetAvCodecParameters()->extradata[0], 0x12);
    EXPECT_EQ(aac->GetBitRate(), 128000u);
    // Searches for a part of the text, so whatever the format puts before the colon is left open.
    EXPECT_NE(format.GetCodecDecriptionString().find(L": lavc:aac; bitrate=128000"), std::wstring::npos);

    // A copied format owns a copy of the description.
    media::AudioFormat copy = format;
    auto* copied = static_cast<media::AacAudioCodecParameters*>(*copy.GetCodecSpecificParameters());
    EXPECT_NE(copied->GetAvCodecParameters(), record->GetAvCodecParameters());
}
