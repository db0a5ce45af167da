/*
 * Checks the error-code text functions in their string, wide and caller-buffer forms, and the
 * functions that give host and user names. Expected texts are built at run time from strerror and
 * the hostname command, so they follow the platform's own wording. The buffer tests pin down how a
 * text too long for its space is cut.
 */
#include "os/sys_error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "text/text_conv.h"

namespace {

std::string CMessage(int code) {
    return std::strerror(code);
}

// Returns the command's standard output without trailing line ends, which a host name comparison
// would trip over; if popen fails the result is empty.
std::string RunCommand(const char* cmd) {
    std::string out;
    if (FILE* p = popen(cmd, "r")) {
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof(buf), p)) {
            out.append(buf, n);
        }
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

}  // namespace

TEST(SysErrorText, AllFormsGiveCodeColonMessage) {
    const std::string expected = "2: " + CMessage(ENOENT);
    EXPECT_EQ(os::SystemErrCodeText(ENOENT), expected);
    EXPECT_EQ(os::SystemErrCodeTextW(ENOENT), text::UTF8_UTF16(expected));
    std::string s = "old";
    EXPECT_EQ(os::SystemErrCodeText(ENOENT, s), expected);
    std::wstring w = L"old";
    EXPECT_EQ(os::SystemErrCodeText(ENOENT, w), text::UTF8_UTF16(expected));
    char buf[512];
    EXPECT_EQ(std::string(os::SystemErrCodeText(ENOENT, buf, sizeof(buf))), expected);

    EXPECT_EQ(os::SystemErrCodeText(-5), "-5: " + CMessage(-5));
    EXPECT_EQ(os::SystemErrCodeText(99999), "99999: " + CMessage(99999));
}

TEST(SysErrorText, ByteBufferIsCutToFit) {
    const std::string msg = CMessage(ENOENT);
    // A message of 11 characters or fewer would fit whole in the 12-byte case, which would then
    // show no cutting.
    ASSERT_GT(msg.size(), 11u);
    // The size includes the terminator: 13 bytes hold 12 characters, so "2: " leaves 9 for the
    // message. The INT_MIN prefix has 13 characters and needs 14 bytes.
    struct Case {
        int code;
        size_t size;
        std::string expected;
    } cases[] = {
        {ENOENT, 12, msg.substr(0, 11)},  // too small for a prefix: message alone
        {ENOENT, 13, "2: " + msg.substr(0, 9)},
        {ENOENT, 1, ""},
        {-5, 13, "-5: " + CMessage(-5).substr(0, 8)},
        // The longest code and ": " leave no room in 13 bytes: message alone, nothing written past.
        {INT_MIN, 13, CMessage(INT_MIN).substr(0, 12)},
        {INT_MIN, 14, "-2147483648: "},
    };
    for (const Case& c : cases) {
        char buf[64];
        // The array is larger than the size passed in, so a write past that size lands in these
        // marks and the loop below sees it.
        std::memset(buf, '#', sizeof(buf));
        EXPECT_EQ(std::string(os::SystemErrCodeText(c.code, buf, c.size)), c.expected)
            << c.code << " size " << c.size;
        for (size_t i = c.size; i < sizeof(buf); ++i) {
            ASSERT_EQ(buf[i], '#') << "written past the buffer at " << i;
        }
    }
}

TEST(SysErrorText, WideBufferIsCutToSizeLessOne) {
    const std::wstring whole = os::SystemErrCodeTextW(ENOENT);
    wchar_t buf[16];
    EXPECT_EQ(std::wstring(os::SystemErrCodeText(ENOENT, buf, 1)), L"");
    EXPECT_EQ(std::wstring(os::SystemErrCodeText(ENOENT, buf, 6)), whole.substr(0, 5));
    EXPECT_EQ(std::wstring(os::SystemErrCodeText(ENOENT, buf, 16)), whole.substr(0, 15));
}

TEST(MachineNames, HostNameMatchesTheHostnameTool) {
    const std::string host =
        RunCommand("hostname 2>/dev/null || python3 -c 'import socket; print(socket.gethostname())'");
    EXPECT_EQ(os::GetMyComputerName(), text::UTF8_UTF16(host));
}

TEST(MachineNames, UserAtComputerJoinsLoginAndHost) {
    EXPECT_EQ(os::GetMyUserAtComputerName(), os::GetMyUserName() + L"@" + os::GetMyComputerName());
}
