/*
 * Compares the start times of two buffers and logs the pairs that are out of order. The public
 * overloads pick the kinds and positions and pass them to one private check, which applies the
 * rule and writes the record. No earlier time is remembered: the caller supplies both buffers on
 * each call. Names are held as UTF-8, whichever constructor was used.
 */
#include "buffer-pts-checker.h"

#include <string_view>
#include <utility>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "media-buffer.h"
#include "text/string_format.h"
#include "text/text_conv.h"
#include "video-buffer.h"

namespace media {

namespace {

const impl::LibraryInitTerm buffer_pts_checker_library_holder;

// The result can be null; the checker then still judges but writes nothing.
std::shared_ptr<IDebugLog> PtsCheckerProcessLog() {
    Environment env;
    return env->DebugLog();
}

std::string PtsCheckerUtf8(const wchar_t* text) {
    return text ? text::UTF16_UTF8(std::wstring_view(text)) : std::string();
}

}  // namespace

// Null is replaced first because std::string cannot be built from a null pointer.
BufferPtsChecker::BufferPtsChecker(const char* ownerName, const char* objectName)
    : BufferPtsChecker(std::string(ownerName ? ownerName : ""), std::string(objectName ? objectName : "")) {}

BufferPtsChecker::BufferPtsChecker(const wchar_t* ownerName, const wchar_t* objectName)
    : BufferPtsChecker(PtsCheckerUtf8(ownerName), PtsCheckerUtf8(objectName)) {}

// The other constructors end here, so the log is fetched once per checker and held for its
// lifetime.
BufferPtsChecker::BufferPtsChecker(std::string ownerName, std::string objectName)
    : _ownerName(std::move(ownerName)), _objectName(std::move(objectName)), _debugLog(PtsCheckerProcessLog()) {}

BufferPtsChecker::BufferPtsChecker(const std::wstring& ownerName, const std::wstring& objectName)
    : BufferPtsChecker(text::UTF16_UTF8(ownerName), text::UTF16_UTF8(objectName)) {}

BufferPtsChecker::~BufferPtsChecker() = default;

// The first matching pair decides alone: if both buffers carry audio and video, only the audio
// times are compared.
bool BufferPtsChecker::CheckThatPts1LessThanPts2(const MediaBuffer& first, const MediaBuffer& second) {
    if (first.audio && second.audio)
        return CheckThatPts1LessThanPts2(*first.audio, *second.audio);
    if (first.video && second.video)
        return CheckThatPts1LessThanPts2(*first.video, *second.video);
    if (first.audio && second.video)
        return CheckThatPts1LessThanPts2(*first.audio, *second.video);
    if (first.video && second.audio)
        return CheckThatPts1LessThanPts2(*first.video, *second.audio);
    // Reached when at least one side has neither audio nor video.
    return true;
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const AudioBuffer& first, const AudioBuffer& second) {
    // The address test only adds a note to the record. A buffer compared with itself has equal
    // times and so fails the strict rule.
    return _Check("audio", first.GetAudioPositionSeconds(), "audio", second.GetAudioPositionSeconds(), true,
                  &first == &second);
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const VideoBuffer& first, const VideoBuffer& second) {
    return _Check("video", first.GetVideoPositionSeconds(), "video", second.GetVideoPositionSeconds(), true,
                  &first == &second);
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const VideoBuffer& first, const AudioBuffer& second) {
    return _Check("video", first.GetVideoPositionSeconds(), "audio", second.GetAudioPositionSeconds(), false,
                  false);
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const AudioBuffer& first, const VideoBuffer& second) {
    return _Check("audio", first.GetAudioPositionSeconds(), "video", second.GetVideoPositionSeconds(), false,
                  false);
}

// Audio at 1.0 s followed by audio at 1.0 s is out of order, while audio at 1.0 s followed by
// video at 1.0 s passes.
bool BufferPtsChecker::_Check(const char* firstKind, double first, const char* secondKind, double second,
                              bool sameKind, bool sameBuffer) {
    // Written so that a NaN on either side is out of order.
    const bool inOrder = sameKind ? (second > first) : (second >= first);
    if (inOrder)
        return true;
    if (_debugLog) {
        // Times are printed with six decimals, so two that differ by less than a microsecond can
        // look equal in the record.
        _debugLog->LogRecord(std::string_view(
            string_format("PTS checker: %s: Non-monotonic successive PTS detected: %s.PTS1=%.6f, %s.PTS2=%.6f; %s%s",
                          _ownerName.c_str(), firstKind, first, secondKind, second,
                          sameBuffer ? "same buffer; " : "", _objectName.c_str())));
    }
    return false;
}

}  // namespace media
