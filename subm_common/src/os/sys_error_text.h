#pragma once
// Readable texts of system error codes ("2: No such file or directory") and the names of the
// machine and of the logged-in user.

#include <cstddef>
#include <string>

namespace os {

// Writes "code: message" into buf, cut to fit. A buffer of 12 bytes or fewer (or one too small
// for the code and ": ") gets the message alone. Returns buf.
char* SystemErrCodeText(int code, char* buf, size_t size);
// The same text as wide characters, cut to size - 1 characters and NUL-terminated. Returns buf.
wchar_t* SystemErrCodeText(int code, wchar_t* buf, size_t size);
std::string& SystemErrCodeText(int code, std::string& out);
std::string SystemErrCodeText(int code);
std::wstring& SystemErrCodeText(int code, std::wstring& out);
std::wstring SystemErrCodeTextW(int code);

// Empty when the system gives no name (no controlling terminal, as for a daemon).
std::wstring GetMyComputerName();
std::wstring GetMyUserName();
// Login name, "@", host name.
std::wstring GetMyUserAtComputerName();

}  // namespace os
