#pragma once

// The MPX/RDS controller (id 12): keeps the MPX encoder settings, the RDS encoder settings and
// the RDS transmit data as key-storage records ("MpxEncoderSettings", "RdsEncoderSettings",
// "RdsTransmitData"; the class defaults while none is stored) and applies them to the RDS
// sequencer it owns and to the render's MPX encoder node.
//
// Each Set checks the whole document first (members left out keep their values); a fault
// answers a text naming the member and its rule, an undefined document, and changes nothing.
// Otherwise the record is stored and written to disk, applied, and the stored document is the
// answer. MPX run-time fields reach a running node at once; changed creation fields are stored
// and fire event 11 (a new render graph), whose node is built from GetEncoderCreateParams.
// Event 12 (the render restarted) gives the new node the stored run-time block. Event 6: an
// element's non-empty "Rds" text is the radio text while it plays; an element without one
// brings the stored text back. Calls, events and faults write one record each to the debug
// stream "MpxRdsController".
//
// Threads: every operation and event on the brain thread; GetEncoderCreateParams from any
// thread (the render's builder). Each MPX encoder gets a sequencer of its own (an encoder's
// thread is the only one to pull it); the controller publishes every change to all of them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreController.h"
#include "base/ControllerId.h"
#include "errors/LogStream.h"
#include "mpx/mpx_encoder.h"
#include "records/MpxRdsRecords.h"

namespace Core {
class BaseBrain;
}
namespace JSON {
class Value;
}
namespace Sync {
class Event;
}
namespace rds {
class RdsSequencer;
struct SequencerSnapshot;
}

namespace VexoPlayer {


class MpxRdsController : public Core::Controller<Core::BaseBrain, ControllerId> {
public:
    explicit MpxRdsController(Core::BaseBrain& brain);
    ~MpxRdsController() override;

    // Each sets `answer` (undefined on a fault) and returns the error text (empty on success).
    std::wstring GetMpxPars(JSON::Value& answer);
    std::wstring SetMpxPars(const JSON::Value& pars, JSON::Value& answer);
    std::wstring GetRdsPars(JSON::Value& answer);
    std::wstring SetRdsPars(const JSON::Value& pars, JSON::Value& answer);
    std::wstring GetRdsData(JSON::Value& answer);
    std::wstring SetRdsData(const JSON::Value& data, JSON::Value& answer);

    // Any thread: what an MPX encoder node is made from, the stored settings with a new
    // sequencer as RDS source, which takes every change from now on until it is released.
    mpx::CreateMpxEncoderParamsBase GetEncoderCreateParams() const;
    // The controller's own sequencer, published to like the encoders' (for reading it back).
    std::shared_ptr<rds::RdsSequencer> GetRdsSequencer() const { return _sequencer; }

protected:
    void _Setup() override;
    void _Cleanup() override;

private:
    template <class V, class Record, class Apply>
    std::wstring _SetDocument(const char* method, Record& current, const JSON::Value& doc, JSON::Value& answer,
                              Apply apply);
    template <class Record>
    std::wstring _GetDocument(const char* method, const Record& record, JSON::Value& answer);
    template <class V, class Record>
    void _Load(Record& record);

    void _PublishRds();
    void _ApplyRuntimeToNode(const char* reason);
    void _OnElementStarted(const Sync::Event& event);

    Dbg::LogHolder _log;
    const std::shared_ptr<rds::RdsSequencer> _sequencer;
    // Brain thread.
    MpxEncoderSettings _mpx;
    RdsEncoderSettings _rdsSettings;
    RdsTransmitData _data;
    std::optional<std::wstring> _elementText;
    // For the render's builder: the MPX settings and the sequencers handed out, each published
    // to under the lock so that one made meanwhile misses nothing.
    mutable std::mutex _mutex;
    mpx::MpxSettings _mpxShared;
    std::unique_ptr<rds::SequencerSnapshot> _snapshot;
    mutable std::vector<std::weak_ptr<rds::RdsSequencer>> _sources;
};

}  // namespace VexoPlayer
