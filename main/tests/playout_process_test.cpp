// The service executable playing a locally stored schedule on a fresh folder, its programme
// captured from ALSA's own "file" PCM (a "null" slave) named as the default device: elements at
// several file rates, and a stop by SIGTERM and a crash (kill -9) in mid-element, after which the
// service goes on with the element that follows instead of playing the block again.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "records/PlayerStorage.h"
#include "schedule/ScheduleBlock.h"
#include "schedule_test_util.h"
#include "service_folder.h"
#include "storage/IKeyStorage.h"
#include "storage/IKeyStorageFiler.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "time/DateTime.h"

namespace playout_process_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using service_folder::ServiceFolder;

struct Piece {
    const char* file;
    int rate;
    const char* encode;  // ffmpeg options from the WAVE file; empty: the WAVE itself
};

// Two seconds of a tone per element, each at its own rate and format.
const Piece kPieces[] = {{"e1.wav", 22050, ""},
                         {"e2.wav", 32000, ""},
                         {"e3.flac", 44100, "-c:a flac"},
                         {"e4.wav", 48000, ""},
                         {"e5.mp3", 44100, "-c:a libmp3lame -b:a 192k"},
                         {"e6.flac", 22050, "-c:a flac"},
                         {"e7.wav", 32000, ""},
                         {"e8.wav", 44100, ""}};
constexpr double kSeconds = 2.0;

