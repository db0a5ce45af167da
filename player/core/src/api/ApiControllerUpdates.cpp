// The API controller's software and operating-system updates: an uploaded, signed package is
// verified, its archive unpacked with tar and the configured command run, all without a shell
// and while no upload session is touched.

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "UpdatePackage.h"
#include "api/ApiController.h"
#include "env/Environment.h"
#include "fs/path_helpers.h"
#include "os/system_helpers.h"
#include "text/text_conv.h"

namespace VexoPlayer {

namespace api_controller_updates {

// Tar and the scripts may take long, never forever.
constexpr uint32_t kUpdateTimeoutMs = 30u * 60u * 1000u;

// The stored command text split at blanks: a stored text can never inject a shell command.
std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    // Extraction skips runs of whitespace, so no word is empty and blank text gives an empty list.
    // Quotes have no meaning here: "b c" in quotes becomes two words.
    while (in >> word)
        words.push_back(word);
    return words;
}

// Applied to tar and to the update command separately: 1 MiB of output and 1,800,000 ms each.
// Standard error is joined in, so the failure texts built from the output include it.
os::ExecLimits Limits() {
    os::ExecLimits limits;
    limits.MaxOutputBytes = size_t(1) << 20;
    limits.TimeoutMs = kUpdateTimeoutMs;
    limits.JoinStandardError = true;
    return limits;
}

// The method name is the caller's, but file and line are those of this helper.
ErrInfo Failed(const char* method, const std::string& output) {
    ErrInfo err(method, __FILE__, __LINE__);
    err.StrError(text::UTF8_UTF16(output));
    return err;
}

}  // namespace api_controller_updates

namespace au = api_controller_updates;

// The caller must hold _uploadMutex, as both public methods do; it is not recursive, so it must
// not be locked again here. Each step runs only if the one before succeeded.
ErrInfo ApiController::_StartUpdate(const std::wstring& sessionId, const std::wstring& unpackFolder,
                                    const std::wstring& command, bool transientUnit, const wchar_t* unpackText,
                                    const wchar_t* scriptText) {
    const auto found = _uploads.find(sessionId);
    if (found == _uploads.end()) {
        ErrInfo err(__func__, __FILE__, __LINE__);
        err.StrError(L"Session was not found");
        return err;
    }
    const std::string package = text::UTF16_UTF8(_UploadFilePath(sessionId, found->second));
    const std::string sessionFolder = text::UTF16_UTF8(fs::JoinPaths(_uploadFolder, sessionId));
    Environment env;
    const std::string keyPath =
        (std::filesystem::path(text::UTF16_UTF8(env->GetWorkingPath())) / Core::kUpdatePublicKeyPath).string();
    std::string archive;
    // Must come before tar: a package that fails verification is never unpacked. On success,
    // archive names the file to unpack.
    ErrInfo verified = Core::VerifyUpdatePackage(package, sessionFolder, keyPath, archive);
    if (!verified.IsOk())
        return verified;

    std::string output;
    const int32_t unpacked = os::ExecProgram(
        "/usr/bin/tar", {"-x", "-J", "-f", archive, "-C", text::UTF16_UTF8(unpackFolder)}, output, au::Limits());
    std::error_code ec;
    // Done before the result is checked, so the archive goes after a failed unpack too. A failed
    // removal is ignored.
    std::filesystem::remove(archive, ec);
    if (unpacked != 0) {
        _Log(unpackText + text::UTF8_UTF16(output));
        return au::Failed(__func__, output);
    }
    // Folder and command are joined with no separator, then split: "/upd/" and "run.sh -q" give
    // "/upd/run.sh" and "-q". The separator must be part of one of the settings, and a blank in
    // the folder would split the path.
    std::vector<std::string> words = au::SplitAtBlanks(text::UTF16_UTF8(unpackFolder + command));
    // Also protects front() below, which needs at least one word.
    if (words.empty())
        return au::Failed(__func__, "no update command");
    // For a transient unit all words are arguments of systemd-run, which by default returns once
    // the unit has started, so success does not mean the command has finished.
    std::string program = "systemd-run";
    if (!transientUnit) {
        program = words.front();
        words.erase(words.begin());
    }
    // Drops tar's output, so a script error reports only the script's own text.
    output.clear();
    if (os::ExecProgram(program, words, output, au::Limits()) != 0) {
        _Log(scriptText + text::UTF8_UTF16(output));
        return au::Failed(__func__, output);
    }
    return ErrInfo(__func__, __FILE__, __LINE__);
}

ErrInfo ApiController::UpdateOsStart(const std::wstring& sessionId) {
    const PlayerParameters params = GetPlayerParams();
    // Held through verification, unpacking and the command, so upload calls wait until the update
    // step returns.
    std::lock_guard<std::mutex> lock(_uploadMutex);
    return _StartUpdate(sessionId, params.UnpackArchiveOsUpdatePath, params.OsUpdateShellCmd, true,
                        L"Can`t unpath OS archive. Error: ", L"Can`t execute update OS script. Error: ");
}

ErrInfo ApiController::UpdateSoftwareStart(const std::wstring& sessionId) {
    const PlayerParameters params = GetPlayerParams();
    std::lock_guard<std::mutex> lock(_uploadMutex);
    // False runs the command directly, so its exit code decides the result.
    return _StartUpdate(sessionId, params.UnpackArchiveSoftwareUpdatePath, params.SoftwareUpdateShellCmd, false,
                        L"Can`t unpath software archive. Error: ", L"Can`t execute update Software script. Error: ");
}

}  // namespace VexoPlayer
