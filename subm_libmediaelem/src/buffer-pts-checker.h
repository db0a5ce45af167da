#pragma once

// Watches a sequence of media buffers and writes one debug-log record whenever a buffer's
// presentation time (the position of its first sample or frame, in seconds) does not come after
// the previous one's. A checker has no lock: its owner calls it from one thread at a time.

#include <memory>
#include <string>

class IDebugLog;

namespace media {

class AudioBuffer;
class MediaBuffer;
class VideoBuffer;

class BufferPtsChecker {
public:
    // The owner name opens the record, the object name (a file path, say) ends it. Null names
    // count as empty.
    BufferPtsChecker(const char* ownerName, const char* objectName);
    BufferPtsChecker(const wchar_t* ownerName, const wchar_t* objectName);
    BufferPtsChecker(std::string ownerName, std::string objectName);
    BufferPtsChecker(const std::wstring& ownerName, const std::wstring& objectName);
    virtual ~BufferPtsChecker();

    // True when the pair is in order. Same kinds must increase strictly, mixed kinds may be
    // equal; a time that is not a number is out of order. Media buffers are judged audio with
    // audio, else video with video, else across kinds; a pair with an empty buffer is in order.
    bool CheckThatPts1LessThanPts2(const MediaBuffer& first, const MediaBuffer& second);
    bool CheckThatPts1LessThanPts2(const AudioBuffer& first, const AudioBuffer& second);
    bool CheckThatPts1LessThanPts2(const VideoBuffer& first, const VideoBuffer& second);
    bool CheckThatPts1LessThanPts2(const VideoBuffer& first, const AudioBuffer& second);
    bool CheckThatPts1LessThanPts2(const AudioBuffer& first, const VideoBuffer& second);

private:
    bool _Check(const char* firstKind, double first, const char* secondKind, double second, bool sameKind,
                bool sameBuffer);

    std::string _ownerName;
    std::string _objectName;
    std::shared_ptr<IDebugLog> _debugLog;
};

}  // namespace media
