/*
 * Treats chrony's configuration as plain text and works on the lines that hold the server word.
 * Get collects their addresses. Set checks its input, reads the old file, leaves those lines out,
 * adds the new ones at the end, and passes the text to _WriteConfig and, once that has succeeded,
 * to _RestartChronyd. Both public operations take the same mutex, which Set holds through the
 * restart, so a Get may wait for the daemon command.
 */
#include "chrony_ntp/ChronyNtpManager.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <fstream>
#include <string_view>
#include <vector>

#include "HostName.h"
#include "SystemFile.h"
#include "SystemRoot.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "os/system_helpers.h"
#include "text/text_conv.h"

namespace Core {

namespace {

constexpr std::string_view kServerWord = "server ";
// chrony's own packages install the file with this mode.
constexpr mode_t kNewFileMode = 0644;

// The file's lines as std::getline gives them: no empty line after a final "\n".
std::vector<std::string> SplitLines(const std::string& content) {
    // A final "\n" ends the last line and starts no new one: "a\n\nb\n" gives "a", "" and "b".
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

}  // namespace

ChronyNtpManager::ChronyNtpManager() : ChronyNtpManager(Options{}) {}

ChronyNtpManager::ChronyNtpManager(Options options)
    : _configPath(std::move(options.ConfigPath)), _runCommand(std::move(options.RunCommand)) {
    Environment env;
    _log = env->DebugLog();
    // The path must be settled before the cleanup below uses it. The environment is read here
    // once, so a later change of it does not move the file.
    if (_configPath.empty())
        _configPath = SystemPath(kDefaultConfigPath);
    // What a writer killed mid-write left behind.
    RemoveStaleTemporaryFiles(_configPath);
    if (!_runCommand)
        _runCommand = [](const std::string& command, std::string& output) {
            return os::ExecShellCommand(command, output);
        };
}

bool ChronyNtpManager::IsValidServerAddress(std::wstring_view address) {
    std::string narrow;
    narrow.reserve(address.size());
    for (wchar_t c : address) {
        // Refuses zero as well as non-ASCII: inet_pton stops at the first zero character, so a
        // valid address followed by one and more text would otherwise pass.
        if (c <= 0 || c > 0x7e)
            return false;
        narrow.push_back(static_cast<char>(c));
    }
    // Sized for IPv6, the larger of the two binary forms; the converted bytes are not used, only
    // whether the text parses.
    unsigned char binary[16];
    if (::inet_pton(AF_INET, narrow.c_str(), binary) == 1 || ::inet_pton(AF_INET6, narrow.c_str(), binary) == 1)
        return true;
    return IsHostName(narrow);
}

ErrInfo ChronyNtpManager::Get(ChronyNtpServers& servers) const {
    ErrInfo err(ERR_LOCATION);
    std::lock_guard<std::mutex> lock(_mutex);
    std::ifstream file(_configPath);
    // No file means no servers, so this is a success and `servers` keeps what the caller had in
    // it.
    if (!file.is_open())
        return err;
    std::string line;
    while (std::getline(file, line)) {
        // The word may stand anywhere in the line. In "server time1 iburst" it is found at 0, the
        // address starts at 7 and the next blank is at 12, which gives "time1".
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
    // Both input checks look only at the argument, so they run before the lock and before the file
    // is touched.
    if (servers.servers.size() > kMaxServers)
        return err.StrError(L"too many NTP servers: " + std::to_wstring(servers.servers.size()) + L", at most " +
                            std::to_wstring(kMaxServers));
    for (const std::wstring& address : servers.servers)
        if (!IsValidServerAddress(address))
            return err.StrError(L"invalid NTP server address: " + address);

    std::lock_guard<std::mutex> lock(_mutex);
    // A file that exists but cannot be read is never replaced by one without chrony's own lines.
    std::string old;
    bool exists = false;
    // An ErrInfo tests true on success, so this returns on failure only. A missing file is no
    // failure: `old` is then empty and a new file is made.
    if (ErrInfo readErr = ReadSystemFile(_configPath, old, exists); !readErr)
        return readErr;

    std::string content;
    // A size estimate, not a limit: the fixed text of a server line takes 15 characters, which
    // leaves 25 for the address.
    content.reserve(old.size() + servers.servers.size() * 40);
    const std::vector<std::string> lines = SplitLines(old);
    // Starts true so that a file with no kept lines does not begin with a blank one. When the last
    // kept line is already blank none is added, so repeated calls do not pile up blank lines.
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
    // The set is sorted and free of duplicates, so the same servers give the same lines in the
    // same order. An empty set just removes the old server lines.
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
    mode_t mode = kNewFileMode;
    struct stat oldStat {};
    // The replacement is a new file, so the old permission bits are carried over by hand; the mask
    // drops the file type bits. Without an old file the default mode stays.
    if (::stat(_configPath.c_str(), &oldStat) == 0)
        mode = oldStat.st_mode & 07777;
    return ReplaceSystemFile(_configPath, content, mode);
}

ErrInfo ChronyNtpManager::_RestartChronyd() const {
    ErrInfo err(ERR_LOCATION);
    std::string output;
    // The new configuration is already on disk here, and a failed restart does not take it back.
    // Calling Set again writes the file and tries the restart once more.
    const int32_t result = _runCommand(kRestartCommand, output);
    if (result == 0)
        return err;
    std::wstring wideOutput = text::UTF8_UTF16(output);
    if (_log)
        _log->LogRecord(L"ChronyNtpManager. Restart chronyd error: " + wideOutput);
    std::wstring message = L"restarting chronyd failed (result " + std::to_wstring(result) + L")";
    // The restart command sends its own output to /dev/null, so there may be nothing to append.
    if (!wideOutput.empty())
        message += L": " + wideOutput;
    return err.GenericError(static_cast<uint32_t>(result), std::move(message));
}

}  // namespace Core
