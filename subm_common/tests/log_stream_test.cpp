/*
 * Checks which log records a stream object writes and their exact text, by capturing them in a
 * recording log. A holder supplies the stream name and on/off state, a stream object collects
 * result and text, and the record is written when that object is destroyed, which is why the tests
 * put it in inner scopes and look at the log afterwards. Records start with fixed columns for
 * result and elapsed time, followed by the stream and method names. The tests share the process
 * log, so they clear it after creating holders, which announce themselves there.
 */
#include <gtest/gtest.h>

#include "RecordingDebugLog.h"
#include "errors/LogStream.h"

namespace log_stream_test {

namespace {

using karbis_test::RecordingDebugLog;

const std::wstring NL = RecordingDebugLog::ProcessNewLine();

// Starts each test with an empty process log at level 2 and puts the level back afterwards, since
// the log object is shared between tests.
class LogStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = karbis_test::ProcessLog();
        log->Clear();
        log->SetLogLevel(2);
    }
    void TearDown() override { log->SetLogLevel(2); }
    std::shared_ptr<RecordingDebugLog> log;
};

// The record text after the 17 columns of result and time.
std::wstring Body(const std::wstring& rec) {
    // The columns are 7 for the result, as in "Error: ", and 10 for the time, as in "0.125   : ".
    // A shorter record comes back whole, because substr would throw for a start beyond its end.
    return rec.size() < 17 ? rec : rec.substr(17);
}

TEST_F(LogStreamTest, HolderReadsItsStreamStateAndAnnouncesIt) {
    struct Case {
        const wchar_t* name;
        bool defaultOn;
        int32_t state;
        bool on;
    };
    const Case cases[] = {
        {L"OnNotSet", true, 0, true},   {L"OnOff", true, 1, false},    {L"OnOn", true, 2, true},
        {L"OffNotSet", false, 0, false}, {L"OffOff", false, 1, false}, {L"OffOn", false, 2, true},
    };
    for (const Case& c : cases) {
        log->Clear();
        // State 0 stands for a stream with no setting, so nothing is stored and the holder has to
        // fall back on its default. States 1 and 2 override that default in both directions.
        if (c.state != 0)
            log->SetStreamState(c.name, c.state);
        Dbg::LogHolder holder(c.name, c.defaultOn, 2);
        EXPECT_EQ(holder.IsLogOn(), c.on) << c.name;
        EXPECT_EQ(log->Texts(), std::vector<std::wstring>{std::wstring(c.name) +
                                                          (c.on ? L": LogStreamState ON" : L": LogStreamState OFF")})
            << c.name;
    }
}

TEST_F(LogStreamTest, WhichRecordsAreWritten) {
    Dbg::LogHolder off(L"Quiet", false, 2);
    Dbg::LogHolder on(L"Loud", true, 2);
    log->Clear();
    { Dbg::LogStream(__func__, off).Ok(); }
    EXPECT_EQ(log->Count(), 0u);  // Ok on an off stream
    { Dbg::LogStream(__func__, on, 3).Ok(); }
    EXPECT_EQ(log->Count(), 0u);  // Ok above the log's level
    { Dbg::LogStream(__func__, off).Fail(L"bad input"); }
    { Dbg::LogStream ls(__func__, off); ls.S() << L"started"; }
    { Dbg::LogStream(__func__, on).Ok().Log(L"done"); }
    { Dbg::LogStream(__func__, on).Ok().Silent(); }
    { Dbg::LogStream(__func__, on).Fail().SilentIfOk(true); }
    // Of the seven streams above, four leave a record: the failure on the off stream, the one with
    // no result, the Ok with text, and the failure with SilentIfOk, which has no effect on errors.
    // __func__ inside a gtest body is "TestBody", hence the method name.
    const auto texts = log->Texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0].substr(0, 7), L"Error: ");
    EXPECT_EQ(Body(texts[0]), L"Quiet::TestBody: bad input");
    // Without a result the record is written even on an off stream, so a path that forgot to set
    // one stays visible.
    EXPECT_EQ(texts[1].substr(0, 7), L"???? : ");
    EXPECT_EQ(Body(texts[1]), L"Quiet::TestBody:started Result=Undefined");
    EXPECT_EQ(texts[2].substr(0, 7), L"Ok   : ");
    EXPECT_EQ(Body(texts[2]), L"Loud::TestBody: done");
    EXPECT_EQ(Body(texts[3]), L"Loud::TestBody:");
}

