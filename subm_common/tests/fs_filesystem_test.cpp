/*
 * Checks the file-system object reached through fs::FsPointer, and its implementation fs::implFS,
 * against real temporary folders. Opening returns a raw file or finder pointer, or null with the
 * reason in the object's last error; once something is open, its own failures are read from the
 * handle itself. The FsObject tests compare results with raw helpers, system calls and Python as
 * outside witnesses. The FsRegistry tests watch the slot table of implFS, where a handle registers
 * when constructed, leaves when deleted and is freed by its owner if still present. Expected error
 * codes are errno values.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <barrier>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fs/FileSystem.h"
#include "fs/FileSystemImpl.h"
#include "fs_test_util.h"

using fs_test::TempDir;
using fs_test::W;

namespace {

// Lets unique_ptr release a file through fs::Destroy, so a fatal assertion that leaves a test
// early still closes it. The deleter is not called for null, so the result of a failed open can be
// held the same way.
struct FileCloser {
    void operator()(fs::IFile* f) const {
        fs::IFile* p = f;
        fs::Destroy(p);
    }
};
using FilePtr = std::unique_ptr<fs::IFile, FileCloser>;

// The same for finders. In these tests the smart pointers are declared after the FsPointer, so
// they are destroyed before it.
struct FinderCloser {
    void operator()(fs::IFileFinder* f) const {
        fs::IFileFinder* p = f;
        fs::Destroy(p);
    }
};
using FinderPtr = std::unique_ptr<fs::IFileFinder, FinderCloser>;

}  // namespace

TEST(FsObject, OpenFlagsAndErrorCodes) {
    TempDir dir;
    fs::FsPointer fsp;
    struct Case {
        uint32_t access;
        bool exists;
        bool opens;
        int64_t error;        // when it does not open
        const char* content;  // file content after opening, when it opens
    };
    // The access bits as the cases show them: 0x01 read, 0x02 write, 0x04 truncate, 0x08
    // existing-only, 0x10 create-new. So 0x0E is 8 + 4 + 2 and empties a file that must already
    // exist, while plain 0x02 creates a missing file and keeps the content of a present one.
    const Case cases[] = {
        {0x12, true, false, EEXIST, nullptr},  // create-new on an existing file
        {0x12, false, true, 0, ""},
        {0x0A, false, false, ENOENT, nullptr},  // existing-only on a missing file
        {0x0A, true, true, 0, "old"},
        {0x0E, true, true, 0, ""},              // existing-only with truncation
        {0x1A, false, false, ENOENT, nullptr},  // existing-only wins over create-new
        {0x02, true, true, 0, "old"},           // write, keep content
        {0x02, false, true, 0, ""},
        {0x06, true, true, 0, ""},  // write, truncate
        {0x03, true, true, 0, "old"},
        {0x01, false, false, ENOENT, nullptr},
        {0x05, true, true, 0, "old"},  // read-only ignores every other bit
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh name per case keeps files left by earlier cases from deciding whether this one
        // exists.
        const std::string path = dir / std::string("f").append(std::to_string(n++));
        if (c.exists)
            fs_test::WriteRaw(path, "old");
        FilePtr f(fsp->OpenFile(path.c_str(), c.access, 0));
        SCOPED_TRACE("access " + std::to_string(c.access) + (c.exists ? " existing" : " missing"));
        if (!c.opens) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(fsp->GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(f, nullptr);
        // A successful open clears the code that an earlier failing case left behind.
        EXPECT_EQ(fsp->GetLastError(), 0);
        // Starts at a wrong value, so reading 0 proves that the call stored the position.
        uint64_t pos = 1;
        EXPECT_TRUE(f->GetPointer(pos));
        EXPECT_EQ(pos, 0u);
        // Closes the file before its content is read from outside.
        f.reset();
        EXPECT_EQ(fs_test::ReadRaw(path), c.content);
    }

    // Access bits 0 open nothing and leave the last error as it was.
    EXPECT_FALSE(fsp->DelFile((dir / "missing").c_str()));
    EXPECT_EQ(fsp->GetLastError(), ENOENT);
    // 0x04 carries neither the read nor the write bit. The failed deletion above planted ENOENT,
    // which shows that this call neither sets nor clears the code.
    EXPECT_EQ(fsp->OpenFile((dir / "f0").c_str(), 0x04, 0), nullptr);
    EXPECT_EQ(fsp->GetLastError(), ENOENT);

    // A read-only file refuses writes with the bad-descriptor code.
    FilePtr ro(fsp->OpenFile((dir / "f0").c_str(), 1, 0));
    ASSERT_NE(ro, nullptr);
    uint32_t done = 7;
    EXPECT_FALSE(ro->Write("x", 1, done));
    EXPECT_EQ(ro->GetLastError(), EBADF);
}

TEST(FsObject, CreationPermissions) {
    TempDir dir;
    fs::FsPointer fsp;
    // The system removes the umask bits from the requested mode, so expectations must do the same:
    // with a umask of 022, a request for 0666 creates 0644.
    const mode_t mask = fs_test::CurrentUmask();
    // Attribute bits and the mode they ask for. 0x01 takes away write permission and 0x04 all
    // access by group and others; comparing 0x03 with 0x01 shows 0x02 adding execute. 0x10 alone
    // widens write to everyone, but it yields to the others: 0x11 stays 0444 and 0x14 stays 0600.
    const std::pair<uint32_t, mode_t> cases[] = {
        {0x00, 0644}, {0x10, 0666}, {0x04, 0600}, {0x14, 0600}, {0x01, 0444},
        {0x05, 0400}, {0x11, 0444}, {0x03, 0555}, {0x07, 0500},
    };
    for (const auto& [attrs, mode] : cases) {
        const std::string path = dir / std::string("p").append(std::to_string(attrs));
        // Create-new guarantees that the file is made here; a mode has no effect on a file that
        // already exists.
        FilePtr f(fsp->OpenFile(path.c_str(), 0x12, attrs));
        ASSERT_NE(f, nullptr) << attrs;
        EXPECT_EQ(fs_test::ModeOf(path), mode & ~mask) << "attributes " << attrs;
    }
}

TEST(FsObject, ReadWritePointerAndSize) {
    TempDir dir;
    fs::FsPointer fsp;
    std::string data;
    // Twenty times ten digits give 200 bytes, so the byte at offset n is the digit n % 10.
    for (int i = 0; i < 20; ++i)
        data += "0123456789";
    const std::string path = dir / "rw";
    // Write, truncate and read together, so one handle serves both directions.
    FilePtr f(fsp->OpenFile(path.c_str(), 0x06 | 0x01, 0));
    ASSERT_NE(f, nullptr);
    uint32_t done = 0;
    ASSERT_TRUE(f->Write(data.data(), uint32_t(data.size()), done));
    EXPECT_EQ(done, 200u);

    uint64_t pos = 0;
    ASSERT_TRUE(f->SetPointer(50, 0));
    char buf[16] = {};
    // The last argument asks for the old position to be restored: with true the pointer is back at
    // 50, with false it stays behind the data read, at 100 + 10 = 110.
    ASSERT_TRUE(f->ReadAt(100, buf, 10, done, true));
    EXPECT_EQ(std::string(buf, done), "0123456789");
    ASSERT_TRUE(f->GetPointer(pos));
    EXPECT_EQ(pos, 50u);
    ASSERT_TRUE(f->ReadAt(100, buf, 10, done, false));
    ASSERT_TRUE(f->GetPointer(pos));
    EXPECT_EQ(pos, 110u);

    // Replaces bytes 5 to 7, which the final content check relies on.
    ASSERT_TRUE(f->WriteAt(5, "ABC", 3, done, true));
    ASSERT_TRUE(f->GetPointer(pos));
    EXPECT_EQ(pos, 110u);

    // Origin 2 is the end of the file. The unsigned argument carries a negative distance: -10
    // wraps round and is taken as signed again, giving 200 - 10 = 190.
    ASSERT_TRUE(f->SetPointer(uint64_t(-10), 2, pos));
    EXPECT_EQ(pos, 190u);
    ASSERT_TRUE(f->SetPointer(0, 2));
    ASSERT_TRUE(f->Read(buf, 10, done));  // at the end: success with nothing read
    EXPECT_EQ(done, 0u);

    // An unknown origin fails and sets the returned position to all ones, so a caller cannot
    // mistake it for a real offset.
    EXPECT_FALSE(f->SetPointer(0, 3, pos));
    EXPECT_EQ(f->GetLastError(), EINVAL);
    EXPECT_EQ(pos, ~uint64_t(0));

    ASSERT_TRUE(f->SetPointer(20, 0));
    // The file is cut at the current pointer, so the pointer must be set first; 20 of the 200
    // bytes remain.
    ASSERT_TRUE(f->SetEnd());
    uint64_t size = 0;
    ASSERT_TRUE(f->GetSize(size));
    EXPECT_EQ(size, 20u);
    EXPECT_TRUE(f->Flush());

    // All three lock calls report failure even on a healthy open file, so callers cannot count on
    // them to keep others out.
    EXPECT_FALSE(f->Lock(true));
    EXPECT_FALSE(f->TryLock(false));
    EXPECT_FALSE(f->Unlock());

    EXPECT_EQ(f->Close(), 0);
    // Closing twice is reported as -1, unlike with a finder, where a second close returns 0.
    EXPECT_EQ(f->Close(), -1);
    EXPECT_FALSE(f->Read(buf, 1, done));
    EXPECT_EQ(f->GetLastError(), EBADF);
    // The values are preset so that a failed call that still touched its outputs would show.
    TimeVal c(1, 1), a(1, 1), w(1, 1);
    EXPECT_FALSE(f->GetFileTimes(c, a, w));
    EXPECT_EQ(w, TimeVal(1, 1));
    EXPECT_EQ(f->GetLastWriteTime(), TimeVal());
    // Twenty bytes are left after the cut, with "ABC" in place of "567".
    EXPECT_EQ(fs_test::ReadRaw(path), "01234ABC890123456789");
}

TEST(FsObject, ReadAtOffsetLeavesThePointerAlone) {
    TempDir dir;
    fs::FsPointer fsp;
    const std::string data = "0123456789abcdefghij";
    const std::string path = dir / "pr";
    fs_test::WriteRaw(path, data);
    FilePtr f(fsp->OpenFile(path.c_str(), fs::kOpenRead, 0));
    ASSERT_NE(f, nullptr);
    // A position away from 0 and from the tested offsets makes any movement of the pointer
    // visible.
    ASSERT_TRUE(f->SetPointer(7, 0));
    struct Case {
        uint64_t offset;
        uint32_t size;
        const char* expected;
    };
    const Case cases[] = {
        {0, 10, "0123456789"},
        {15, 10, "fghij"},  // short: only the end of the file cuts a read
        {19, 1, "j"},
        {20, 4, ""},  // at the end
        {1000, 4, ""},  // past the end
        {3, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.size));
        char buf[16];
        // The filler marks untouched bytes. The longest read is 10 of 16 bytes, so buf[done] stays
        // inside the buffer.
        std::memset(buf, '#', sizeof buf);
        // Preset to a value no case can return, so the empty reads must store their 0.
        uint32_t done = 99;
        ASSERT_TRUE(f->ReadAtOffset(c.offset, buf, c.size, done));
        EXPECT_EQ(std::string(buf, done), c.expected);
        EXPECT_EQ(buf[done], '#');  // nothing written beyond what was read
        EXPECT_EQ(f->GetLastError(), 0);
        uint64_t pos = 0;
        ASSERT_TRUE(f->GetPointer(pos));
        EXPECT_EQ(pos, 7u);
    }
    // The pointer's own reads go on where it stood.
    char buf[4] = {};
    uint32_t done = 0;
    // Continues from position 7, as if the reads at offsets had not happened.
    ASSERT_TRUE(f->Read(buf, 3, done));
    EXPECT_EQ(std::string(buf, done), "789");

    // Failures: reads reaching beyond the signed file-offset range, a descriptor that cannot be
    // read at an offset (a FIFO), a write-only file and a closed one.
    for (const uint64_t beyond : {uint64_t(std::numeric_limits<off_t>::max()),
                                  uint64_t(std::numeric_limits<off_t>::max()) + 1, ~uint64_t(0)}) {
        // Two bytes from the largest offset would run past the signed range, and the other two
        // values do not fit in it at all. All of them must be refused with the count reset to 0,
        // which the successful read above had left at 3.
        EXPECT_FALSE(f->ReadAtOffset(beyond, buf, 2, done)) << beyond;
        EXPECT_EQ(f->GetLastError(), EINVAL);
        EXPECT_EQ(done, 0u);
    }

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    // Opening a FIFO for reading normally waits for a writer. This descriptor holds both ends, so
    // it must stay open until OpenFile has returned.
    const int keepOpen = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);  // so opening does not wait
    ASSERT_GE(keepOpen, 0);
    FilePtr fifo(fsp->OpenFile((dir / "fifo").c_str(), fs::kOpenRead, 0));
    ::close(keepOpen);
    ASSERT_NE(fifo, nullptr);
    EXPECT_FALSE(fifo->ReadAtOffset(0, buf, 1, done));
    // A FIFO has no positions, so a read at an offset cannot work on it, whatever data it holds.
    EXPECT_EQ(fifo->GetLastError(), ESPIPE);

    FilePtr wo(fsp->OpenFile(path.c_str(), fs::kOpenWrite, 0));
    ASSERT_NE(wo, nullptr);
    // A descriptor without read access gives the same code as a closed one.
    EXPECT_FALSE(wo->ReadAtOffset(0, buf, 1, done));
    EXPECT_EQ(wo->GetLastError(), EBADF);

    EXPECT_EQ(f->Close(), 0);
    EXPECT_FALSE(f->ReadAtOffset(0, buf, 1, done));
    EXPECT_EQ(f->GetLastError(), EBADF);
    EXPECT_EQ(done, 0u);
}

TEST(FsObject, FileTimes) {
    TempDir dir;
    fs::FsPointer fsp;
    const std::string path = dir / "t";
    fs_test::WriteRaw(path, "x");
    // The first entry is the access time, the second the modification time. Nothing is read
    // through the file below, so the access time stays as set.
    const struct timespec times[2] = {{1600000000, 5000}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    FilePtr f(fsp->OpenFile(path.c_str(), 1, 0));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetLastWriteTime(), TimeVal(1700000000, 123456789));
    // The 64-bit form counts units of 100 ns since 1970. The seconds are multiplied by 10,000,000
    // and the nanoseconds divided by 100 with the rest dropped: 123456789 becomes 1234567.
    EXPECT_EQ(f->GetLastWriteTime64().value, 1700000000LL * 10000000 + 1234567);
    TimeVal c, a, w;
    ASSERT_TRUE(f->GetFileTimes(c, a, w));
    EXPECT_EQ(a, TimeVal(1600000000, 5000));
    EXPECT_EQ(w, TimeVal(1700000000, 123456789));
    // The status-change time cannot be set through utimensat; the system stamps it itself, so only
    // a lower bound can be checked.
    EXPECT_GT(c.sec, 1700000000);  // status change: now
    FileTimeVal c64, a64, w64;
    ASSERT_TRUE(f->GetFileTimes64(c64, a64, w64));
    // 5000 ns are 50 units of 100 ns.
    EXPECT_EQ(a64.value, 1600000000LL * 10000000 + 50);
}

TEST(FsObject, AttributesOfFileFolderFifoLinkAndMissing) {
    TempDir dir;
    fs::FsPointer fsp;
    fs_test::WriteRaw(dir / "f", "x");
    ::chmod((dir / "f").c_str(), 0666);
    std::filesystem::create_directory(dir / "d");
    ::chmod((dir / "d").c_str(), 0755);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::filesystem::create_directory_symlink(dir / "d", dir / "link");

    // The file has mode 0666, and masking with 0775 leaves 0664.
    EXPECT_EQ(fsp->GetFileAttribs((dir / "f").c_str()), 0664u);  // others' write bit never shown
    EXPECT_EQ(fsp->GetFileAttribs(W(dir / "d").c_str()), 0755u);
    EXPECT_EQ(fsp->GetFileAttribs((dir / "link").c_str()), 0755u);  // follows the link, no 0x800
    // All ones is the failure value. A FIFO exists, but it is neither a file nor a folder here, so
    // the code is EINVAL and not ENOENT.
    EXPECT_EQ(fsp->GetFileAttribs((dir / "fifo").c_str()), 0xFFFFFFFFu);
    EXPECT_EQ(fsp->GetLastError(), EINVAL);
    EXPECT_EQ(fsp->GetFileAttribs((dir / "nothing/here").c_str()), 0xFFFFFFFFu);
    EXPECT_EQ(fsp->GetLastError(), ENOENT);

    EXPECT_TRUE(fsp->SetFileAttribs((dir / "f").c_str(), 0640));
    EXPECT_EQ(fs_test::ModeOf(dir / "f"), 0640u);
    // Success also clears the ENOENT left by the lookup above.
    EXPECT_EQ(fsp->GetLastError(), 0);
}

TEST(FsObject, FolderAndRenameOperations) {
    TempDir dir;
    fs::FsPointer fsp;
    const mode_t mask = fs_test::CurrentUmask();
    // Created through a wide path and then reached through narrow UTF-8 paths, so both forms must
    // name the same folder.
    EXPECT_TRUE(fsp->CreateDir(W(dir / "новая").c_str()));
    EXPECT_EQ(fs_test::ModeOf(dir / "новая"), 0775 & ~mask);
    EXPECT_FALSE(fsp->CreateDir((dir / "новая").c_str()));
    EXPECT_EQ(fsp->GetLastError(), EEXIST);

    fs_test::WriteRaw(dir / "новая/f", "1");
    // A folder that still has an entry is not removed, which is why the file is moved out before
    // the second attempt.
    EXPECT_FALSE(fsp->RemoveDir((dir / "новая").c_str()));
    EXPECT_EQ(fsp->GetLastError(), ENOTEMPTY);
    EXPECT_TRUE(fsp->MovFile(W(dir / "новая/f").c_str(), W(dir / "g").c_str(), 0));
    EXPECT_EQ(fs_test::ReadRaw(dir / "g"), "1");
    EXPECT_TRUE(fsp->RemoveDir(W(dir / "новая").c_str()));
    EXPECT_TRUE(fsp->DelFile((dir / "g").c_str()));
    EXPECT_FALSE(fsp->DelFile(W(dir / "g").c_str()));
    EXPECT_EQ(fsp->GetLastError(), ENOENT);
}

TEST(FsObject, FolderEnumeration) {
    TempDir dir;
    fs::FsPointer fsp;
    fs_test::WriteRaw(dir / "a", "12345");
    std::filesystem::create_directory(dir / "s");
    std::filesystem::create_directory_symlink(dir / "s", dir / "ls");
    fs_test::WriteRaw(dir / "ж", "");

    // A trailing separator must not change what is listed.
    for (const std::string& folder : {dir.path(), dir.path() + "/"}) {
        fs::FindFileInfo info;
        FinderPtr finder(fsp->OpenFileFinder(folder.c_str(), info));
        ASSERT_NE(finder, nullptr) << folder;
        std::vector<std::string> order;
        std::map<std::string, fs::FindFileInfo> seen;
        // Opening the finder already delivers the first entry in info, hence a loop that handles
        // an entry before asking for the next; a plain while loop would lose the first one.
        do {
            order.push_back(info.name);
            seen[info.name] = info;
        } while (finder->FindNext(info));
        // FindNext returns false both at the end and on an error; a last error of 0 tells that the
        // end was reached.
        EXPECT_EQ(finder->GetLastError(), 0);
        // Four created entries plus "." and "..".
        EXPECT_EQ(seen.size(), 6u);
        EXPECT_TRUE(seen.at(".").attributes & fs::kAttrDirectory);
        EXPECT_TRUE(seen.at("..").attributes & fs::kAttrDirectory);
        EXPECT_TRUE(seen.at("s").attributes & fs::kAttrDirectory);
        EXPECT_FALSE(seen.at("ls").attributes & fs::kAttrDirectory);  // a link is not a folder
        EXPECT_FALSE(seen.at("a").attributes & fs::kAttrDirectory);
        EXPECT_EQ(seen.at("a").size, 5u);
        // Enumeration hides the write bit of others, as GetFileAttribs does.
        EXPECT_EQ(seen.at("a").attributes, fs_test::ModeOf(dir / "a") & 0775);

        // The stream's own order, as another reader of the same folder sees it.
        std::string listed = fs_test::Run(
            "python3 -c \"import os,sys; print('\\n'.join(os.listdir(sys.argv[1])))\" '" + dir.path() + "'");
        std::vector<std::string> expected;
        std::istringstream in(listed);
        for (std::string line; std::getline(in, line);)
            expected.push_back(line);
        // os.listdir omits the dot entries, so they are taken out before the orders are compared.
        std::vector<std::string> withoutDots;
        for (const auto& n : order)
            if (n != "." && n != "..")
                withoutDots.push_back(n);
        EXPECT_EQ(withoutDots, expected);
    }

    // Wide form: names converted from UTF-8.
    fs::FindFileInfoW winfo;
    FinderPtr wfinder(fsp->OpenFileFinder(W(dir.path()).c_str(), winfo));
    ASSERT_NE(wfinder, nullptr);
    std::set<std::wstring> wnames;
    do
        wnames.insert(winfo.name);
    while (wfinder->FindNext(winfo));
    EXPECT_TRUE(wnames.count(L"ж"));

    // A closed finder refuses to go on.
    EXPECT_EQ(wfinder->Close(), 0);
    // A second close is harmless and returns 0 again, but the finder cannot be resumed afterwards.
    EXPECT_EQ(wfinder->Close(), 0);
    EXPECT_FALSE(wfinder->FindNext(winfo));
    EXPECT_EQ(wfinder->GetLastError(), EINVAL);

    fs::FindFileInfo info;
    EXPECT_EQ(fsp->OpenFileFinder((dir / "missing").c_str(), info), nullptr);
    EXPECT_EQ(fsp->GetLastError(), ENOENT);
    EXPECT_EQ(fsp->OpenFileFinder((dir / "a").c_str(), info), nullptr);
    EXPECT_EQ(fsp->GetLastError(), ENOTDIR);
}

// A dangling link cannot be described: the enumeration skips it, also when it comes first.
TEST(FsObject, EnumerationSkipsDanglingLinks) {
    TempDir dir;
    fs::FsPointer fsp;
    // The test cannot choose the stream order, so it uses many links to make it likely that one
    // comes ahead of the file.
    for (int i = 0; i < 20; ++i)
        std::filesystem::create_symlink(dir / "nowhere", dir / ("dangling" + std::to_string(i)));
    std::ofstream(dir / "file") << "x";
    fs::FindFileInfo info;
    FinderPtr finder(fsp->OpenFileFinder(dir.path().c_str(), info));
    ASSERT_NE(finder, nullptr);
    // Starts with the entry that opening the finder already delivered.
    std::set<std::string> names{info.name};
    while (finder->FindNext(info))
        names.insert(info.name);
    EXPECT_EQ(finder->GetLastError(), 0);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "file"}));

    // Only dangling links besides the dot entries: the enumeration still opens.
    std::filesystem::remove(dir / "file");
    fs::FindFileInfo first;
    FinderPtr again(fsp->OpenFileFinder(dir.path().c_str(), first));
    ASSERT_NE(again, nullptr);
}

TEST(FsObject, EnumeratesTheRoot) {
    fs::FsPointer fsp;
    fs::FindFileInfo info;
    // The root path already ends in a separator; its entries must still be found and described,
    // which the directory bit of "proc" shows.
    FinderPtr finder(fsp->OpenFileFinder("/", info));
    ASSERT_NE(finder, nullptr);
    bool sawProc = false;
    do
        sawProc |= std::string(info.name) == "proc" && (info.attributes & fs::kAttrDirectory);
    while (finder->FindNext(info));
    EXPECT_TRUE(sawProc);
}

TEST(FsObject, CopyAndCopyRecord) {
    TempDir dir;
    fs::FsPointer fsp;
    fs_test::WriteRaw(dir / "src", "content");
    ::chmod((dir / "src").c_str(), 0751);
    const std::wstring src = W(dir / "src"), dst = W(dir / "dst");

    // The third argument forbids replacing: true fails if the target exists, false overwrites it.
    EXPECT_TRUE(fsp->CpyFile(src.c_str(), dst.c_str(), true));
    EXPECT_EQ(fs_test::ReadRaw(dir / "dst"), "content");
    // The permission bits travel with the content, including execute bits that an ordinary new
    // file would not have.
    EXPECT_EQ(fs_test::ModeOf(dir / "dst"), 0751u);

    std::wostringstream log;
    // The record holds both names, the code and whether each file exists. Gathering it must not
    // disturb the last error, which still reads EEXIST afterwards.
    EXPECT_FALSE(fsp->CpyFileWithLog(src.c_str(), dst.c_str(), true, &log));
    EXPECT_EQ(fsp->GetLastError(), EEXIST);
    EXPECT_EQ(log.str(), L"Old file name: " + src + L"\nNew file name: " + dst +
                             L"\nError code: 17\nOld file exists: true\nNew file exists: true");

    // Two characters shorter than the old content, so a target that was not truncated would read
    // "newernt".
    fs_test::WriteRaw(dir / "src", "newer");
    EXPECT_TRUE(fsp->CpyFile(src.c_str(), dst.c_str(), false));
    EXPECT_EQ(fs_test::ReadRaw(dir / "dst"), "newer");

    std::wostringstream log2;
    const std::wstring missing = W(dir / "missing");
    EXPECT_FALSE(fsp->CpyFileWithLog(missing.c_str(), W(dir / "x").c_str(), false, &log2));
    EXPECT_EQ(fsp->GetLastError(), ENOENT);
    EXPECT_EQ(log2.str(), L"Old file name: " + missing + L"\nNew file name: " + W(dir / "x") +
                              L"\nError code: 2\nOld file exists: false\nNew file exists: false");

    // Must be refused before the target is emptied, because here that would destroy the source as
    // well.
    EXPECT_FALSE(fsp->CpyFile(src.c_str(), src.c_str(), false));  // onto itself
    EXPECT_EQ(fs_test::ReadRaw(dir / "src"), "newer");
    EXPECT_FALSE(fsp->CpyFile(W(dir.path()).c_str(), W(dir / "y").c_str(), false));  // a folder
}

TEST(FsObject, LastErrorIsPerThread) {
    TempDir dir;
    fs::FsPointer fsp;
    fs_test::WriteRaw(dir / "exists", "x");
    // Fixes the order across two meetings: A has failed by the first, B by the second, and only
    // then does either read its code. With one shared code, A would see B's EEXIST.
    std::barrier sync(2);
    int64_t seenA = -1, seenB = -1;
    std::thread a([&] {
        EXPECT_FALSE(fsp->DelFile((dir / "missing").c_str()));  // ENOENT
        sync.arrive_and_wait();                                 // B fails while A has not read its code yet
        sync.arrive_and_wait();
        seenA = fsp->GetLastError();
    });
    std::thread b([&] {
        sync.arrive_and_wait();
        EXPECT_FALSE(fsp->CreateDir((dir / "exists").c_str()));  // EEXIST
        sync.arrive_and_wait();
        seenB = fsp->GetLastError();
    });
    // Joining comes before the checks, so the main thread reads both results without a race.
    a.join();
    b.join();
    EXPECT_EQ(seenA, ENOENT);
    EXPECT_EQ(seenB, EEXIST);
}

TEST(FsObject, WidePathsAreUtf8OnDisk) {
    TempDir dir;
    fs::FsPointer fsp;
    // Mixes Cyrillic, an accented letter and a character beyond U+FFFF, which take two, two and
    // four bytes in UTF-8.
    const std::wstring name = W(dir.path()) + L"/файл-\u00e9\U0001F600.txt";
    FilePtr f(fsp->OpenFile(name.c_str(), 6, 0));
    ASSERT_NE(f, nullptr);
    uint32_t done = 0;
    ASSERT_TRUE(f->Write("ok", 2, done));
    f.reset();
    // The last two characters are spelled as raw bytes, so the expected disk name does not depend
    // on the conversion under test.
    EXPECT_EQ(fs_test::ReadRaw(dir / "файл-\xc3\xa9\xf0\x9f\x98\x80.txt"), "ok");
}

TEST(FsRegistry, ReleasedSlotIsReusedAndOwnerReleasesLeftovers) {
    // Works on the implementation directly, with a unique_ptr so that the test decides when the
    // owner goes.
    auto owner = std::make_unique<fs::implFS>();
    std::vector<fs::OsFileHandle*> handles;
    for (int i = 0; i < 5; ++i) {
        // The handle enters itself in the owner's registry on construction, so raw pointers are
        // enough here.
        handles.push_back(new fs::OsFileHandle(owner.get(), 0));
        EXPECT_TRUE(handles.back()->isValid());
    }
    EXPECT_EQ(owner->RegistrySize(), 5u);
    EXPECT_EQ(owner->SearchStart(), 4u);  // the last slot taken, occupied

    delete handles[2];
    EXPECT_EQ(owner->RegisteredCount(), 4u);
    // Freeing slot 2 moves the search start back from 4 to the gap.
    EXPECT_EQ(owner->SearchStart(), 2u);
    handles[2] = new fs::OsFileHandle(owner.get(), 0);
    // The gap is filled again, so the table does not grow; the start stays on the slot just taken.
    EXPECT_EQ(owner->RegistrySize(), 5u);
    EXPECT_EQ(owner->SearchStart(), 2u);

    // Releasing a slot shortly after a free search start keeps that start.
    delete handles[1];
    // The start pointed at the occupied slot 2, so the freed slot 1 in front of it becomes the new
    // start.
    EXPECT_EQ(owner->SearchStart(), 1u);
    // Slot 1 is still free, so the start does not move on to 2.
    delete handles[2];
    EXPECT_EQ(owner->SearchStart(), 1u);
    // Two gaps take two handles, leaving the size at 5 and all slots occupied.
    handles[1] = new fs::OsFileHandle(owner.get(), 0);
    handles[2] = new fs::OsFileHandle(owner.get(), 0);
    EXPECT_EQ(owner->RegistrySize(), 5u);
    EXPECT_EQ(owner->RegisteredCount(), 5u);

    // A full registry grows by one slot at the end.
    fs::OsFileHandle* sixth = new fs::OsFileHandle(owner.get(), 0);
    EXPECT_EQ(owner->RegistrySize(), 6u);
    // Leaves the five handles in the vector as the leftovers for the owner. Their pointers dangle
    // once it is gone and must not be used again.
    delete sixth;

    // Handles still held when the owner goes are released by it (no leak, no double free).
    owner.reset();
}

TEST(FsRegistry, OpenFilesAreReleasedWithTheirOwner) {
    TempDir dir;
    auto owner = std::make_unique<fs::implFS>();
    // Held as a raw pointer on purpose: a smart pointer to something the owner also frees would
    // release it twice.
    fs::IFile* f = owner->OpenFile((dir / "x").c_str(), 6, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(owner->RegisteredCount(), 1u);
    fs::FindFileInfo info;
    fs::IFileFinder* finder = owner->OpenFileFinder(dir.path().c_str(), info);
    ASSERT_NE(finder, nullptr);
    // Files and finders share one registry.
    EXPECT_EQ(owner->RegisteredCount(), 2u);
    // Deleting the file takes it out of the registry, so the owner will not free it a second time.
    delete f;
    EXPECT_EQ(owner->RegisteredCount(), 1u);
    owner.reset();  // closes and frees the finder
}