bool RunTool(const std::string& command) {
    return std::system(("timeout 60 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// The schedule's storage folder as the service keeps it, written by the storage's own filer:
// one block of the pieces, butt-joined, starting about when the service has started. The
// elements' ids in the block, in order; empty when the folder could not be written.
std::vector<uint32_t> StoreSchedule(const stdfs::path& root, const stdfs::path& media) {
    std::vector<std::shared_ptr<media::MediaElem>> elems;
    uint32_t dbId = 100;
    for (const Piece& piece : kPieces) {
        auto elem = karbis_schedule_test::MarkedElem(text::UTF8_UTF16((media / piece.file).string()), kSeconds, 0, 0);
        elem->GetMarking()->SetFreq(uint32_t(piece.rate));
        elem->SetDbId(dbId++);
        elem->SetPlanDuration(uint32_t(kSeconds));
        elems.push_back(elem);
    }
    auto block = karbis_schedule_test::Block(601, elems);
    const DateTime::Time now = DateTime::Now();
    const DateTime::Time day = now.DayStartLocal();
    block->SetPlannedBlockBeginSec(std::floor(double(now.Ns() - day.Ns()) / 1e9) + 4);
    block->SetPlannedBlockDurationSec(120);
    block->SetScheduleID(5);
    block->SetBlockType(media::MediaElemBlockType::Music);
    block->SetName(L"Rates");
    block->SetDbTimestamp(1);
    auto value = std::make_shared<VexoPlayer::ScheduleBlockValue>();
    value->Init(std::chrono::duration_cast<std::chrono::milliseconds>(day.Local().time_since_epoch()).count(), block);

    const stdfs::path folder = root / "storage" / "schedules";
    for (const char* sub : {"backup", "edit"})
        stdfs::create_directories(folder / sub);
    auto storage = Storage::CreateKeyStorage();
    auto filer = Storage::CreateKeyStorageFiler();
    const std::wstring f = text::UTF8_UTF16(folder.string()), b = text::UTF8_UTF16((folder / "backup").string()),
                       e = text::UTF8_UTF16((folder / "edit").string());
    const uint64_t id = filer->AddKeyStorage(storage, f.c_str(), b.c_str(), e.c_str(), storage);
    if (id == Storage::IKeyStorageFiler::kInvalidStorageId)
        return {};
    storage->SetAnyTypeValue(L"601", value, Storage::OperationInfo::CreateSystem(L"TestBlock"));
    const bool synced = filer->WaitSync();
    filer->RemoveKeyStorage(id);
    std::vector<uint32_t> ids;
    for (size_t i = 0; synced && i < block->GetMediaElemsSize(); ++i)
        ids.push_back(block->GetMediaElem(i)->GetInBlockId());
    return ids;
}

size_t IndexOfPiece(const std::string& file) {
    for (size_t i = 0; i < std::size(kPieces); ++i)
        if (file == kPieces[i].file)
            return i;
    return std::size(kPieces);
}

// The files of the elements that started, in order, from the service's console copy.
std::vector<std::string> Started(const ServiceFolder& folder) {
    std::vector<std::string> files;
    for (const std::string& text : service_folder::RunnerRecordTexts(folder.Output())) {
        if (text.rfind("PlayerController::Play: started", 0) != 0)
            continue;
        const size_t at = text.find("File='");
        if (at != std::string::npos)
            files.push_back(text.substr(at + 6, text.find('\'', at + 6) - at - 6));
    }
    return files;
}

bool WaitStarted(const ServiceFolder& folder, size_t count, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Started(folder).size() >= count)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The element the stored player state names as played last is on disk: in its file, with the
// storage's transaction closed, so that a reader after a crash does not roll it back.
bool StoredLastIs(const ServiceFolder& folder, uint32_t elemInBlock) {
    const stdfs::path storage = folder.Path() / "storage";
    const std::string wanted = "\"ElemInBlockId\":" + std::to_string(elemInBlock);
    return service_folder::ReadRunnerFile(storage / "PlayerState-PlayerState.json").find(wanted) != std::string::npos &&
           service_folder::ReadRunnerFile(storage / "copy" / "_transaction.state").find("\"transaction\": false") !=
               std::string::npos;
}

// Until the stored player state names the element playing now, from the second one that started
// on: its index in kPieces, or the size of kPieces when the limit passed. The storage writes only
// the newest value of a key, so on a slow disk the start of one element may never reach it;
// the next element's will.
size_t WaitStoredPlaying(const ServiceFolder& folder, const std::vector<uint32_t>& ids, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> started = Started(folder);
        const size_t playing = started.size() >= 2 ? IndexOfPiece(started.back()) : std::size(kPieces);
        if (playing < ids.size() && StoredLastIs(folder, ids[playing]))
            return playing;
        std::this_thread::sleep_for(20ms);
    }
    return std::size(kPieces);
}

// The longest stretch of silent frames between the first and the last sound of a capture of
// 32-bit float stereo, by Debian's numpy; -1 when it cannot be read.
long LongestSilence(const stdfs::path& raw) {
    const std::string script =
        "import numpy, sys\n"
        "x = numpy.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 2)\n"
        "loud = numpy.flatnonzero(numpy.abs(x).max(axis=1) > 1e-3)\n"
        "print(int(numpy.diff(loud).max()) - 1 if loud.size > 1 else -1)\n";
    const std::string command = "timeout 60 /usr/bin/python3 -c \"" + script + "\" '" + raw.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    return ::pclose(pipe) == 0 && read ? std::strtol(line, nullptr, 10) : -1;
}

}  // namespace playout_process_test

using namespace playout_process_test;

TEST(PlayoutProcess, AStopOrACrashInMidElementGoesOnWithTheNextElement) {
    ServiceFolder folder;
    const stdfs::path media = folder.Path() / "media_in";
    stdfs::create_directories(media);
    for (const Piece& piece : kPieces) {
        const stdfs::path wave = media / (std::string(piece.file) + ".src.wav");
        ASSERT_TRUE(RunTool("sox -n -r " + std::to_string(piece.rate) + " -c 2 -b 16 '" + wave.string() + "' synth " +
                        std::to_string(kSeconds) + " sine " + std::to_string(300 + 200 * int(&piece - kPieces)) +
                        " vol 0.5"));
        const stdfs::path file = media / piece.file;
        if (*piece.encode) {
            ASSERT_TRUE(RunTool("ffmpeg -nostdin -y -i '" + wave.string() + "' " + piece.encode + " '" + file.string() + "'"));
        } else {
            stdfs::rename(wave, file);
        }
    }
    const std::vector<uint32_t> ids = StoreSchedule(folder.Path(), media);
    ASSERT_EQ(ids.size(), std::size(kPieces));
    // The fresh folder's sound card is "default": here ALSA's file PCM over its null PCM.
    const stdfs::path conf = folder.Path() / "alsa-capture.conf";
    std::ofstream(conf) << "pcm.!default {\n type file\n slave.pcm \"null\"\n file \""
                        << (folder.Path() / "programme.raw").string()
                        << "\"\n format \"raw\"\n hint {\n  show on\n  description \"Programme capture|IOIDOutput\"\n }\n}\n";
    folder.AppendEnvironment("ALSA_CONFIG_PATH", conf.string());

    // A stop by SIGTERM, then a crash: each in mid-element.
    // Per run: the piece it began with, and the piece playing (and on disk) when it was stopped.
    std::vector<size_t> began, stopped;
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        stdfs::remove(folder.Out());  // the run before's records are not this run's
        const pid_t pid = folder.Start({"-v"});
        ASSERT_TRUE(WaitStarted(folder, 2, 60s)) << folder.Output();
        // In mid-element, once its start is on disk; an element must follow it.
        const size_t playing = WaitStoredPlaying(folder, ids, 30s);
        ASSERT_LT(playing + 1, std::size(kPieces)) << folder.Output();
        ::kill(pid, signal);
        const auto code = ServiceFolder::Wait(pid, 60s);
        if (signal == SIGTERM) {
            EXPECT_EQ(code, 0) << folder.Output();
        }
        began.push_back(IndexOfPiece(Started(folder)[0]));
        stopped.push_back(playing);
        if (signal == SIGTERM)
            stdfs::copy_file(folder.Path() / "programme.raw", folder.Path() / "first.raw");
    }
    // The next run begins with the element after the one that was playing.
    stdfs::remove(folder.Out());
    const pid_t pid = folder.Start({"-v"});
    ASSERT_TRUE(WaitStarted(folder, 1, 60s)) << folder.Output();
    began.push_back(IndexOfPiece(Started(folder)[0]));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(ServiceFolder::Wait(pid, 60s), 0) << folder.Output();

    // The first run's elements, at four file rates, follow each other without a hole: each
    // lasted to its out mark (a resampled element once ended up to 53 ms early). A sine crosses
    // zero for a frame or two.
    const long silence = LongestSilence(folder.Path() / "first.raw");
    EXPECT_GE(silence, 0);
    EXPECT_LE(silence, 4);

    for (size_t run = 1; run < began.size(); ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(began[run], stopped[run - 1] + 1);
    }
}
