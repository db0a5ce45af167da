/*
 * Reads and writes the optional connection figures and counts posted messages.
 */
#include "JsonMsg/DynamicConnectionParams.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"
#include "time/DateTime.h"

namespace MelvarDbServiceCommon {

ErrInfo DynamicConnectionParams::Serialize(JSON::Value& json) const {
    ErrInfo ei(ERR_LOCATION);
    // Set explicitly so that a record without any values still becomes an empty object.
    json.SetTypeObject();
    if (IsPlaying)
        json[L"is_playing"] = *IsPlaying;
    if (PostMessagesCount)
        json[L"post_messages_count"] = *PostMessagesCount;
    if (LastPostedMsgTime)
        json[L"last_posted_msg_time"] = *LastPostedMsgTime;
    return ei;
}

ErrInfo DynamicConnectionParams::Deserialize(const JSON::Value& json) {
    ErrInfo ei(ERR_LOCATION);
    if (json.Type() != JSON::ObjectType_Object)
        return ei.StrError(L"DynamicConnectionParams: the parameters are not a JSON object");
    constexpr std::wstring_view record = L"DynamicConnectionParams";
    // The && chain stops at the first unreadable member, so ei names that one; members read before
    // it keep their new values and later ones stay untouched.
    dbjson::ReadPresentMember(json, L"is_playing", IsPlaying, ei, record) &&
        dbjson::ReadPresentMember(json, L"post_messages_count", PostMessagesCount, ei, record) &&
        dbjson::ReadPresentMember(json, L"last_posted_msg_time", LastPostedMsgTime, ei, record);
    return ei;
}

void DynamicConnectionParams::UpdateStatistics() {
    // Unset becomes 1 and 41 becomes 42; being unsigned 32-bit, the count wraps from 4294967295 to
    // 0.
    PostMessagesCount = PostMessagesCount.value_or(0) + 1;
    LastPostedMsgTime = static_cast<int64_t>(DateTime::Now().LocalTimeT());
}

}  // namespace MelvarDbServiceCommon
