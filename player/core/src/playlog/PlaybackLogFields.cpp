/*
 * Builds the text of the playback log, both header and rows, from one macro list of fields. The
 * list is turned into a string, and ToMap splits it into names numbered from zero, which is how a
 * field's enum value finds its column name. Header and rows walk the same values from 0 to Count,
 * so their order agrees. For a row, GetValueByField picks the block, the element or the play-log
 * record as source, and a missing source gives an empty value and not a missing column.
 */
#include "playlog/PlaybackLogFields.h"

#include <algorithm>
#include <cmath>

#include "JsonMsg/ElemPlayLogInfo.h"
#include "fs/path_helpers.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "media-metadata.h"
#include "playlog/TimeHelp.h"
#include "text/EnumConvert.h"
#include "text/text_conv.h"
#include "user-attribute.h"

namespace VexoPlayer {

namespace playback_log_fields {

// Two steps are needed: the outer macro expands the field list before the inner one puts it in
// quotes. With the inner one alone the text would be the list macro's own name.
#define KARBIS_STRINGIFY_LIST(...) #__VA_ARGS__
#define KARBIS_STRINGIFY_FIELDS(list) KARBIS_STRINGIFY_LIST(list)
constexpr const char* kFieldListText = KARBIS_STRINGIFY_FIELDS(KARBIS_PLAYBACK_LOG_FIELDS);
#undef KARBIS_STRINGIFY_FIELDS
#undef KARBIS_STRINGIFY_LIST

// The table is built on first use and then kept; initialisation of a local static is thread-safe.
const cmn::EnumConvert& FieldTypesConv() {
    static const cmn::EnumConvert conv(Fields::ToMap());
    return conv;
}

// Milliseconds of a time in seconds, truncated toward zero.
int64_t Ms(double seconds) {
    return static_cast<int64_t>(seconds * 1000.0);
}

// Formats the span as a moment that many milliseconds after zero, in UTC so that the local zone
// adds nothing: 90500 ms reads as 1 minute 30.5 seconds.
std::wstring Duration(int64_t ms) {
    return TimeHelp::FormatTimeUtcWithMs(ms, L"%H:%M:%S");
}

// Local time of an instant; empty for the zero instant.
std::wstring Local(DateTime::Time t, const wchar_t* pattern) {
    if (t.IsZero())
        return {};
    return TimeHelp::FormatTimeLocal(t.UtcTimeT(), pattern);
}

// These letters are a set of their own: Program is P here but B in PhonoTypeLetter, and B here
// stands for Regular. Do not merge the two tables.
std::wstring BlockTypeLetter(media::MediaElemBlockType type) {
    switch (type) {
    case media::MediaElemBlockType::Advert: return L"C";
    case media::MediaElemBlockType::News: return L"N";
    case media::MediaElemBlockType::Program: return L"P";
    case media::MediaElemBlockType::Music: return L"M";
    case media::MediaElemBlockType::Regular: return L"B";
    default: return {};
    }
}

std::wstring PhonoTypeLetter(media::PhonoElemType type) {
    switch (type) {
    case media::PhonoElemType::Commercials: return L"C";
    case media::PhonoElemType::Jingles: return L"J";
    case media::PhonoElemType::Music: return L"M";
    case media::PhonoElemType::Program: return L"B";
    case media::PhonoElemType::News: return L"N";
    default: return {};
    }
}

std::wstring ElemTypeText(media::MediaElemType type) {
    switch (type) {
    case media::MediaElemType::Pause: return L"I";
    case media::MediaElemType::Phono: return L"Ph";
    default: return {};
    }
}

std::wstring FirstCategory(const media::IMediaMetadata& metadata) {
    const auto& attrs = metadata.GetPredefinedAttrs();
    const auto it = attrs.find(static_cast<uint32_t>(media::PredefinedAttribute::Categories));
    // The attribute may be absent, null, without values or with a null first value; each case
    // gives an empty category.
    if (it == attrs.end() || !it->second || it->second->GetValues().empty() || !it->second->GetValues().front())
        return {};
    return it->second->GetValues().front()->GetName();
}

int64_t BlockSizeMs(const media::MediaElemsBlock& block) {
    int64_t sum = 0;
    for (size_t i = 0; i < block.GetMediaElemsSize(); ++i) {
        // Each length is cut to whole milliseconds before adding: two elements of 1.0006 s give
        // 2000 ms, not the 2001 of their exact sum. Empty places in the block are skipped.
        if (const auto elem = block.GetMediaElem(i))
            sum += Ms(elem->GetRealOrPlannedDuration());
    }
    return sum;
}

// Whole milliseconds between two instants.
int64_t SpanMs(DateTime::Time from, DateTime::Time to) {
    return (to.Ns() - from.Ns()) / 1000000;
}

// Percentage of the duration that was played, without decimals: 45.5 s of 60 s is 75.8 and gives
// 75.
std::wstring PlayPercent(const MelvarDbServiceCommon::ElemPlayLogInfo& record, double duration) {
    // Written as a negation so that NaN ends here too, along with zero and negative lengths,
    // before the division.
    if (!(duration > 0))
        return L"0";
    const double played = static_cast<double>(record.PlayFinished.Ns() - record.PlayTime.Ns()) / 1e9;
    const double percent = std::trunc(played / duration * 100.0);
    // Everything outside 0 to 100 becomes 100, for example 61 s of 60 s. NaN fails the test as
    // well, so the cast below gets only values it can hold.
    if (!(percent >= 0 && percent <= 100))
        return L"100";
    return std::to_wstring(static_cast<uint32_t>(percent));
}

std::wstring BlockValue(Fields::Types field, const media::MediaElemsBlock& block) {
    using namespace Fields;
    switch (field) {
    case BlockName: return block.GetName();
    case BlockTime: return Duration(Ms(block.GetPlannedBlockBeginSec()));
    // The planned length of the block; BlockSize below is the sum of the elements' lengths, so the
    // two can differ.
    case BlockDefSize: return Duration(Ms(block.GetPlannedBlockDurationSec()));
    case BlockSize: return Duration(BlockSizeMs(block));
    case BlockType: return BlockTypeLetter(block.GetBlockType());
    case BlockTypeName: return media::MediaElemBlockTypeToName(block.GetBlockType());
    case BlockFlags: return GetBlockFlagsStr(block.GetBlockFlags());
    default: return {};
    }
}

std::wstring MarkingValue(Fields::Types field, const media::IMediaElemMarking& marking) {
    using namespace Fields;
    switch (field) {
    case ElemFreq: return std::to_wstring(marking.GetFreq());
    case ElemStartLabel: return Duration(Ms(marking.GetRollIn()));
    case ElemStopLabel: return Duration(Ms(marking.GetRollOut()));
    case ElemStartNextLabel: return Duration(Ms(marking.GetStartNext()));
    case ElemStartThisLabel: return Duration(Ms(marking.GetStartThis()));
    case ElemLengthToStartNext:
        // The part left after the start-next mark: a duration of 200 s with the mark at 195.5 s
        // gives 4500 ms. A mark beyond the end gives 0 and not a negative time.
        return Duration(std::max<int64_t>(0, Ms(marking.GetDuration()) - Ms(marking.GetStartNext())));
    default: return {};
    }
}

std::wstring MetadataValue(Fields::Types field, const media::IMediaMetadata& metadata) {
    using namespace Fields;
    switch (field) {
    case ElemName: return metadata.GetName();
    case ElemArtist: return metadata.GetArtist();
    case ElemAuthor: return metadata.GetAuthor();
    case ElemAlbum: return metadata.GetAlbum();
    case ElemCategory: return FirstCategory(metadata);
    default: return {};
    }
}

// The record may be null, which affects only the planned end and the played percentage. Metadata
// and marking are optional too and are fetched only for the fields that need them.
std::wstring ElemValue(Fields::Types field, const media::MediaElem& elem,
                       const MelvarDbServiceCommon::ElemPlayLogInfo* record) {
    using namespace Fields;
    const double duration = elem.GetRealOrPlannedDuration();
    switch (field) {
    case ElemPlanEndTime:
        // The planned start is in milliseconds, so the duration is converted before adding:
        // 36000000 + 180000 reads as 10:03:00.
        return record && record->ElemPlanStartTime ? Duration(*record->ElemPlanStartTime + Ms(duration)) : L"";
    case ElemLength: return Duration(Ms(duration));
    case ElemClass: return PhonoTypeLetter(elem.GetPhonoType());
    case ElemFile: return elem.GetFilePath();
    case ElemShortFile: return fs::GetLastName(elem.GetFilePath());
    case ElemPlayPerc: return record ? PlayPercent(*record, duration) : L"";
    case ElemID:
    case ElemDbId: return std::to_wstring(elem.GetDbId());
    case ElemPhType: return ElemTypeText(elem.GetElemType());
    case ElemName:
    case ElemArtist:
    case ElemAuthor:
    case ElemAlbum:
    case ElemCategory: {
        const auto metadata = elem.GetMetadata();
        return metadata ? MetadataValue(field, *metadata) : L"";
    }
    case ElemFreq:
    case ElemStartLabel:
    case ElemStopLabel:
    case ElemStartNextLabel:
    case ElemStartThisLabel:
    case ElemLengthToStartNext: {
        const auto marking = elem.GetMarking();
        return marking ? MarkingValue(field, *marking) : L"";
    }
    default: return {};
    }
}

std::wstring RecordValue(Fields::Types field, const MelvarDbServiceCommon::ElemPlayLogInfo& record) {
    using namespace Fields;
    switch (field) {
    case EventTime: return Local(record.PlayTime, L"%Y-%m-%d %H:%M:%S");
    case EventTimeNoDate:
    case PlaylistDate:
    case ElemStartTime: return Local(record.PlayTime, L"%H:%M:%S");
    case EventDate: return Local(record.PlayTime, L"%Y-%m-%d");
    case PlaylistFile: return record.BlockId.value_or(std::wstring());
    case ElemEndTime: return Local(record.PlayFinished, L"%H:%M:%S");
    case ElemPlanStartTime: return record.ElemPlanStartTime ? Duration(*record.ElemPlanStartTime) : L"";
    case ElemPlaySize: return Duration(SpanMs(record.PlayTime, record.PlayFinished));
    default: return {};
    }
}

void AppendQuoted(std::wstring& line, std::wstring value) {
    // A line break inside a name would split the row, as one row is one line of the file. Each
    // character is replaced separately, so a CR LF pair becomes two spaces.
    std::replace_if(value.begin(), value.end(), [](wchar_t c) { return c == L'\r' || c == L'\n'; }, L' ');
    line += L'"';
    line += value;
    line += L'"';
}

}  // namespace playback_log_fields

// Splits at commas and trims each piece, so "A, B" gives 0 for A and 1 for B. The numbers match
// the enum only as long as both follow the order of the same list.
std::map<int64_t, std::wstring> Fields::ToMap() {
    std::map<int64_t, std::wstring> names;
    const std::string text = playback_log_fields::kFieldListText;
    int64_t index = 0;
    size_t begin = 0;
    // After the last piece begin is size() + 1, which ends the loop; at exactly size() one more,
    // empty piece is still taken.
    while (begin <= text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(begin, end - begin);
        const size_t first = piece.find_first_not_of(" \t\r\n");
        const size_t last = piece.find_last_not_of(" \t\r\n");
        piece = first == std::string::npos ? std::string() : piece.substr(first, last - first + 1);
        // An empty piece uses up a number as well, so the names after it keep their positions.
        names.emplace(index++, text::UTF8_UTF16(piece));
        begin = end + 1;
    }
    return names;
}

const std::wstring& FieldName(Fields::Types field) {
    return playback_log_fields::FieldTypesConv().ToName(field);
}

// Marks are joined in a fixed order, each with a trailing space, and the last space is cut: 0x05
// gives "NL NE". Bits without a mark here, such as 0x02, are ignored.
std::wstring GetBlockFlagsStr(uint32_t flags) {
    std::wstring text;
    if (flags & 0x01u)
        text += L"NL ";
    if (flags & 0x04u)
        text += L"NE ";
    if (flags & 0x08u)
        text += L"SB ";
    if (flags & 0x10u)
        text += L"SP ";
    while (!text.empty() && text.back() == L' ')
        text.pop_back();
    return text;
}

std::wstring GetValueByField(Fields::Types field, const PlayedElemView& elem) {
    using namespace Fields;
    namespace pl = playback_log_fields;
    // Fields not listed fall to the element, which returns an empty text for those it does not
    // know; a new field without a case therefore yields an empty column. The planned end and the
    // played percentage also go there, because they need the element's duration besides the
    // record.
    switch (field) {
    case Type: return L"ELEM_INFO";
    case Player: return L"Melvar";
    case FaderState: return L"OFF";
    case PlaylistName: return L"Default";
    case EventTime:
    case EventTimeNoDate:
    case EventDate:
    case PlaylistFile:
    case PlaylistDate:
    case ElemStartTime:
    case ElemEndTime:
    case ElemPlanStartTime:
    case ElemPlaySize: return elem.PlayLog ? pl::RecordValue(field, *elem.PlayLog) : L"";
    case BlockName:
    case BlockTime:
    case BlockDefSize:
    case BlockSize:
    case BlockType:
    case BlockTypeName:
    case BlockFlags: return elem.Block ? pl::BlockValue(field, *elem.Block) : L"";
    default: return elem.Elem ? pl::ElemValue(field, *elem.Elem, elem.PlayLog.get()) : L"";
    }
}

std::string EnumerateHeader() {
    // This mark comes before the names, so the header holds Count + 1 values and the name of field
    // 0 is its second one.
    std::wstring line = L"\"FIELD LIST\"";
    for (uint32_t i = 0; i < Fields::Count; ++i) {
        line += L',';
        playback_log_fields::AppendQuoted(line, FieldName(static_cast<Fields::Types>(i)));
    }
    line += L'\n';
    return text::UTF16_UTF8(line);
}

std::string EnumerateFields(const PlayedElemView& elem) {
    std::wstring line;
    // Must run over the same range as EnumerateHeader. Empty values are still written as a pair of
    // quotes, so a value's position always tells its field.
    for (uint32_t i = 0; i < Fields::Count; ++i) {
        if (i != 0)
            line += L',';
        playback_log_fields::AppendQuoted(line, GetValueByField(static_cast<Fields::Types>(i), elem));
    }
    line += L'\n';
    return text::UTF16_UTF8(line);
}

}  // namespace VexoPlayer
