#pragma once

// The line format of the daily playback-log files, an external format read by other programs:
// a header line ("FIELD LIST" and the 67 column names) and one line of 67 values a finished
// schedule element, each value in double quotes, separated by commas, ended by a line feed,
// UTF-8. Quotes inside a value stay as they are (the readers of the format expect that);
// carriage returns and line feeds inside a value become blanks, so one element stays one line.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace media {
class MediaElem;
class MediaElemsBlock;
}  // namespace media
namespace MelvarDbServiceCommon {
class ElemPlayLogInfo;
}

namespace VexoPlayer {

// What one line describes: the element's schedule block, its media element and its play-log
// record. Any of them may be missing; the values that need it are then empty.
struct PlayedElemView {
    std::shared_ptr<const media::MediaElemsBlock> Block;
    std::shared_ptr<const media::MediaElem> Elem;
    std::shared_ptr<const MelvarDbServiceCommon::ElemPlayLogInfo> PlayLog;
};

namespace Fields {

// The columns, in file order. The list is also the text the name table is made from.
#define KARBIS_PLAYBACK_LOG_FIELDS                                                                    \
    EventTime, Type, EventTimeNoDate, EventDate, Player, FaderState, PlaylistFile, PlaylistName,      \
        PlaylistDate, PlaylistCassete, PlaylistCasseteFmt, BlockName, BlockDescr, BlockComment,       \
        BlockTime, BlockDefSize, BlockSize, BlockType, BlockTypeName, BlockFlags, BlockVideoFormat,   \
        ElemStartTime, ElemEndTime, ElemPlanStartTime, ElemPlanEndTime, ElemName, ElemLength,         \
        ElemArtist, ElemAuthor, ElemAlbum, ElemClass, ElemFile, ElemShortFile, ElemPlaySize,          \
        ElemPlayPerc, ElemPlayOffAir, ElemID, ElemCategory, ElemPhType, ElemFreq, ElemStartLabel,     \
        ElemStopLabel, ElemIntro1Label, ElemIntro2Label, ElemIntro3Label, ElemStartNextLabel,         \
        ElemStartThisLabel, ElemLengthToStartNext, ElemIdNumber, ElemIdVersion, ElemDbId,             \
        ElemBackupTC, ElemBackupLen, ElemStartTC, ElemVideoFormat, ElemZyrOwner, ElemZyrId,           \
        ElemDatabaseId, ElemScheduleId, ElemMediaPlanId, ElemMediaItemId, ElemSrcDbId, RasBookingId,  \
        IntegrationPosId, IntegrationPosType, IntegrationSpotId, VariantDbId

enum Types : uint32_t { KARBIS_PLAYBACK_LOG_FIELDS, Count };

// Value i named by the i-th comma-separated piece of the list's text, blanks around it dropped.
std::map<int64_t, std::wstring> ToMap();

}  // namespace Fields

// The column names (the table made once from Fields::ToMap).
const std::wstring& FieldName(Fields::Types field);

// "NL ", "NE ", "SB ", "SP " for the bits 1, 4, 8 and 16, in that order, trailing blank removed.
std::wstring GetBlockFlagsStr(uint32_t flags);

// One column's value as it is written, before line breaks are blanked.
std::wstring GetValueByField(Fields::Types field, const PlayedElemView& elem);

// The header line and one element's line, UTF-8 with their line feed.
std::string EnumerateHeader();
std::string EnumerateFields(const PlayedElemView& elem);

}  // namespace VexoPlayer
