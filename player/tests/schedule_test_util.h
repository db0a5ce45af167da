#pragma once

// Test support for the local schedule: a file keeper holding a table of file states (a stand-in
// for the media cache, which answers through the same interface), builders of blocks and
// elements, and a loop over the time zones the schedule must agree in.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filekeeper/IFileKeeper.h"
#include "time/DateTime.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "zone_guard.h"

namespace karbis_schedule_test {

// Files by original path: valid or not, local copy or not. Unknown files are not valid.
class TableFileKeeper : public IFileKeeper {
public:
    struct File {
        bool valid = true;
        bool localCopy = true;
    };
    std::map<std::wstring, File> files;
    std::vector<std::pair<std::wstring, long>> notified;

    void NotifyAboutFile(const std::wstring_view& origPath, long keepUntilUtc) override {
        notified.emplace_back(std::wstring(origPath), keepUntilUtc);
    }
    void CheckFiles() override {}
    std::wstring GetFilePathByOrigPath(const std::wstring& origPath) const override { return origPath; }
    bool HasLocalCopy(const std::wstring& origPath) const override {
        const auto it = files.find(origPath);
        return it != files.end() && it->second.localCopy;
    }
    bool IsValid(const std::wstring& origPath) const override {
        const auto it = files.find(origPath);
        return it != files.end() && it->second.valid;
    }
    void SetFileValidCallback(std::function<bool(const std::wstring&)>) override {}
    void SetModifyFilePathCallback(std::function<void(std::wstring&)>) override {}
    void SetFileCapturedCallback(std::function<void(const std::wstring&, SingleFileState)>) override {}
    FileKeeperState GetState() const override { return {}; }
    SingleFileState GetFileState(const std::wstring& origPath) const override {
        const auto it = files.find(origPath);
        if (it == files.end())
            return SingleFileState::NotFound;
        if (!it->second.localCopy)
            return SingleFileState::Downloading;
        return it->second.valid ? SingleFileState::Captured : SingleFileState::CapturedAndInvalid;
    }
    void PrepareFilesToCleanupDisk(unsigned long) override {}
};

inline constexpr uint32_t kRetrCmd2 = 0x100;
inline constexpr int64_t kSec = DateTime::Time::kNsPerSec;

inline DateTime::Time At(int64_t seconds) {
    return DateTime::Time(seconds * kSec);
}

// An element with a file path (empty for none) and a planned duration in whole seconds.
inline std::shared_ptr<media::MediaElem> Elem(const std::wstring& path, uint32_t planSeconds = 60,
                                              uint32_t dbId = 0) {
    auto elem = media::CreateMediaElemObject();
    elem->SetElemType(media::MediaElemType::Phono);  // an element without a type does not read back
    elem->SetFilePath(path);
    elem->SetPlanDuration(planSeconds);
    elem->SetDbId(dbId);
    return elem;
}

inline std::shared_ptr<media::MediaElem> RetrElem() {
    auto elem = Elem(L"");
    elem->SetCmd2(kRetrCmd2);
    return elem;
}

// A marking: source length, start-this from the roll-in, start-next back from the roll-out.
inline std::shared_ptr<media::MediaElem> MarkedElem(const std::wstring& path, double seconds, double startThis,
                                                    double startNext) {
    auto elem = Elem(path);
    auto marking = media::CreateMediaElemMarkingObject();
    marking->SetSourceDuration(seconds);
    marking->SetStartThis(startThis);
    marking->SetStartNext(startNext);
    elem->SetMarking(marking);
    return elem;
}

inline std::shared_ptr<media::MediaElemsBlock> Block(uint32_t dbId, std::vector<std::shared_ptr<media::MediaElem>> elems,
                                                     uint32_t flags = 0) {
    auto block = std::make_shared<media::MediaElemsBlock>();
    block->SetDbId(dbId);
    block->SetBlockFlags(flags);
    block->SetBlockBehaviour(media::MediaElemBlockBehaviour::BroadCast);
    for (auto& elem : elems)
        block->AddMediaElem(elem);
    return block;
}

// Runs the body once under each zone (Europe/Berlin, Asia/Kolkata, UTC); a zone whose data is
// not installed fails the test, since the result would not have been checked there.
template <class Body>
void InEveryZone(Body body) {
    for (const char* zone : {"Europe/Berlin", "Asia/Kolkata", "UTC"}) {
        SCOPED_TRACE(zone);
        ASSERT_TRUE(karbis_test::HaveZone(zone)) << "time zone data for " << zone << " is not installed";
        karbis_test::ZoneGuard guard(zone);
        body();
    }
}

}  // namespace karbis_schedule_test
