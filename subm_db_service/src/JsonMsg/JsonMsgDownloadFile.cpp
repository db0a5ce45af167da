/*
 * Copies the fields of a file-range request and of its reply to and from flat JSON members, after
 * the base has handled the envelope. No file is opened here and the range is not checked against
 * the file's size.
 */
#include "JsonMsg/JsonMsgDownloadFile.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"

namespace Network {

using MelvarDbServiceCommon::dbjson::ReadOr;

ErrInfo JsonMsgDownloadFileRange::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"file_path"] = FilePath;
    out[L"position_from"] = PositionFrom;
    out[L"size"] = Size;
    return ei;
}

ErrInfo JsonMsgDownloadFileRange::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    FilePath = ReadOr<std::wstring>(in, L"file_path", std::wstring());
    // A request with only "file_path" reads successfully as position 0 and size 0, so whoever
    // serves it has to deal with a zero count.
    PositionFrom = ReadOr<uint64_t>(in, L"position_from", 0);
    Size = ReadOr<uint64_t>(in, L"size", 0);
    return ei;
}

ErrInfo JsonMsgDownloadFileRangeResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"read_state"] = ReadState;
    out[L"total_file_size"] = TotalFileSize;
    return ei;
}

ErrInfo JsonMsgDownloadFileRangeResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // The default is false, so a reply that lacks the member counts as a range that was not read.
    ReadState = ReadOr<bool>(in, L"read_state", false);
    TotalFileSize = ReadOr<uint64_t>(in, L"total_file_size", 0);
    return ei;
}

}  // namespace Network