TEST_F(LogStreamTest, ResultAndElapsedTimeColumns) {
    struct Case {
        int32_t result;
        uint64_t ticks;
        const wchar_t* head;
    };
    // Ticks are nanoseconds shown as seconds with three decimals: 12345678901 rounds to 12.346.
    // 400000 is below half a millisecond and becomes a bare 0, while 2000 seconds is capped at
    // 999.000 to keep the column width.
    const Case cases[] = {
        {Dbg::LogStream::resultOk, 125000000, L"Ok   : 0.125   : "},
        {Dbg::LogStream::resultOk, 400000, L"Ok   : 0       : "},
        {Dbg::LogStream::resultError, 1500000000, L"Error: 1.500   : "},
        {Dbg::LogStream::resultUndefined, 2000000000000, L"???? : 999.000 : "},
        {Dbg::LogStream::resultOk, 1000000, L"Ok   : 0.001   : "},
        {Dbg::LogStream::resultOk, 999000000000, L"Ok   : 999.000 : "},
        {Dbg::LogStream::resultOk, 12345678901, L"Ok   : 12.346  : "},
    };
    for (const Case& c : cases) {
        // The text begins with the 17 blank columns that the call fills in place; everything after
        // them must stay untouched.
        std::wstring text = L"     :         : PlayerCtrl::_OnReinitThr:";
        Dbg::LogStream::PutResultAndTime(text, c.result, c.ticks);
        EXPECT_EQ(text, std::wstring(c.head) + L"PlayerCtrl::_OnReinitThr:") << c.ticks;
    }
}

TEST_F(LogStreamTest, ErrorsWrittenIntoTheRecord) {
    Dbg::LogHolder holder(L"Filer", true, 2);
    log->Clear();
    // Single errors are introduced by the process newline less its last two characters, while
    // nested ones use it in full.
    const std::wstring prefix = NL.substr(0, NL.size() - 2);
    ErrInfo okWithPlace("Probe", "/src/p.cpp", 9);
    // Has neither method nor text, so logging it adds nothing to the expected record.
    ErrInfo anonymous;
    ErrInfo cause("Open", "/src/f.cpp", 4);
    cause.StrError("missing");
    ErrInfo nested("Load", "/src/l.cpp", 8);
    nested.StrError("cannot load");
    // Makes the cause a nested level: the record shows the outer error as 0> and the cause as 1>.
    nested += cause;
    {
        Dbg::LogStream ls(__func__, holder);
        ls.Log(okWithPlace).Log(anonymous).Set(okWithPlace);
        EXPECT_TRUE(ls.IsOk());
        ls.FailIfErr(nested);
        EXPECT_FALSE(ls.IsOk());
    }
    // Writing an error into a record silences the original, otherwise the same failure would be
    // reported again on its own.
    EXPECT_TRUE(okWithPlace.IsSilent());
    EXPECT_TRUE(anonymous.IsSilent());
    EXPECT_TRUE(nested.IsSilent());
    const auto texts = log->Texts();
    ASSERT_EQ(texts.size(), 1u);  // the errors are reported by the record alone
    EXPECT_EQ(Body(texts[0]), L"Filer::TestBody:" + prefix + L"<>Ok: Method=Probe File=p.cpp:9 " + prefix +
                                  L"<>Ok: Method=Probe File=p.cpp:9 " + prefix +
                                  L"->0>Error: cannot load Method=Load File=l.cpp:8 " + NL +
                                  L"1>Error: missing Method=Open File=f.cpp:4 " + prefix + L"--");
}

