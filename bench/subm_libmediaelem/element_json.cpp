// A schedule block of 200 elements as the database service delivers it: the text parsed, read
// into a block with its elements (SetFromJson) and written back to text (GetToJsonText, the
// bytes of GetToJson's object), against the JSON library parsing the same text and writing it
// again without the element model in between. The ratio of the two is the element model's cost
// over plain JSON. BlockReadWriteTree does the same through the object GetToJson builds, for
// callers that want the object.
//
// On a shared machine run it with --benchmark_repetitions=5 or more and
// --benchmark_enable_random_interleaving=true, so that the sides share the load alike.
//
// Names: BlockReadWrite, BlockReadWriteTree, JsonParseWrite.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "../support/DiscardLog.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "json/json_value.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "media-metadata.h"
#include "phono-rotator-info.h"
#include "rubber-gain-list.h"
#include "user-attribute.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int kElements = 200;

std::wstring BlockText() {
    JSON::Value block;
    block[L"Type"] = 16u;
    block[L"Name"] = L"Bench";
    block[L"Time"] = 3600000L;
    JSON::Value& list = block[L"ELEM"];
    list.SetTypeArray();
    for (int i = 0; i < kElements; ++i) {
        media::MediaElem element;
        element.SetElemType(media::MediaElemType::Phono);
        element.SetPhonoType(media::PhonoElemType::Music);
        element.SetFilePath(L"/music/track-" + std::to_wstring(i) + L".wav");
        element.SetDbId(5000 + i);
        element.SetSize(200000);
        auto marking = media::CreateMediaElemMarkingObject();
        marking->SetFreq(44100);
        marking->SetSourceDuration(200.0);
        marking->SetRollIn(0.3);
        marking->SetFadeOut(195.0);
        marking->SetRollOut(199.0);
        auto gains = std::make_shared<media::RubberGainList>();
        for (int p = 0; p < 4; ++p)
            gains->AddPoint(20.0 * p, 0.5 + 0.1 * p, media::FadeType::Linear);
        marking->SetRubberGainList(gains);
        element.SetMarking(marking);
        auto metadata = media::CreateMediaMetadataObject();
        metadata->SetTitle(L"Title " + std::to_wstring(i));
        metadata->SetArtist(L"Artist A;Artist B");
        metadata->SetAlbum(L"Album");
        element.SetMetadata(metadata);
        element.SetPhonoRotator(std::make_shared<media::PhonoRotatorInfo>());
        element.AddUserAttribute(media::CreateUserAttribute(1, L"Mood"));
        element.GetToJson(list[i]);
        list[i][L"ID"] = static_cast<unsigned>(i + 1);
    }
    return block.GetString();
}

const std::wstring& Text() {
    static const std::wstring text = BlockText();
    return text;
}

// The block read, then written straight to text or (throughTree) through the tree GetToJson builds.
void BlockReadAndWrite(benchmark::State& state, bool throughTree) {
    const std::wstring& text = Text();
    for (auto _ : state) {
        JSON::Value parsed;
        JSON::Value::Parse(std::wstring_view(text), parsed);
        media::MediaElemsBlock block;
        if (!block.SetFromJson(parsed))
            state.SkipWithError("the block does not read");
        std::wstring out;
        if (throughTree) {
            JSON::Value written;
            block.GetToJson(written);
            out = written.GetString();
        } else {
            block.GetToJsonText(out);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size() * sizeof(wchar_t)));
}

void BlockReadWrite(benchmark::State& state) {
    BlockReadAndWrite(state, false);
}
BENCHMARK(BlockReadWrite)->Unit(benchmark::kMicrosecond);

void BlockReadWriteTree(benchmark::State& state) {
    BlockReadAndWrite(state, true);
}
BENCHMARK(BlockReadWriteTree)->Unit(benchmark::kMicrosecond);

void JsonParseWrite(benchmark::State& state) {
    const std::wstring& text = Text();
    for (auto _ : state) {
        JSON::Value parsed;
        JSON::Value::Parse(std::wstring_view(text), parsed);
        std::wstring out = parsed.GetString();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size() * sizeof(wchar_t)));
}
BENCHMARK(JsonParseWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
