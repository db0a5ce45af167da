#include "chrony_ntp/ChronyNtpManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "SystemRoot.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "os/system_helpers.h"
#include "text/text_conv.h"

namespace Core {

namespace {

constexpr std::string_view kServerWord = "server ";
constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxLabelLength = 63;
// chrony's own packages install the file with this mode.
constexpr mode_t kNewFileMode = 0644;

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHostName(std::string_view name) {
    if (name.empty() || name.size() > kMaxHostNameLength)
        return false;
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!IsAsciiAlnum(c) && c != '-')
                return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// The file's lines as std::getline gives them: no empty line after a final "\n".
std::vector<std::string> SplitLines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        lines.emplace_back(content, start, end - start);
        start = end + 1;
    }
    return lines;
}

// The whole file; a missing file reads as empty, any other failure is an error, so that a file
// that exists but cannot be read is never replaced by one without chrony's own lines.
ErrInfo ReadConfigForReplace(const std::string& path, std::string& content) {
    ErrInfo err(ERR_LOCATION);
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return err;
        return err.ApiLastError("cannot open chrony configuration \"" + path + "\"");
    }
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            content.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err.ApiLastError("cannot read chrony configuration \"" + path + "\"");
            ::close(fd);
            return err;
        }
        break;
    }
    ::close(fd);
    return err;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ChronyNtpManager::ChronyNtpManager() : ChronyNtpManager(Options{}) {}

ChronyNtpManager::ChronyNtpManager(Options options)
    : _configPath(std::move(options.ConfigPath)), _runCommand(std::move(options.RunCommand)) {
    Environment env;
    _log = env->DebugLog();
    if (_configPath.empty())
        _configPath = SystemPath(kDefaultConfigPath);
    if (!_runCommand)
        _runCommand = [](const std::string& command, std::string& output) {
            return os::ExecShellCommand(command, output);
        };
}

bool ChronyNtpManager::IsValidServerAddress(std::wstring_view address) {
    std::string narrow;
    narrow.reserve(address.size());
    for (wchar_t c : address) {
        if (c <= 0 || c > 0x7e)
            return false;
        narrow.push_back(static_cast<char>(c));
    }
    unsigned char binary[16];
    if (::inet_pton(AF_INET, narrow.c_str(), binary) == 1 || ::inet_pton(AF_INET6, narrow.c_str(), binary) == 1)
        return true;
    return IsHostName(narrow);
}

ErrInfo ChronyNtpManager::Get(ChronyNtpServers& servers) const {
    ErrInfo err(ERR_LOCATION);
    std::lock_guard<std::mutex> lock(_mutex);
    std::ifstream file(_configPath);
    if (!file.is_open())
        return err;
    std::string line;
    while (std::getline(file, line)) {
        const size_t found = line.find(kServerWord);
        if (found == std::string::npos)
            continue;
        const size_t start = found + kServerWord.size();
        const size_t end = line.find(' ', start);
        const std::string_view address =
            std::string_view(line).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!address.empty())
            servers.servers.insert(text::UTF8_UTF16(address));
    }
    return err;
}

ErrInfo ChronyNtpManager::Set(const ChronyNtpServers& servers) {
    ErrInfo err(ERR_LOCATION);
    for (const std::wstring& address : servers.servers)
        if (!IsValidServerAddress(address))
            return err.StrError(L"invalid NTP server address: " + address);

    std::lock_guard<std::mutex> lock(_mutex);
    std::string old;
    if (ErrInfo readErr = ReadConfigForReplace(_configPath, old); !readErr)
        return readErr;

    std::string content;
    content.reserve(old.size() + servers.servers.size() * 40);
    const std::vector<std::string> lines = SplitLines(old);
    bool lastKeptEmpty = true;
    for (const std::string& line : lines) {
        if (line.find(kServerWord) != std::string::npos)
            continue;
        content += line;
        content += '\n';
        lastKeptEmpty = line.empty();
    }
    if (!lastKeptEmpty)
        content += '\n';
    for (const std::wstring& address : servers.servers) {
        content += kServerWord;
        content += text::UTF16_UTF8(address);
        content += " iburst\n";
    }

    // A configuration that did not reach the disk is no reason to restart the daemon.
    if (ErrInfo writeErr = _WriteConfig(content); !writeErr)
        return writeErr;
    return _RestartChronyd();
}

ErrInfo ChronyNtpManager::_WriteConfig(const std::string& content) const {
    ErrInfo err(ERR_LOCATION);
    mode_t mode = kNewFileMode;
    struct stat oldStat {};
    if (::stat(_configPath.c_str(), &oldStat) == 0)
        mode = oldStat.st_mode & 07777;

    std::string temp = _configPath + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return err.ApiLastError("cannot create a temporary file beside \"" + _configPath + "\"");
    const char* failed = nullptr;
    if (!WriteAll(fd, content))
        failed = "cannot write \"";
    else if (::fchmod(fd, mode) != 0)
        failed = "cannot set the mode of \"";
    else if (::fsync(fd) != 0)
        failed = "cannot flush \"";
    if (failed != nullptr) {
        const int error = errno;
        err.ApiError(static_cast<uint32_t>(error), failed + temp + "\"");
        ::close(fd);
        ::unlink(temp.c_str());
        return err;
    }
    if (::close(fd) != 0) {
        err.ApiLastError("cannot close \"" + temp + "\"");
        ::unlink(temp.c_str());
        return err;
    }
    if (::rename(temp.c_str(), _configPath.c_str()) != 0) {
        err.ApiLastError("cannot rename \"" + temp + "\" to \"" + _configPath + "\"");
        ::unlink(temp.c_str());
        return err;
    }
    // The rename itself reaches the disk with the folder.
    const size_t slash = _configPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : _configPath.substr(0, slash);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        if (::fsync(dirFd) != 0)
            err.ApiLastError("cannot flush folder \"" + folder + "\"");
        ::close(dirFd);
    }
    return err;
}

ErrInfo ChronyNtpManager::_RestartChronyd() const {
    ErrInfo err(ERR_LOCATION);
    std::string output;
    const int32_t result = _runCommand(kRestartCommand, output);
    if (result == 0)
        return err;
    std::wstring wideOutput = text::UTF8_UTF16(output);
    if (_log)
        _log->LogRecord(L"ChronyNtpManager. Restart chronyd error: " + wideOutput);
    std::wstring message = L"restarting chronyd failed (result " + std::to_wstring(result) + L")";
    if (!wideOutput.empty())
        message += L": " + wideOutput;
    return err.GenericError(static_cast<uint32_t>(result), std::move(message));
}

}  // namespace Core
