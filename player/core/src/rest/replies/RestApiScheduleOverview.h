#pragma once

// REST bodies of the local schedule seen from the web interface: block and element counts per
// hour, the day's hours ("clocks") with their blocks and elements, and the networks and
// schedules the database service knows. Plain values; the player service API fills them.

#include <cstdint>
#include <string>
#include <vector>

namespace JSON {
class Value;
}
namespace media {
enum class MediaElemType : uint32_t;           // media-elem-types.h
enum class PhonoElemType : uint32_t;           // media-elem-types.h
enum class MediaElemBlockType : uint32_t;      // media-elems-block.h
enum class MediaElemBlockBehaviour : int32_t;  // media-elems-block.h
}  // namespace media

namespace RestApi {

struct ClockSizeInfo {
    uint32_t Hour = 0;
    uint32_t BlocksCount = 0;
    uint32_t ElemsCount = 0;

    void GetToJson(JSON::Value& json) const;
};

// Written as an array (the target is cleared first).
struct ClockSizeInfos {
    std::vector<ClockSizeInfo> Items;

    void GetToJson(JSON::Value& json) const;
};

struct ElemInfo {
    uint32_t Id = 0;           // inside its block
    uint32_t StartTimeMs = 0;  // milliseconds of the day
    uint32_t DurationMs = 0;
    std::wstring Title;
    std::wstring Artist;
    media::PhonoElemType MediaType{};  // written "MediaType" by the media library's name
    media::MediaElemType ElemType{};   // written "PhonoType", see GetToJson
    std::wstring FilePath;
    // The file cache's name of the file's local state, as the filler found it.
    std::wstring FileState;

    // "PhonoType" is the media library's name of the element type, except that the types 0, 4,
    // 16, 19 and 20 write "Undefined", "Phonogram", "Video", "VertVideo" and "HorizVideo".
    void GetToJson(JSON::Value& json) const;
};

struct BlockInfo {
    uint32_t Id = 0;
    uint64_t Stamp = 0;
    std::wstring Name;
    uint32_t StartTimeMs = 0;  // milliseconds of the day
    uint32_t DurationTimeMs = 0;
    uint32_t ElemsDurationTimeMs = 0;
    media::MediaElemBlockType Type{};
    media::MediaElemBlockBehaviour Behaviour{};
    std::vector<ElemInfo> Elems;  // in block order

    void GetToJson(JSON::Value& json) const;
};

struct Clock {
    static constexpr int32_t kHourMs = 3600000;

    uint32_t Hour = 0;
    uint32_t UsedTimeMs = 0;       // sum of the blocks' "ElemsDurationTimeMs"
    int32_t FreeTimeMs = kHourMs;  // kHourMs less UsedTimeMs, negative when overfull
    std::vector<BlockInfo> Blocks;

    void GetToJson(JSON::Value& json) const;
};

// Written as an array (the target is cleared first).
struct Clocks {
    std::vector<Clock> Items;

    void GetToJson(JSON::Value& json) const;
};

struct Network {
    uint32_t Id = 0;
    std::wstring Name;
    uint64_t Stamp = 0;

    void GetToJson(JSON::Value& json) const;
};

// Written as an array (the target is cleared first).
struct Networks {
    std::vector<Network> Items;

    void GetToJson(JSON::Value& json) const;
};

struct Schedule {
    uint32_t Id = 0;
    std::wstring Name;
    std::wstring UserName;
    uint32_t NetworkId = 0;
    uint64_t Stamp = 0;
    bool IsActive = false;

    void GetToJson(JSON::Value& json) const;
};

// Written as an array (the target is cleared first).
struct Schedules {
    std::vector<Schedule> Items;

    void GetToJson(JSON::Value& json) const;
};

}  // namespace RestApi
