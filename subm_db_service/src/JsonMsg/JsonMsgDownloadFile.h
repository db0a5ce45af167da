#pragma once

// One byte range of a file that the database service holds: the request names the file, the
// first byte and the count; the reply says whether the range could be read and how large the
// whole file is, and carries the bytes as the message's attachment. Neither carries
// "client_id"; no member is required and every member reads leniently.

#include <cstdint>
#include <string>

#include "JsonMsg/JsonMsgBase.h"

namespace Network {

class JsonMsgDownloadFileRange : public JsonMsgBase {
public:
    JsonMsgDownloadFileRange() : JsonMsgBase(L"download_file_range", ClientIdUse::None) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::wstring FilePath;     // "file_path"
    uint64_t PositionFrom = 0;  // "position_from"
    uint64_t Size = 0;          // "size"
};

// The range's bytes are the envelope's attachment, filled by the transport's reader.
class JsonMsgDownloadFileRangeResult : public JsonMsgBase {
public:
    JsonMsgDownloadFileRangeResult() : JsonMsgBase(L"download_file_range_result", ClientIdUse::None) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    bool ReadState = false;      // "read_state"
    uint64_t TotalFileSize = 0;  // "total_file_size"
};

}  // namespace Network
