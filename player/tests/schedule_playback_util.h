#pragma once

// Test support for playing a schedule through the whole player: the database service's form of
// a block and its scenario for the stand-ins, the file keeper's captures, tone onsets in a raw
// recording (numpy) and the player's records for failure messages.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "child_program.h"
#include "json/json_value.h"
#include "media-elems-block.h"
#include "schedule/FileKeeperController.h"
#include "schedule_brain_harness.h"
#include "text/text_conv.h"
#include "time/DateTime.h"
#include "wait_until.h"

namespace schedule_playback_util {

namespace sfs = std::filesystem;

inline int64_t LocalMs(DateTime::Time t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.Local().time_since_epoch()).count();
}

// The service's form of a block starting at `begin` (today, local).
inline JSON::Value ServiceBlock(const std::shared_ptr<media::MediaElemsBlock>& block, DateTime::Time begin) {
    const DateTime::Time day = begin.DayStartLocal();
    const double beginSec = double(begin.Ns() - day.Ns()) / 1e9;
    block->SetPlannedBlockBeginSec(std::floor(beginSec * 1000.0) / 1000.0);
    block->SetScheduleID(5);
    block->SetBlockType(media::MediaElemBlockType::Music);
    block->SetDbTimestamp(1);
    if (block->GetPlannedBlockDurationSec() == 0)
        block->SetPlannedBlockDurationSec(60);
    JSON::Value content;
    block->GetToJson(content[L"root"]);
    JSON::Value out;
    out[L"schedule_id"] = 5u;
    out[L"block_id"] = block->GetDbId();
    out[L"time_stamp"] = 1u;
    out[L"block_date_time"] = LocalMs(day) + int64_t(std::floor(beginSec * 1000.0));
    out[L"plist_type"] = L"Block";
    out[L"block_json"] = content.GetString();
    return out;
}

inline std::string Scenario(const std::vector<JSON::Value>& blocks, DateTime::Time day, const JSON::Value* more = nullptr) {
    JSON::Value scenario;
    if (more)
        scenario[L"replies"] = *more;
    scenario[L"redundancy_mode"] = L"Active";
    scenario[L"db_connected"] = true;
    JSON::Value& rule = scenario[L"replies"][L"select_schedule_blocks"][0UL];
    rule[L"when"][L"datetime_from"] = LocalMs(day);
    // The blocks are schedule 5's, as a service answers them: a player switched to another
    // schedule gets none of them.
    rule[L"when"][L"schedule_id"] = 5u;
    JSON::Value& list = rule[L"members"][L"blocks"];
    list.SetTypeArray();
    for (size_t i = 0; i < blocks.size(); ++i)
        list[i] = blocks[i];
    return scenario.GetStringUtf8();
}

// The file keeper has captured every file (only then are the elements valid to play).
inline bool WaitCaptured(karbis_schedule_harness::ScheduleBrainHarness& h, const std::vector<sfs::path>& files) {
    auto* keeper = h.Brain().FindController<VexoPlayer::FileKeeperController>(9);
    if (!keeper || !keeper->GetFileKeeper())
        return false;
    return karbis_test::WaitUntil(
        [&] {
            for (const sfs::path& f : files)
                if (!keeper->GetFileKeeper()->HasLocalCopy(text::UTF8_UTF16(f.string())))
                    return false;
            return true;
        },
        std::chrono::seconds(60));
}

inline std::map<double, double> Onsets(const sfs::path& raw, const std::vector<double>& freqs) {
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 '" << KARBIS_TEST_DATA_DIR << "/tone_onsets.py' '" << raw.string() << "' 48000 2";
    for (double f : freqs)
        cmd << ' ' << f;
    const auto result = karbis_test::RunCapturing(cmd.str());
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::map<double, double> out;
    std::istringstream lines(result.output);
    std::string f, t;
    while (lines >> f >> t)
        if (t != "none")
            out[std::stod(f)] = std::stod(t);
    return out;
}

// The player's own records, shown when a test fails.
inline std::string PlayerRecords() {
    std::string out;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.find(L"PlayerController") != std::wstring::npos || text.find(L"Schedule") != std::wstring::npos)
            out += text::UTF16_UTF8(text) + "\n";
    return out;
}

inline double SecondsBetween(DateTime::Time a, DateTime::Time b) {
    return double(b.Ns() - a.Ns()) / 1e9;
}

}  // namespace schedule_playback_util
