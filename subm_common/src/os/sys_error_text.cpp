#include "os/sys_error_text.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "text/int_conv.h"
#include "text/text_conv.h"

namespace os {
namespace {

constexpr size_t kWorkSize = 512;
constexpr size_t kHostNameSize = 64;
constexpr size_t kLoginNameSize = 256;

std::wstring HostName() {
    char buf[kHostNameSize];
    if (gethostname(buf, sizeof(buf)) != 0) {
        return {};
    }
    // gethostname does not promise a NUL when the name fills the buffer.
    return text::UTF8_UTF16(std::string_view(buf, strnlen(buf, sizeof(buf))));
}

std::wstring LoginName() {
    char buf[kLoginNameSize];
    // Fails without a controlling terminal (a daemon, a container): the name is then empty.
    if (getlogin_r(buf, sizeof(buf)) != 0) {
        return {};
    }
    return text::UTF8_UTF16(std::string_view(buf, strnlen(buf, sizeof(buf))));
}

}  // namespace

char* SystemErrCodeText(int code, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return buf;
    }
    char* area = buf;
    size_t area_size = size;
    if (size > 12) {
        char num[12];
        cmn::int2ch(static_cast<int32_t>(code), num);
        const size_t len = std::strlen(num);
        // The longest code with ": " takes 13 bytes; keep at least the message's NUL in the buffer.
        if (size > len + 2) {
            std::memcpy(buf, num, len);
            buf[len] = ':';
            buf[len + 1] = ' ';
            area = buf + len + 2;
            area_size = size - len - 2;
        }
    }
    area[0] = '\0';
    // GNU form: either fills the area or returns a fixed text of its own.
    const char* msg = strerror_r(code, area, area_size);
    if (area[0] == '\0' && msg != nullptr && msg != area) {
        const size_t n = std::min(std::strlen(msg), area_size - 1);
        std::memcpy(area, msg, n);
        area[n] = '\0';
    }
    return buf;
}

wchar_t* SystemErrCodeText(int code, wchar_t* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return buf;
    }
    char work[kWorkSize];
    SystemErrCodeText(code, work, sizeof(work));
    const std::wstring w = text::UTF8_UTF16(work);
    const size_t n = std::min(w.size(), size - 1);
    std::wmemcpy(buf, w.data(), n);
    buf[n] = L'\0';
    return buf;
}

std::string& SystemErrCodeText(int code, std::string& out) {
    char work[kWorkSize];
    out = SystemErrCodeText(code, work, sizeof(work));
    return out;
}

std::string SystemErrCodeText(int code) {
    std::string out;
    SystemErrCodeText(code, out);
    return out;
}

std::wstring& SystemErrCodeText(int code, std::wstring& out) {
    wchar_t work[kWorkSize];
    out = SystemErrCodeText(code, work, kWorkSize);
    return out;
}

std::wstring SystemErrCodeTextW(int code) {
    std::wstring out;
    SystemErrCodeText(code, out);
    return out;
}

std::wstring GetMyComputerName() {
    return HostName();
}

std::wstring GetMyUserName() {
    return LoginName();
}

std::wstring GetMyUserAtComputerName() {
    return LoginName() + L"@" + HostName();
}

}  // namespace os
