/*
 * Keeps the text naming the media element that started last. An ElemToPlayer event brings a player
 * element, whose media element's metadata is joined into "artist-name" and stored under the mutex;
 * GetStatistics copies the whole record under the same mutex. The record's JSON methods take no
 * lock, so they belong on such a copy.
 */
#include "playlog/StatisticsController.h"

#include "CoreBaseBrain.h"
#include "PlayerElement.h"
#include "base/PlayerEvents.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "json/json_value.h"
#include "media-elem.h"
#include "media-metadata.h"
#include "records/PlayerRecordJson.h"

namespace VexoPlayer {

using record_json::Read;
using record_json::ReadKeep;

void Statistics::GetToJson(JSON::Value& json) const {
    json[L"ActiveBrgElemName"] = ActiveBrgElemName;
    json[L"ActiveScheduleElemName"] = ActiveScheduleElemName;
    json[L"IsGapFillerElem"] = IsGapFillerElem;
}

bool Statistics::SetFromJson(const JSON::Value& json) {
    Read(json, L"ActiveBrgElemName", ActiveBrgElemName, std::wstring());
    Read(json, L"ActiveScheduleElemName", ActiveScheduleElemName, std::wstring());
    ReadKeep(json, L"IsGapFillerElem", IsGapFillerElem);
    return true;
}

StatisticsController::StatisticsController(Core::BaseBrain& brain, ControllerId id) : Controller(brain, id) {
    Environment env;
    _log = env->DebugLog();
    _brain.AddEventHandler(EventIds::ElemToPlayer, [this](const Sync::Event& e) { OnActivePlayerElem(e); });
}

StatisticsController::~StatisticsController() = default;

Statistics StatisticsController::GetStatistics() const {
    std::lock_guard lock(_mutex);
    return _statistics;
}

// An event of another class or without an element is ignored, so the previous name stays.
void StatisticsController::OnActivePlayerElem(const Sync::Event& event) {
    const auto* started = dynamic_cast<const ElemToPlayerEvent*>(&event);
    if (started && started->Element)
        OnActiveElem(started->Element->GetElem());
}

void StatisticsController::OnActiveElem(const std::shared_ptr<const media::MediaElem>& elem) {
    if (!elem)
        return;
    const auto metadata = elem->GetMetadata();
    // Built before the lock is taken, so readers wait only for the move. Artist "A" and name "B"
    // give "A-B"; no metadata gives "-".
    std::wstring name = metadata ? metadata->GetArtist() + L"-" + metadata->GetName() : std::wstring(L"-");
    std::lock_guard lock(_mutex);
    _statistics.ActiveScheduleElemName = std::move(name);
}

}  // namespace VexoPlayer
