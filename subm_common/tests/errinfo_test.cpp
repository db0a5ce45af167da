/*
 * Checks an error object whose copies share one set of data and which writes a record to the debug
 * log when its last holder goes without the error having been silenced. Because destructors do the
 * reporting, many tests build their objects in an inner block and read the log after it closes.
 * The fixture empties the process-wide recording log first, so counts start from zero. The
 * remaining tests compare exact texts, including spaces and line separators, and follow how
 * attaching one error to another changes its kind, numbering and ownership.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "AllocationCounter.h"
#include "RecordingDebugLog.h"
#include "errors/ErrInfo.h"
#include "text/text_conv.h"

namespace errinfo_test {

namespace {

using karbis_test::RecordingDebugLog;

// Taken from the log helper because nested entries and added lines are joined with the debug log's
// own separator. It is computed during static initialisation, before main runs.
const std::wstring NL = RecordingDebugLog::ProcessNewLine();

// "code: message" as the C library gives it, built without the code under test.
std::wstring SysText(int code) {
    // The system's wording can differ between machines, so expectations compute it instead of
    // spelling it out.
    return std::to_wstring(code) + L": " + text::UTF8_UTF16(std::strerror(code));
}

// The full path is deliberate: expected texts show just "fsapi.cpp:120", so the folder part has to
// be cut off.
ErrInfo OpenAt120() {
    return ErrInfo("Open", "/home/build/src/fsapi.cpp", 120);
}

class ErrInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log belongs to the process and outlives a single test, so records left by an earlier
        // one must be cleared before anything is counted.
        log = karbis_test::ProcessLog();
        log->Clear();
    }
    std::shared_ptr<RecordingDebugLog> log;
};

// Returns a named local, so the value leaves by move or elision; the allocation test uses it to
// cover that path.
ErrInfo MakeOk() {
    ErrInfo ei(ERR_LOCATION);
    return ei;
}

TEST_F(ErrInfoTest, OkObjectAllocatesNothingAndLogsNothing) {
    // Counting starts before the first object exists, and both checks come after the block, so the
    // destructors are covered too.
    karbis_test::AllocationCounter count;
    {
        ErrInfo a(ERR_LOCATION);
        ErrInfo copy(a);
        ErrInfo moved(std::move(copy));
        ErrInfo returned = MakeOk();
        returned = moved;
        moved = std::move(a);
        // Building a result holder from an OK object must also do without the heap; its Result
        // then starts as 0.
        ResultOrErr<int> withResult(returned);
        EXPECT_TRUE(returned.IsOk() && withResult && moved);
        EXPECT_EQ(withResult.Result, 0);
    }
    EXPECT_EQ(count.Allocations(), 0u);
    EXPECT_EQ(log->Count(), 0u);
}

TEST_F(ErrInfoTest, ErrorDataIsOneAllocationSharedByCopies) {
    karbis_test::AllocationCounter count;
    ErrInfo a;
    a.StrError(L"ab");  // fits the string's own buffer: the data is the only allocation
    ErrInfo b(a);
    ErrInfo c = b;
    EXPECT_EQ(count.Allocations(), 1u);
    b.Fail();  // changes act on the shared data
    c.Silent();
    // Compares addresses, not text: a copy that had detached its own data would hold equal text
    // and still fail here.
    EXPECT_EQ(&a.GetErrorStr(), &c.GetErrorStr());
}

// Source of the error for the hand-over tests; its location must still be in the record after the
// object has passed through other functions.
ErrInfo Leaf() {
    ErrInfo ei("Leaf", "/src/leaf.cpp", 10);
    ei.StrError("disk gone");
    return ei;
}

// Sends the error through a copy, a move, a vector element and an assignment. The holders left
// behind are destroyed on return, and none of them may log, since the returned object still holds
// the data.
ErrInfo Middle() {
    ErrInfo first = Leaf();
    ErrInfo copy(first);
    ErrInfo moved(std::move(copy));
    std::vector<ErrInfo> kept;
    kept.push_back(moved);
    ErrInfo assigned;
    assigned = kept.front();
    return assigned;
}

// Relies on the implicit conversion from a plain error to a result holder, so the data changes
// wrapper type on its way up.
ResultOrErr<int> Top() {
    return Middle();
}

TEST_F(ErrInfoTest, UnhandledErrorIsLoggedOnceByItsLastHolder) {
    {
        ResultOrErr<int> r = Top();
        EXPECT_FALSE(r.IsOk());
        EXPECT_EQ(log->Count(), 0u);  // still held
    }
    ASSERT_EQ(log->Count(), 1u);
    // The location is that of Leaf, where the error was made, not of the functions that passed it
    // on. The trailing space belongs to the format.
    EXPECT_EQ(log->Texts()[0], L"Error: disk gone Method=Leaf File=leaf.cpp:10 ");
}

TEST_F(ErrInfoTest, SilentAndAssignmentDropWithoutLogging) {
    {
        ErrInfo e;
        e.StrError("ignored").Silent();
        const ErrInfo c = Leaf();
        c.Silent();  // const objects can be silenced too
    }
    EXPECT_EQ(log->Count(), 0u);
    {
        ErrInfo target;
        target.StrError("old");
        ErrInfo other;
        other.StrError("new");
        // Both objects now share "new", so the end of the block gives one record and not two.
        target = other;  // "old" is dropped without a record
    }
    EXPECT_EQ(log->Texts(), std::vector<std::wstring>{L"Error: new "});
}

TEST_F(ErrInfoTest, SilentIfOkFalseLogsOkObjects) {
    {
        ErrInfo ok = OpenAt120();
        ok.SilentIfOk(false);
        ErrInfo logOnly = OpenAt120();
        logOnly.AddLog(L"loaded");  // kind 7 stays quiet by default
        ErrInfo logged = OpenAt120();
        logged.AddLog(L"loaded").SilentIfOk(false);
    }
    // Locals are destroyed in reverse order, so the record of "logged" comes before that of "ok",
    // which was declared first. "logOnly" lies between them and adds nothing.
    EXPECT_EQ(log->Texts(), (std::vector<std::wstring>{L"Ok: loaded Method=Open File=fsapi.cpp:120 ",
                                                       L"Ok: Method=Open File=fsapi.cpp:120 "}));
}

TEST_F(ErrInfoTest, TextForms) {
    // One row of the table: make changes an object that already has the OpenAt120 location, and
    // shortForm selects the text without that location.
    struct Case {
        const char* name;
        std::function<void(ErrInfo&)> make;
        bool shortForm;
        std::wstring expected;
    };
    // Starts and ends with a space, so it can be appended directly to the message; both spaces are
    // part of the expected text.
    const std::wstring loc = L" Method=Open File=fsapi.cpp:120 ";
    // The rows pin two rules. The "Error: " or "Ok: " prefix is left out when the text already
    // begins with that word: "Error in header" stays as it is, while "Err" becomes "Error: Err".
    // Codes appear in decimal and then in upper-case hex without padding, so 13 gives 13/Dh and
    // 255 gives 255/FFh. Of the coded kinds, the API one alone adds the system's message.
    const Case cases[] = {
        {"no error", [](ErrInfo&) {}, false, L"Ok:" + loc},
        {"no error short", [](ErrInfo&) {}, true, L"Ok:"},
        {"text", [](ErrInfo& e) { e.StrError("cannot open"); }, false, L"Error: cannot open" + loc},
        {"text starting Error", [](ErrInfo& e) { e.StrError(L"Error in header"); }, false, L"Error in header" + loc},
        {"exactly Error", [](ErrInfo& e) { e.StrError("Error"); }, true, L"Error"},
        {"Err", [](ErrInfo& e) { e.StrError("Err"); }, true, L"Error: Err"},
        {"empty text", [](ErrInfo& e) { e.StrError(""); }, true, L"Error:"},
        {"api", [](ErrInfo& e) { e.ApiError(13, "open failed"); }, false,
         L"ErrType: 1 ErrCode: 13/Dh (" + SysText(13) + L") Error: open failed" + loc},
        {"generic 255", [](ErrInfo& e) { e.GenericError(255, std::wstring()); }, true,
         L"ErrType: 6 ErrCode: 255/FFh Error:"},
        {"generic max", [](ErrInfo& e) { e.GenericError(4294967295u, L"x"); }, true,
         L"ErrType: 6 ErrCode: 4294967295/FFFFFFFFh Error: x"},
        {"hres", [](ErrInfo& e) { e.HResError(0x80004005u, std::string("failed")); }, true,
         L"ErrType: 2 ErrCode: 2147500037/80004005h Error: failed"},
        {"code text starting Error", [](ErrInfo& e) { e.GenericError(7, "Error 7"); }, true,
         L"ErrType: 6 ErrCode: 7/7h Error 7"},
        {"log starting Ok", [](ErrInfo& e) { e.AddLog(L"Ok, 3 files"); }, true, L"Ok, 3 files"},
        {"log", [](ErrInfo& e) { e.AddLog(L"loaded"); }, false, L"Ok: loaded" + loc},
        {"log O", [](ErrInfo& e) { e.AddLog(L"O"); }, true, L"Ok: O"},
        {"utf-8 text", [](ErrInfo& e) { e.StrError("\xD0\xB4\xD0\xB0"); }, true, L"Error: \u0434\u0430"},
    };
    for (const Case& c : cases) {
        ErrInfo e = OpenAt120();
        c.make(e);
        EXPECT_EQ(e.FormatErrorText(c.shortForm), c.expected) << c.name;
        // Without this the error rows would write records to the log as the loop variable is
        // destroyed.
        e.Silent();
    }

    ErrInfo anonymous;
    // With no location the long form still ends in a space, unlike the short form "Ok:" in the
    // table.
    EXPECT_EQ(anonymous.GetErrorText(), L"Ok: ");
    ErrInfo backslashes("Open", "C:\\src\\fsapi.cpp", 120);
    EXPECT_EQ(backslashes.GetErrorText(), L"Ok:" + loc);
    // A null method leaves out its part but keeps the space before it, hence two spaces ahead of
    // "File=".
    ErrInfo fileOnly(nullptr, "/src/fsapi.cpp", 120);
    EXPECT_EQ(fileOnly.GetErrorText(), L"Ok:  File=fsapi.cpp:120 ");
    ErrInfo methodOnly("Open");
    EXPECT_EQ(methodOnly.GetErrorText(), L"Ok: Method=Open");
}

TEST_F(ErrInfoTest, NestedErrorsAreIndentedAndNumbered) {
    ErrInfo deepest("Read", "/src/io.cpp", 3);
    deepest.GenericError(5, "short read");
    ErrInfo inner("OpenFile", "/src/fs.cpp", 7);
    inner.ApiError(2, "open");
    // The deepest error is attached first, so that inner already carries it when inner itself is
    // attached to outer.
    inner += deepest;
    ErrInfo outer("Load", "/src/loader.cpp", 30);
    outer.StrError("cannot load");
    outer += inner;

    // The outermost error is number 0 and the numbers rise inwards; a line feed text from the log
    // separates the entries.
    EXPECT_EQ(outer.GetErrorText(), L"0>Error: cannot load Method=Load File=loader.cpp:30 " + NL +
                                        L"1>ErrType: 1 ErrCode: 2/2h (" + SysText(2) +
                                        L") Error: open Method=OpenFile File=fs.cpp:7 " + NL +
                                        L"2>ErrType: 6 ErrCode: 5/5h Error: short read Method=Read File=io.cpp:3 ");
    EXPECT_EQ(outer.GetErrorTextShort(), L"0>Error: cannot load" + NL + L"1>ErrType: 1 ErrCode: 2/2h (" +
                                             SysText(2) + L") Error: open" + NL +
                                             L"2>ErrType: 6 ErrCode: 5/5h Error: short read");
    EXPECT_TRUE(outer.IsMultiline());

    // The old entry must disappear: the call replaces the list's contents and does not append to
    // them.
    std::vector<std::wstring> list{L"stale"};
    EXPECT_EQ(inner.GetErrorsStrList(list), 2u);
    EXPECT_EQ(list, (std::vector<std::wstring>{L"open", L"short read"}));
    outer += ErrInfo("Probe");  // an OK entry without data gives an empty string
    // Three entries are outer itself and its two direct attachments. "short read" hangs below
    // inner and is not listed, so the list goes one level deep.
    EXPECT_EQ(outer.GetErrorsStrList(list), 3u);
    EXPECT_EQ(list, (std::vector<std::wstring>{L"cannot load", L"open", L""}));
    ErrInfo ok;
    EXPECT_EQ(ok.GetErrorsStrList(list), 0u);
    EXPECT_TRUE(list.empty());

    outer.Silent();
    EXPECT_EQ(log->Count(), 0u);  // attached entries never log by themselves
}

TEST_F(ErrInfoTest, AttachingFollowsTheKindOfTheAttached) {
    ErrInfo target;
    target += ErrInfo();  // OK, anonymous: nothing changes
    EXPECT_TRUE(target.IsOkAndEmpty());

    target += ErrInfo("Probe", "/src/p.cpp", 5);  // OK with a location: an entry, still OK
    EXPECT_TRUE(target.IsOk());
    EXPECT_EQ(target.GetErrorText(), L"0>Ok: " + NL + L"1>Ok: Method=Probe File=p.cpp:5 ");

    {
        ErrInfo cause;
        cause.ApiError(13, "denied");
        target += cause;  // the cause is silenced: only the target reports it
    }
    EXPECT_FALSE(target.IsOk());
    // A target that was OK becomes a general failure of kind 3; it does not take over kind 1 from
    // the API error attached to it.
    EXPECT_EQ(target.GetErrorType(), 3u);
    EXPECT_EQ(log->Count(), 0u);

    ErrInfo api;
    api.ApiError(2, "gone");
    ErrInfo logOnly;
    logOnly.AddLog(L"note");
    api += logOnly;
    EXPECT_EQ(api.GetErrorType(), 1u);  // an error keeps its own kind
    ErrInfo ok;
    ok += logOnly;
    EXPECT_TRUE(ok.IsOk());  // attaching log lines does not make an error

    target.Silent();
    api.Silent();
}

TEST_F(ErrInfoTest, AttachingToItselfStaysFinite) {
    {
        ErrInfo a;
        a.StrError("a");
        // Attaching shared data to itself would form an ownership loop, so a flat copy of the text
        // is attached and the output stops after two lines.
        a += a;
        EXPECT_EQ(a.GetErrorTextShort(), L"0>Error: a" + NL + L"1>Error: a");

        ErrInfo b;
        b.StrError("b");
        ErrInfo c;
        c.StrError("c");
        b += c;
        c += b;  // c's data is inside b: attached flat
        // There is no third line: b comes in without its own attachment, which is c's data and
        // would close the loop.
        EXPECT_EQ(c.GetErrorTextShort(), L"0>Error: c" + NL + L"1>Error: b");
        c.Silent();
    }
    // Data that owned itself would never be freed: the leak checker of the sanitizer build
    // reports it at exit.
}

TEST_F(ErrInfoTest, MakingAndClearingErrors) {
    ErrInfo e = OpenAt120();
    e.AddLog(L"step 1");
    EXPECT_TRUE(e.IsOk());
    EXPECT_EQ(e.GetErrorType(), 7u);
    // Appends to the log text on a new line and turns kind 7 into kind 3, so the steps before the
    // failure stay readable.
    e.AddError(L"step 2 failed");
    EXPECT_FALSE(e.IsOk());
    EXPECT_EQ(e.GetErrorType(), 3u);
    EXPECT_EQ(e.GetErrorStr(), L"step 1" + NL + L"step 2 failed");
    EXPECT_TRUE(e.IsMultiline());

    e.ApiError(5, L"io");  // replaces code and text
    // On an object that already has an error, Fail changes nothing: kind 1, code 5 and the text
    // survive, as the next checks show.
    e.Fail();
    EXPECT_EQ(e.GetErrorType(), 1u);
    EXPECT_EQ(e.GetErrorCode(), 5u);
    EXPECT_EQ(e.GetErrorStr(), L"io");
    EXPECT_FALSE(e.IsMultiline());

    ErrInfo failed;
    // On an object without an error, the same call makes a failure of kind 3 with empty text.
    failed.Fail();
    EXPECT_EQ(failed.GetErrorType(), 3u);
    EXPECT_EQ(failed.GetErrorText(), L"Error: ");
    failed.StrError("x").Silent();

    // Set before the object is built, so the test also needs the constructor to leave errno alone.
    errno = EACCES;
    ErrInfo last;
    last.ApiLastError(std::string("open"));
    EXPECT_EQ(last.GetErrorCode(), static_cast<uint32_t>(EACCES));
    EXPECT_EQ(last.GetErrorType(), 1u);
    last.Silent();

    ErrInfo nullText;
    // The cast selects the narrow-character overload; a null pointer there counts as empty text.
    nullText.StrError(static_cast<const char*>(nullptr));
    EXPECT_EQ(nullText.GetErrorStr(), L"");
    nullText.Silent();

    e.ClearError();
    EXPECT_TRUE(e.IsOk());
    EXPECT_FALSE(e.IsOkAndEmpty());  // the location stays
    // The same address as the shared empty string shows that no separate text is kept after
    // clearing.
    EXPECT_EQ(&e.GetErrorStr(), &ErrInfo::_EmptyString);
    EXPECT_EQ(e.GetErrorType(), 0u);
    EXPECT_EQ(log->Count(), 0u);
}

TEST_F(ErrInfoTest, ExceptionCarriesUtf8Text) {
    // The byte FF is not valid UTF-8, so this shows that narrow text passes through unchanged,
    // whereas the wide text below is converted.
    EXPECT_STREQ(ErrException(std::string("plain \xFF bytes")).what(), "plain \xFF bytes");
    EXPECT_STREQ(ErrException(std::wstring(L"\u0434\u0430")).what(), "\xD0\xB4\xD0\xB0");
    ErrInfo e = OpenAt120();
    e.StrError("bad");
    // The exception takes the formatted text, location included, but does not silence the error,
    // so e must still be silenced by hand.
    ErrException ex(e);
    EXPECT_STREQ(ex.what(), "Error: bad Method=Open File=fsapi.cpp:120 ");
    EXPECT_FALSE(e.IsSilent());  // the error is still the holder's to report
    e.Silent();
}

TEST_F(ErrInfoTest, ResultOrErrTakesOverTheError) {
    {
        ErrInfo e;
        e.StrError("no result");
        ResultOrErr<std::vector<char>> r(e);
        // Silencing the source moves the duty to report to r; otherwise the same failure could be
        // recorded twice.
        EXPECT_TRUE(e.IsSilent());
        EXPECT_FALSE(r.IsOk());
        EXPECT_TRUE(r.Result.empty());
        // Moves between holders of different result types: the error goes along, while the new
        // Result starts as false.
        ResultOrErr<bool> moved(std::move(r));
        EXPECT_FALSE(moved.Result);
    }
    EXPECT_EQ(log->Texts(), std::vector<std::wstring>{L"Error: no result "});
}

}  // namespace

}  // namespace errinfo_test
