/*
 * Loads three records from key storage, then carries each accepted change to its users by two
 * routes: RDS input goes through _PublishRds as one snapshot to the sequencers, while MPX settings
 * go to the running node or lead to a rebuild of the render. The three Set methods share
 * _SetDocument and differ in record, value type and apply step. Brain-thread members are the
 * working state; _mpxShared, _snapshot and _sources are the copies and list kept under _mutex for
 * the builder, so _mpx must be copied across before a rebuild is requested.
 */
#include "mpxrds/MpxRdsController.h"

#include "PlayerController.h"
#include "PlayerElement.h"
#include "base/PlayerEvents.h"
#include "CoreBaseBrain.h"
#include "json/json_value.h"
#include "media-elem.h"
#include "mpx-encoder.h"
#include "rds/rds_sequencer.h"
#include "records/PlayerStorage.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"

namespace VexoPlayer {

MpxRdsController::MpxRdsController(Core::BaseBrain& brain)
    : Controller(brain, ControllerId::MpxRds, Sync::EventIds::ServiceStarted, Sync::EventIds::ServiceStopping),
      _log(L"MpxRdsController", true, 1),
      _sequencer(std::make_shared<rds::RdsSequencer>()),
      _snapshot(std::make_unique<rds::SequencerSnapshot>()) {
    // The brain has read its storage before it makes controllers: a render built from now on
    // takes the stored settings.
    _Load<MpxEncoderSettingsValue>(_mpx);
    _Load<RdsEncoderSettingsValue>(_rdsSettings);
    _Load<RdsTransmitDataValue>(_data);
    {
        std::lock_guard lock(_mutex);
        _mpxShared = _mpx;
    }
    // Needs _rdsSettings and _data loaded first. It fills _snapshot, so an encoder built before
    // any Set or element event already starts from the stored RDS data.
    _PublishRds();
    _brain.AddEventHandler(EventIds::ElemToPlayer, [this](const Sync::Event& event) { _OnElementStarted(event); });
    _brain.AddEventHandler(EventIds::RenderRestarted,
                           [this](const Sync::Event&) { _ApplyRuntimeToNode("OnRenderRestarted"); });
    _log.LogRecord("MpxRdsController", L"");
}

MpxRdsController::~MpxRdsController() {
    _log.LogRecord("~MpxRdsController", L"");
}

void MpxRdsController::_Setup() {
    _log.LogRecord(__func__, L"");
}

void MpxRdsController::_Cleanup() {
    Controller::_Cleanup();
    _log.LogRecord(__func__, L"");
}

// V is the stored type and supplies the storage key; Record is the part copied out of it. With no
// storage or no stored value the record keeps its constructed defaults.
template <class V, class Record>
void MpxRdsController::_Load(Record& record) {
    const std::shared_ptr<Storage::IKeyStorage>& storage = _brain.GetKeyStorage();
    const typename V::ConstPtr stored = storage ? storage->template GetValue<V>(V::GetTypeIdText()) : nullptr;
    if (stored)
        record = static_cast<const Record&>(*stored);
}

// Copying the snapshot and registering the source share one lock: a concurrent _PublishRds either
// ran before, and its snapshot is copied here, or runs after and finds the source in _sources.
mpx::CreateMpxEncoderParamsBase MpxRdsController::GetEncoderCreateParams() const {
    std::lock_guard lock(_mutex);
    mpx::CreateMpxEncoderParamsBase params = _mpxShared.ToCreateParams();
    auto source = std::make_shared<rds::RdsSequencer>(*_snapshot);
    // The list holds weak pointers and so keeps no sequencer alive; dropping expired entries stops
    // it growing with each rebuild.
    std::erase_if(_sources, [](const std::weak_ptr<rds::RdsSequencer>& s) { return s.expired(); });
    _sources.push_back(source);
    params.RdsSource = std::move(source);
    return params;
}

void MpxRdsController::_PublishRds() {
    // Built outside the lock, since its inputs belong to the brain thread. The text pointer is
    // null while no element text is held.
    const rds::SequencerSnapshot snapshot =
        rds::MakeSnapshot(_rdsSettings, _data, _elementText ? &*_elementText : nullptr);
    _sequencer->Publish(snapshot);
    std::lock_guard lock(_mutex);
    *_snapshot = snapshot;
    std::erase_if(_sources, [](const std::weak_ptr<rds::RdsSequencer>& s) { return s.expired(); });
    for (const auto& weak : _sources)
        if (const std::shared_ptr<rds::RdsSequencer> source = weak.lock())
            source->Publish(snapshot);
}

void MpxRdsController::_ApplyRuntimeToNode(const char* reason) {
    auto* player = _brain.FindController<PlayerController>(static_cast<unsigned>(ControllerId::Player));
    const std::shared_ptr<media::IMpxEncoder> node = player ? player->GetMpxEncoderNodePtr() : nullptr;
    // Without a node nothing is lost: _mpx keeps the values, and the RenderRestarted handler comes
    // back here.
    if (node)
        node->SetParameters(_mpx.Runtime);
    _log.LogRecord(reason, node ? L"MPX encoder node set" : L"no MPX output");
}

void MpxRdsController::_OnElementStarted(const Sync::Event& event) {
    const auto* started = dynamic_cast<const ElemToPlayerEvent*>(&event);
    const std::shared_ptr<media::MediaElem> elem =
        started && started->Element ? started->Element->GetElem() : nullptr;
    std::optional<std::wstring> text;
    if (elem && !elem->GetRds().empty())
        text = elem->GetRds();
    // Two empty optionals compare equal too, so a run of elements without text publishes nothing.
    // After "A", another "A" returns here, while an element without text differs and brings the
    // stored text back.
    if (text == _elementText)
        return;
    _elementText = std::move(text);
    _PublishRds();
    _log.LogRecord("OnElementStarted", _elementText ? L"element's radio text" : L"stored radio text");
}

template <class Record>
std::wstring MpxRdsController::_GetDocument(const char* method, const Record& record, JSON::Value& answer) {
    answer.Clear();
    answer.SetTypeObject();
    record.GetToJson(answer);
    _log.LogRecord(method, L"Ok");
    return {};
}

template <class V, class Record, class Apply>
std::wstring MpxRdsController::_SetDocument(const char* method, Record& current, const JSON::Value& doc,
                                            JSON::Value& answer, Apply apply) {
    answer.Clear();
    // FromJson works on a copy, so a document that fails halfway leaves the record in use
    // untouched, and members it omits keep their current values.
    Record next = current;
    std::wstring error = next.FromJson(doc);
    if (error.empty()) {
        const Record previous = current;
        // Assigned before apply runs, because the apply steps read the member itself; the old
        // value reaches them only as their argument.
        current = next;
        _brain.GetKeyStorage()->SetValue(V::GetTypeIdText(), std::make_shared<V>(current),
                                         Storage::OperationInfo::CreateSystem(L"MpxRdsController"));
        apply(previous);
        // Applied and kept in memory either way; the storage goes on trying to write it.
        if (!_brain.SyncStorage()) {
            error = L"the document is in use but could not be written to disk";
        } else {
            answer.SetTypeObject();
            current.GetToJson(answer);
        }
    }
    _log.LogRecord(method, error.empty() ? L"Ok" : error);
    return error;
}

std::wstring MpxRdsController::GetMpxPars(JSON::Value& answer) {
    return _GetDocument(__func__, _mpx, answer);
}

std::wstring MpxRdsController::SetMpxPars(const JSON::Value& pars, JSON::Value& answer) {
    return _SetDocument<MpxEncoderSettingsValue>(__func__, _mpx, pars, answer, [this](const MpxEncoderSettings& old) {
        {
            // Must precede the RebuildRender event below, since the builder takes its creation
            // fields from _mpxShared and would otherwise build with the old ones.
            std::lock_guard lock(_mutex);
            _mpxShared = _mpx;
        }
        if (!(old.Runtime == _mpx.Runtime))
            _ApplyRuntimeToNode("SetMpxPars");
        // Independent of the run-time check: one document may change both parts, and then the
        // present node is updated first and the rebuild follows.
        if (!old.SameCreation(_mpx)) {
            _log.LogRecord("SetMpxPars", L"creation fields changed: the render is rebuilt");
            _brain.FireAsyncEvent(EventIds::RebuildRender);
        }
    });
}

std::wstring MpxRdsController::GetRdsPars(JSON::Value& answer) {
    return _GetDocument(__func__, _rdsSettings, answer);
}

std::wstring MpxRdsController::SetRdsPars(const JSON::Value& pars, JSON::Value& answer) {
    return _SetDocument<RdsEncoderSettingsValue>(__func__, _rdsSettings, pars, answer,
                                                 [this](const RdsEncoderSettings&) { _PublishRds(); });
}

std::wstring MpxRdsController::GetRdsData(JSON::Value& answer) {
    return _GetDocument(__func__, _data, answer);
}

std::wstring MpxRdsController::SetRdsData(const JSON::Value& data, JSON::Value& answer) {
    return _SetDocument<RdsTransmitDataValue>(__func__, _data, data, answer,
                                              [this](const RdsTransmitData&) { _PublishRds(); });
}

}  // namespace VexoPlayer