TEST_F(LogStreamTest, ShortNewLineIsUsedWhole) {
    struct Case {
        std::wstring nl;
        std::wstring prefix;
    };
    // Two characters are cut only from a newline long enough to spare them: six become four, while
    // those of two and four are used whole.
    const Case cases[] = {{L"\r\n", L"\r\n"}, {L"\r\n  ", L"\r\n  "}, {L"\r\n    ", L"\r\n  "}};
    for (const Case& c : cases) {
        auto own = std::make_shared<RecordingDebugLog>(c.nl);
        ErrInfo e;
        e.StrError("x");
        {
            Dbg::LogStream ls(L"S", "M", own, true);
            ls.Log(e).Ok();
            ls.SNl() << L"a";
            ls.Endl().LogNl(L"b");
            // Two newline calls with empty text follow, yet the expected record has just one
            // newline after b.
            ls.LogNl(L"");
            ls.FailNl(L"");
            EXPECT_EQ(ls.GetNl(), c.nl);
        }
        ASSERT_EQ(own->Count(), 1u);
        EXPECT_EQ(Body(own->Texts()[0]), L"S::M:" + c.prefix + L"<>Error: x " + c.nl + L"a" + c.nl + c.nl + L"b" + c.nl);
    }
}

TEST_F(LogStreamTest, MoveToErrInfoHandsOverTheRecord) {
    Dbg::LogHolder holder(L"Keeper", true, 2);
    log->Clear();
    {
        // Declared outside the stream's scope so that it outlives the stream. The count is 0 after
        // the stream has gone and 1 after this object has, which shows who reported the record.
        ErrInfo err;
        {
            Dbg::LogStream ls(__func__, holder);
            ls.Fail(L"no space");
            err = ls.MoveToErrInfo("Store", "/src/k.cpp", 12);
        }
        EXPECT_EQ(log->Count(), 0u);  // the record itself wrote nothing
        EXPECT_EQ(err.GetErrorType(), 3u);
        EXPECT_EQ(err.GetErrorStr().substr(0, 7), L"Error: ");
        EXPECT_EQ(Body(err.GetErrorStr()), L"Keeper::TestBody: no space");
    }
    ASSERT_EQ(log->Count(), 1u);  // reported once, by the ErrInfo
    EXPECT_EQ(Body(log->Texts()[0]), L"Keeper::TestBody: no space Method=Store File=k.cpp:12 ");

    log->Clear();
    {
        // An Ok result with text would have been written, so the ErrInfo made from it must not be
        // silent and reports it when destroyed.
        Dbg::LogStream ls(__func__, holder);
        ls.Ok().Log(L"kept");
        ErrInfo ok = ls.MoveToErrInfo("Store", "/src/k.cpp", 13);
        EXPECT_TRUE(ok.IsOk());
        EXPECT_FALSE(ok.IsSilentIfOk());  // an Ok record that would have been written still is
    }
    ASSERT_EQ(log->Count(), 1u);
    EXPECT_EQ(log->Texts()[0].substr(0, 2), L"Ok");
    EXPECT_EQ(Body(log->Texts()[0]), L"Keeper::TestBody: kept Method=Store File=k.cpp:13 ");
}

TEST_F(LogStreamTest, SeparateRecordsOfHolderAndStream) {
    Dbg::LogHolder holder(L"Api", false, 2);
    log->Clear();
    // The narrow method name holds two bytes outside ASCII, and each one turns into its own
    // question mark.
    holder.LogRecord("Get\xC3\xA9", L"one");
    holder.LogRecord(L"two");
    std::wostringstream s;
    s << L"three";
    // A null method name is accepted and leaves an empty name between the colons, giving "Api:::".
    holder.LogRecord(nullptr, s);
    {
        Dbg::LogStream ls("Put", holder);
        // Text collected in the stream stays out of its separate records. The final Ok on this off
        // stream writes nothing, so five records remain.
        ls.S() << L"ignored in separate records";
        ls.LogRecord(L"four");
        ls.LogRecord(s);
        ls.Ok();
    }
    EXPECT_EQ(log->Texts(), (std::vector<std::wstring>{L"Api::Get??: one", L"Api: two", L"Api::: three",
                                                       L"Api::Put: four", L"Api::Put: three"}));
}

}  // namespace

}  // namespace log_stream_test
