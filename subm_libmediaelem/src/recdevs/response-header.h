#pragma once

// The parsed response header of a streaming server's reply: status, content type, the ICY and
// Icecast audio headers. Names and values are kept in lower case.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "audio-codec-type.h"
#include "playdevs/inet-audio-connect-info.h"

namespace media {

struct MetaAudioInfo {
    int32_t Channels = 0;
    int32_t Bitrate = 0;     // kbit/s
    int32_t SampleRate = 0;  // Hz
    int32_t MetaInterval = 0;  // audio bytes between two metadata blocks, 0 = none

    bool operator==(const MetaAudioInfo&) const = default;
};

class ResponseHeader {
public:
    // A header block longer than this makes the response not valid.
    static constexpr size_t kMaxHeaderText = 64 * 1024;

    // Reads the header block, whole or in pieces of any size given in order: the status is
    // judged once its line is complete and the end mark is found also across two pieces. The
    // result is the count of bytes of this piece after the end mark, 0 while the block goes on
    // or when the status is refused (nothing is then stored, and the next piece begins anew).
    size_t ReadHeader(InternetServerType type, const char* data, size_t size);
    void ExtractValues();
    void Reset();

    bool Complete = false;
    bool Valid = false;
    size_t StoredLength = 0;
    std::map<std::string, std::string> Headers;
    std::string HeaderText;
    int32_t ResponseCode = 0;
    std::string Name;
    std::string Genre;
    std::string Description;
    bool Public = false;
    std::string Url;
    std::string Server;
    MetaAudioInfo AudioInfo;
    AudioCodecType StreamType = AudioCodecType::Undefined;
};

}  // namespace media
