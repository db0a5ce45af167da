/*
 * Checks the memory, handle and processor figures of HardwareComputation and the log lines built
 * from them. Most tests point it at a temporary folder shaped like /proc, write or remove its
 * files, call a calculation and compare the figures, so results do not depend on the machine's
 * load. Failed reads must leave the earlier figures in place and be reported at most once a
 * minute, which g_seconds controls. The last test samples the running process and compares the
 * result with ps and /proc/self/fd.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "stats/HardwareStatistics.h"
#include "text/text_conv.h"

namespace stats_hardware_test {

namespace {

std::atomic<int64_t> g_seconds{0};

int64_t TestSeconds() {
    return g_seconds.load();
}

// A stand-in for /proc holding one process entry "4242" with a statm file and an fd folder.
class FakeProc {
public:
    FakeProc() {
        // mkdtemp replaces the six X characters in place, so the string must be writable and holds
        // the real folder name afterwards.
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/karbis_proc_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root = tmpl + "/";
        std::filesystem::create_directories(root + "4242/fd");
    }
    ~FakeProc() {
        // The error_code form reports failure without throwing the filesystem error, which would
        // end the program if it left a destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next calculation reads it.
    void Statm(const std::string& text) const { std::ofstream(root + "4242/statm", std::ios::trunc) << text; }
    void RemoveStatm() const { std::filesystem::remove(root + "4242/statm"); }
    void Descriptors(int count) const {
        for (int i = 0; i < count; ++i)
            std::ofstream(root + "4242/fd/" + std::to_string(i)) << "";
    }

    std::string root;
};

class HardwareTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seconds = 1715904000 + 5;
        log = karbis_test::ProcessLog();
        log->Clear();
    }
    std::shared_ptr<karbis_test::RecordingDebugLog> log;
};

// The statm file counts pages while the figures are in kB: with pages of 4096 bytes, 250 pages are
// 1000 kB.
uint32_t Kb(int64_t pages) {
    return static_cast<uint32_t>(pages * ::sysconf(_SC_PAGESIZE) / 1024);
}

TEST_F(HardwareTest, StatmParsingTable) {
    FakeProc proc;
    HardwareComputation hw(proc.root, "4242", &TestSeconds);
    EXPECT_EQ(hw.CurrentTotalMemory(), 0u);

    struct Case {
        const char* statm;
        bool parses;
        uint32_t total, shared, priv;
    };
    // All rows go through one object in this order, so a row that cannot be parsed expects the
    // figures of the row before it. The private part is the resident part less the shared one, as
    // in 250 - 100 = 150 pages, and stops at 0 when shared is larger.
    const Case cases[] = {
        {"1000 250 100 5 0 300 0\n", true, Kb(250), Kb(100), Kb(150)},
        {"2000 300\n", true, Kb(300), Kb(100), Kb(150)},  // only the total changes
        {"2000 20 30\n", true, Kb(20), Kb(30), 0},        // more shared than resident: no wrap
        {"7\n", false, Kb(20), Kb(30), 0},                // too short: reported, figures stay
        {"", false, Kb(20), Kb(30), 0},
        {"1000 many 100\n", false, Kb(20), Kb(30), 0},
        {"1000 99999999999999999999999 100\n", false, Kb(20), Kb(30), 0},
        {"1000 -5 100\n", false, Kb(20), Kb(30), 0},
        {"  1000\t400   200 9", true, Kb(400), Kb(200), Kb(200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statm);
        proc.Statm(c.statm);
        hw.CalculateMem();
        EXPECT_EQ(hw.CurrentTotalMemory(), c.total);
        EXPECT_EQ(hw.CurrentSharedMemory(), c.shared);
        EXPECT_EQ(hw.CurrentPrivateMemory(), c.priv);
    }
    // The expected text has fixed kB numbers that hold only for 4096-byte pages: 250 * 4 = 1000,
    // 100 * 4 = 400, and 600 is left as private.
    if (::sysconf(_SC_PAGESIZE) == 4096) {
        proc.Statm("1000 250 100");
        hw.CalculateMem();
        EXPECT_EQ(hw.GetMemoryLogRecord(),
                  L"STATISTICS: Memory: total = 1000 kB, shared = 400 kB, private = 600 kB");
    }
    // Only the first failure of the run was logged (all within one minute).
    const auto texts = log->Texts();
    // Good rows follow the bad ones, yet no Error->OK record is expected: a successful parse
    // writes nothing to the log.
    ASSERT_EQ(texts.size(), 1u);
    const std::wstring path = text::UTF8_UTF16(proc.root) + L"4242/statm";
    const std::wstring head =
        L"Error parsing file: " + path + log->NewLine +
        L"ErrState: Ok->Error, Info='HardwareComputation: ', ErrCount = 1 Method=CalculateMem "
        L"File=HardwareStatistics.cpp:";
    EXPECT_EQ(texts[0].substr(0, head.size()), head) << texts[0];
}

TEST_F(HardwareTest, UnreadableStatmReportedOncePerMinute) {
    FakeProc proc;
    HardwareComputation hw(proc.root, "4242", &TestSeconds);
    proc.Statm("100 50 10");
    hw.CalculateMem();
    const uint32_t total = hw.CurrentTotalMemory();
    proc.RemoveStatm();
    for (int i = 0; i < 5; ++i)
        hw.CalculateMem();
    EXPECT_EQ(log->Count(), 1u);
    // Moves from second 5 of one minute to second 5 of the next, which makes another report due.
    g_seconds += 60;
    hw.CalculateMem();
    hw.CalculateMem();
    EXPECT_EQ(hw.CurrentTotalMemory(), total);

    const auto texts = log->Texts();
    ASSERT_EQ(texts.size(), 2u);
    const std::wstring error =
        L"Error reading file: " + text::UTF8_UTF16(proc.root) + L"4242/statm" + log->NewLine;
    EXPECT_EQ(texts[0].substr(0, error.size()), error);
    EXPECT_NE(texts[0].find(L"ErrState: Ok->Error, Info='HardwareComputation: ', ErrCount = 1 "),
              std::wstring::npos);
    EXPECT_EQ(texts[1].substr(0, error.size()), error);
    // Five failures in the first minute plus the one that reports give 6. The seventh falls in the
    // same minute and stays silent.
    EXPECT_NE(texts[1].find(L"ErrState: Error->Error, Info='HardwareComputation: ', ErrCount = 6 "),
              std::wstring::npos);
}

TEST_F(HardwareTest, HandlesCountedFromFolder) {
    FakeProc proc;
    HardwareComputation hw(proc.root, "4242", &TestSeconds);
    // Before the first ReadHandles the count is 0, and the record can already be made.
    EXPECT_EQ(hw.GetHandlesLogRecord(), L"STATISTICS: PID 4242 Handles: 0");
    proc.Descriptors(3);
    hw.ReadHandles();
    EXPECT_EQ(hw.GetHandlesLogRecord(), L"STATISTICS: PID 4242 Handles: 3");

    // A missing folder is reported and keeps the count.
    std::filesystem::remove_all(proc.root + "4242/fd");
    hw.ReadHandles();
    EXPECT_EQ(hw.GetHandlesLogRecord(), L"STATISTICS: PID 4242 Handles: 3");
    ASSERT_EQ(log->Count(), 1u);
    EXPECT_NE(log->Texts()[0].find(L"Error reading folder: " + text::UTF8_UTF16(proc.root) + L"4242/fd"),
              std::wstring::npos)
        << log->Texts()[0];
}

TEST_F(HardwareTest, CpuPeriodFiguresAndRecords) {
    HardwareComputation hw;
    EXPECT_EQ(hw.GetCpuLogRecord(), L"STATISTICS: CPU: NOT READY");
    // The sum is 50.0 over four samples, which gives the average of 12.5.
    for (double v : {3.0, 40.2, 3.4, 3.4})
        hw.CalculateCpuMinMaxAverage(v);
    EXPECT_EQ(hw.GetCpuLogRecord(), L"STATISTICS: CPU: avg = 12.5 %, min = 3.0 %, max = 40.2 %");
    EXPECT_DOUBLE_EQ(hw.MinCpu(), 3.0);
    EXPECT_DOUBLE_EQ(hw.MaxCpu(), 40.2);

    hw.RestartCounting();
    EXPECT_EQ(hw.GetCpuLogRecord(), L"STATISTICS: CPU: NOT READY");
    EXPECT_NEAR(hw.AverageCpu(), 12.5, 1e-9);  // kept until the next sample

    // The first sample after a restart replaces all the figures. If the old ones still took part,
    // the average would be 50 / 5 = 10 and the maximum would stay 40.2.
    hw.CalculateCpuMinMaxAverage(0.0);
    EXPECT_EQ(hw.GetCpuLogRecord(), L"STATISTICS: CPU: avg = 0.0 %, min = 0.0 %, max = 0.0 %");
}

// Independent checks against the system's own tools on the running process.
TEST_F(HardwareTest, SampledFiguresAgreeWithPsAndProcFd) {
    std::shared_ptr<IHardwareComputation> hw = CreateHardwareComputation();

    // Burn some processor time so that at least a few clock ticks are charged to the process.
    const std::clock_t start = std::clock();
    // Volatile makes the compiler keep the store in every pass, so the loop does real work.
    volatile uint64_t sink = 0;
    // std::clock counts processor time, not elapsed time, so the loop runs until a fifth of a
    // second has really been used, even on a busy machine.
    while (std::clock() - start < CLOCKS_PER_SEC / 5)
        sink = sink + 1;
    hw->Calculate();
    EXPECT_GT(hw->CurrentCpu(), 0.0);
    // A process can use several processors at once, so the limit is 100 % for each one online: 401
    // with four of them, including 1 for rounding.
    EXPECT_LE(hw->CurrentCpu(), 100.0 * ::sysconf(_SC_NPROCESSORS_ONLN) + 1.0);
    EXPECT_NE(hw->GetCpuLogRecord(), L"STATISTICS: CPU: NOT READY");

    // The equals sign after rss gives an empty heading, so the output starts with the number that
    // fscanf reads, in kB.
    const std::string command = "ps -o rss= -p " + std::to_string(::getpid());
    FILE* ps = ::popen(command.c_str(), "r");
    ASSERT_NE(ps, nullptr);
    long rss = -1;
    ASSERT_EQ(std::fscanf(ps, "%ld", &rss), 1);
    ::pclose(ps);
    const long total = static_cast<long>(hw->CurrentTotalMemory());
    EXPECT_GT(total, 0);
    // Memory moves a little between the two readings.
    EXPECT_NEAR(static_cast<double>(total), static_cast<double>(rss), 8192.0 + rss * 0.1);
    EXPECT_EQ(hw->CurrentPrivateMemory() + hw->CurrentSharedMemory(), hw->CurrentTotalMemory());

    // Both listings count the descriptor they list with.
    hw->ReadHandles();
    size_t seen = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++seen;
    const std::wstring record = hw->GetHandlesLogRecord();
    const std::wstring head = L"STATISTICS: PID " + std::to_wstring(::getpid()) + L" Handles: ";
    // Must stop the test on a mismatch, because the substr and stol below throw if the record is
    // too short or has no number there.
    ASSERT_EQ(record.substr(0, head.size()), head);
    const long handles = std::stol(record.substr(head.size()));
    EXPECT_NEAR(static_cast<double>(handles), static_cast<double>(seen), 2.0);
}

}  // namespace

}  // namespace stats_hardware_test
