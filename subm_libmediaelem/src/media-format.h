#pragma once

// Root of the audio and video formats: the media type, the library hold that keeps the
// library's tables alive while a format exists, and the query casts to the concrete format.

#include <cstdint>
#include <string>

#include "_libmediaelem-init.h"

namespace JSON {
class Value;
}

namespace media {

class AudioFormat;
class VideoFormat;

enum class MediaType : uint32_t {
    Undefined = 0,
    Audio = 1,
    Video = 2,
};

// "Undefined" for every value while the library is not initialised; the empty text for a value
// without a name.
const std::wstring& MediaTypeToName(MediaType type);
// Exact, case-sensitive; Undefined for any other text.
MediaType MediaTypeByName(const std::wstring& name);

class MediaFormat : private impl::LibraryInitTerm {
public:
    virtual ~MediaFormat() = default;

    // Writes "MediaType".
    virtual void GetToJson(JSON::Value& value) const;
    // True when "MediaType" names this format's media type; changes nothing.
    virtual bool SetFromJson(const JSON::Value& value);
    virtual operator AudioFormat*() { return nullptr; }
    virtual operator VideoFormat*() { return nullptr; }

    bool operator==(const MediaFormat& other) const { return _mediaType == other._mediaType; }
    MediaType GetMediaType() const { return _mediaType; }

    // The type named by "MediaType"; Undefined when it is missing or malformed. Never throws.
    static MediaType TypeFromJson(const JSON::Value& value);

protected:
    explicit MediaFormat(MediaType type) : _mediaType(type) {}
    MediaFormat(const MediaFormat&) = default;
    MediaFormat& operator=(const MediaFormat&) = default;

    MediaType _mediaType;
};

}  // namespace media
