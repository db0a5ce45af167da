/*
 * Sends queued JSON messages over UDP one datagram at a time and joins segmented attachments on
 * the way in. Send fills the outgoing queue; the worker moves an entry into _current, passes it to
 * the manager and repeats it until an acknowledgement on the reactor thread clears it. The reactor
 * thread also acknowledges and assembles incoming messages, then queues them and the completed
 * ones, so that the worker makes the OnMsgReceived and OnMsgDelivered calls. _currentLock guards
 * the datagram in flight, and _event wakes the worker. Init has to come before Start, because it
 * makes this object the manager's receiver.
 */
#include "json/JsonUdpConnect.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "json/JsonUdpManager.h"
#include "os/events.h"
#include "text/string_format.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace Network {

std::wstring ConnectionStatistic::ToString() const {
    // The three ping counters are not part of the text. The casts give each argument the type that
    // %d expects.
    return wstring_format(
        L"MsgSent=%d, MsgReceived=%d, RepeatMsgSent=%d, RepeatAckSent=%d, DupMsgReceived=%d, DupAckReceived=%d, "
        L"MaxAckMs=%d",
        int(MsgSent), int(MsgReceived), int(RepeatMsgSent), int(RepeatAckSent), int(DupMsgReceived),
        int(DupAckReceived), int(MaxAckMs));
}

bool OutgoingMsg::IsLastInSequence() const {
    // Send leaves Att at the full length but empties Attachment when it splits a message, so a
    // leader with Att set and no bytes still has segments to follow. With 2500 bytes in segments
    // of 1000, the leader and segments 0 and 1 give false, and segment 2 gives true because 2 + 1
    // equals the count of 3.
    if (Datagram == Leader)
        return Leader->Att == 0 || !Leader->Attachment.empty();
    const auto* seg = dynamic_cast<const JsonMsgAtt*>(Datagram.get());
    return seg != nullptr && seg->SegNumber + 1 == seg->SegCount;
}

std::shared_ptr<JsonUdpConnect> JsonUdpConnect::Create(const ComponentInfo& info, INetManager& reactor) {
    return std::make_shared<JsonUdpConnect>(info, reactor);
}

// The event is auto-reset and starts unsignalled: one wait consumes the signal, and several
// SetEvent calls before that wait count as one.
JsonUdpConnect::JsonUdpConnect(const ComponentInfo& info, INetManager& reactor)
    : _manager(JsonUdpFactory::CreateJsonUdpManager(info, reactor)), _event(CreateEvent(nullptr, 0, 0, nullptr)) {}

// The worker waits on the event, so it is joined before the handle is closed. Destroying a
// std::thread that is still joinable would end the process.
JsonUdpConnect::~JsonUdpConnect() {
    _manager->Stop();
    if (_started) {
        _stopRequest = true;
        SetEvent(_event);
        _worker.join();
    }
    CloseHandle(_event);
}

int64_t JsonUdpConnect::_NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ErrInfo JsonUdpConnect::Init(const JsonUdpConnectInfo& info) {
    // Send divides by the segment size. The check comes before Stop, so a rejected call leaves a
    // running connection as it was.
    if (info.segmentSize == 0) {
        ErrInfo ei(ERR_LOCATION);
        ei.StrError(L"Segment size must not be 0");
        return ei;
    }
    if (_started)
        Stop();
    _info = info;
    JsonUdpManagerInfo managerInfo = info;
    // The manager reports to this object, while _info.receiver keeps the user's receiver for the
    // calls made from here.
    managerInfo.receiver = this;
    return _manager->Init(managerInfo);
}

ErrInfo JsonUdpConnect::Start() {
    if (_started)
        Stop();
    for (auto* counter : {&_stats.MsgSent, &_stats.MsgReceived, &_stats.RepeatMsgSent, &_stats.RepeatAckSent,
                          &_stats.DupMsgReceived, &_stats.DupAckReceived, &_stats.MaxAckMs, &_stats.PingsSent,
                          &_stats.PingsReceived, &_stats.PingsAcknowledged})
        counter->store(0);
    ErrInfo ei = _manager->Start();
    if (!ei.IsOk()) {
        Stop();
        return ei;
    }
    // Cleared before the thread is created, since a flag left from an earlier Stop would end the
    // new worker at once. Messages queued before Start are kept and go out when the worker runs.
    _stopRequest = false;
    _worker = std::thread([this] { _Process(); });
    _started = true;
    return ErrInfo();
}

void JsonUdpConnect::Stop() {
    _manager->Stop();
    if (!_started)
        return;
    _stopRequest = true;
    SetEvent(_event);
    _worker.join();
    _started = false;
}

bool JsonUdpConnect::IsStarted() {
    return _started;
}

ErrInfo JsonUdpConnect::SetDefaultSendAddr(const SockAddr& addr) {
    // The manager keeps the one guarded copy that the reactor and the worker read.
    return _manager->SetDefaultSendAddr(addr);
}

SockAddr JsonUdpConnect::GetHostAddr() const {
    return _manager->GetHostAddr();
}

SockAddr JsonUdpConnect::GetDefaultSendAddr() const {
    return _manager->GetDefaultSendAddr();
}

ErrInfo JsonUdpConnect::SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) {
    return _manager->SendDirect(msg, to);
}

// Success means queued, not delivered; the outcome comes later through OnMsgDelivered or OnError.
// The caller's message is changed: Att is set to the attachment length, and a split message loses
// its Attachment bytes to the segments.
ErrInfo JsonUdpConnect::Send(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) {
    msg->Att = msg->Attachment.size();
    const size_t segment = _info.segmentSize;
    if (msg->Attachment.size() <= segment) {
        std::lock_guard<std::mutex> lock(_sendLock);
        _outgoing.PushBack(OutgoingMsg{msg, msg, to});
    } else {
        const size_t total = msg->Attachment.size();
        // Rounds up. 2500 bytes in segments of 1000 give (2500 + 999) / 1000 = 3, with lengths
        // 1000, 1000 and 500. Exactly 1000 bytes do not get here and travel with the message
        // itself.
        const uint32_t count = uint32_t((total + segment - 1) / segment);
        std::vector<OutgoingMsg> entries;
        entries.reserve(count + 1);
        entries.push_back(OutgoingMsg{msg, msg, to});
        for (uint32_t i = 0; i < count; ++i) {
            auto seg = std::make_shared<JsonMsgAtt>();
            seg->LeaderId = msg->MsgId;
            seg->SegCount = count;
            seg->SegNumber = i;
            const size_t from = size_t(i) * segment;
            const size_t len = std::min(segment, total - from);
            seg->Attachment.assign(msg->Attachment.begin() + from, msg->Attachment.begin() + from + len);
            seg->Att = len;
            entries.push_back(OutgoingMsg{msg, std::move(seg), to});
        }
        msg->Attachment.clear();
        // One message's datagrams stay together: entries of other callers come only before or
        // after the whole group.
        std::lock_guard<std::mutex> lock(_sendLock);
        for (auto& entry : entries)
            _outgoing.PushBack(std::move(entry));
    }
    SetEvent(_event);
    return ErrInfo();
}

ConnectionStatistic JsonUdpConnect::Statistics() const {
    ConnectionStatistic s;
    s.MsgSent = _stats.MsgSent;
    s.MsgReceived = _stats.MsgReceived;
    s.RepeatMsgSent = _stats.RepeatMsgSent;
    s.RepeatAckSent = _stats.RepeatAckSent;
    s.DupMsgReceived = _stats.DupMsgReceived;
    s.DupAckReceived = _stats.DupAckReceived;
    s.MaxAckMs = _stats.MaxAckMs;
    s.PingsSent = _stats.PingsSent;
    s.PingsReceived = _stats.PingsReceived;
    s.PingsAcknowledged = _stats.PingsAcknowledged;
    return s;
}

// Called from both the worker and the reactor thread, so a receiver's OnError must cope with
// either.
void JsonUdpConnect::_ReportError(ErrInfo error) {
    if (_info.receiver != nullptr)
        _info.receiver->OnError(this, std::move(error));
}

// ---- sending (worker thread) ----

void JsonUdpConnect::_Process() {
    _lastActivityMs = _NowMs();
    {
        std::lock_guard<std::mutex> lock(_currentLock);
        // A datagram still in flight from an earlier run stays in _current. Resetting the count
        // gives it a fresh set of transmissions.
        _repetitions = 0;
    }
    while (!_stopRequest) {
        bool inFlight;
        {
            std::lock_guard<std::mutex> lock(_currentLock);
            inFlight = _current.IsValid();
        }
        // The short wait lets an overdue repetition be noticed within about a millisecond.
        // Otherwise 100 ms is enough, as new work signals the event.
        WaitForSingleObject(_event, (_info.repeatIntervalMs > 0 && inFlight) ? 1 : 100);
        if (_stopRequest)
            break;
        try {
            _SendStep();
            std::shared_ptr<JsonMsg> delivered;
            if (_delivered.TryPopFront(delivered)) {
                if (_info.receiver != nullptr)
                    _info.receiver->OnMsgDelivered(this, delivered);
                // One entry is handled per round and the wait has consumed the signal, so it is
                // set again to take further entries without a delay.
                SetEvent(_event);
            }
            InternalMsg incoming;
            if (_incoming.TryPopFront(incoming)) {
                if (_info.receiver != nullptr)
                    _info.receiver->OnMsgReceived(this, incoming.Msg, incoming.From);
                SetEvent(_event);
            }
            _PingIfNeeded();
        } catch (const std::exception& e) {
            // UTF8_UTF16 takes any bytes: a text that is not UTF-8 arrives as ASCII with "?".
            ErrInfo ei(ERR_LOCATION);
            ei.StrError(text::UTF8_UTF16(e.what()));
            _ReportError(std::move(ei));
        }
    }
}

void JsonUdpConnect::_SendDatagram(const OutgoingMsg& entry) {
    ErrInfo ei = _manager->SendDirect(entry.Datagram, entry.Destination);
    // A failed send leaves the entry current: it goes out again at the next interval.
    if (!ei.IsOk())
        _ReportError(std::move(ei));
}

void JsonUdpConnect::_SendStep() {
    OutgoingMsg toSend;
    bool giveUp = false;
    {
        std::lock_guard<std::mutex> lock(_currentLock);
        if (!_current.IsValid()) {
            OutgoingMsg next;
            if (_outgoing.TryPopFront(next) && next.IsValid()) {
                _current = std::move(next);
                // Marks the first transmission, so _repetitions starts at 1. toSend is a copy with
                // its own shared pointers and stays usable if an acknowledgement clears _current
                // before the send.
                _sendTime = HRT_GetNs100();
                _repetitions = 1;
                toSend = _current;
            }
        } else if (_info.repeatIntervalMs > 0) {
            // With a repeat interval of 0 this branch is not entered: the datagram is neither
            // repeated nor given up and waits for its acknowledgement.
            const uint64_t now = HRT_GetNs100();
            // The clock counts 100-ns units, 10000 to the millisecond, so an interval of 200 ms is
            // 2000000 units. With a repeat count of 3 the datagram goes out at about 0, 200 and
            // 400 ms and is given up after 600 ms.
            if (now - _sendTime > uint64_t(_info.repeatIntervalMs) * 10000) {
                if (_repetitions >= _info.repeatCount) {
                    giveUp = true;
                } else {
                    ++_repetitions;
                    _sendTime = now;
                    toSend = _current;
                    _stats.RepeatMsgSent++;
                }
            }
        }
    }
    // Sent outside the lock: the send time is set first, so an acknowledgement racing the
    // send measures from it, and a repetition overtaken by its acknowledgement is harmless.
    if (toSend.IsValid())
        _SendDatagram(toSend);
    if (giveUp)
        _GiveUpCurrent();
}

// Drops the timed-out datagram and the queued segments of the same message, which are useless to
// the peer without it. If segment 0 of 3 fails, segments 1 and 2 go too, and the next message
// stays at the front. The closing throw is the way to report this: _Process catches it, calls
// OnError and carries on.
void JsonUdpConnect::_GiveUpCurrent() {
    OutgoingMsg failed;
    {
        std::lock_guard<std::mutex> lock(_currentLock);
        // Only the worker fills _current, so this finds either the datagram that timed out or
        // nothing.
        failed = std::move(_current);
        _current.Clear();
    }
    if (!failed.IsValid())
        return;  // acknowledged meanwhile
    const auto* seg = dynamic_cast<const JsonMsgAtt*>(failed.Datagram.get());
    const uint32_t group = seg != nullptr ? seg->LeaderId : failed.Datagram->MsgId;
    // Only the worker takes entries, so the one that does not belong to the group can be put
    // back in front unchanged.
    OutgoingMsg next;
    while (_outgoing.TryPopFront(next)) {
        const auto* nextSeg = dynamic_cast<const JsonMsgAtt*>(next.Datagram.get());
        if (nextSeg == nullptr || nextSeg->LeaderId != group) {
            _outgoing.PushFront(std::move(next));
            break;
        }
    }
    throw ErrException(std::string("Protocol error. No ack received"));
}

void JsonUdpConnect::_PingIfNeeded() {
    if (!_info.pingEnabled || !_manager->GetDefaultSendAddr().IsSet())
        return;
    const int64_t now = _NowMs();
    if (now - _lastActivityMs.load() < int64_t(_info.pingIntervalMs))
        return;
    // The ping takes the normal queue with an unset address, meaning the default one. It is
    // therefore acknowledged, repeated and given up like any message, and a dead link shows up as
    // an error.
    Send(std::make_shared<JsonMsgPing>(), SockAddr()).Silent();
    _lastActivityMs = now;
    _stats.PingsSent++;
}

// ---- receiving (reactor thread) ----

void JsonUdpConnect::OnMsgDelivered(IJsonUdpManager*, const std::shared_ptr<JsonMsg>&) {}

void JsonUdpConnect::OnError(IJsonUdpManager*, ErrInfo error) {
    _ReportError(std::move(error));
}

bool JsonUdpConnect::_AcceptSender(const SockAddr& from) {
    // A device-control connection talks to one peer: anything else on the port is not to be
    // acknowledged, completed or joined. Discovery (no default address) hears everyone.
    const SockAddr defaultAddr = _manager->GetDefaultSendAddr();
    if (!defaultAddr.IsSet() || from == defaultAddr)
        return true;
    std::lock_guard<std::mutex> lock(_currentLock);
    // Lets in the peer of a message sent to an explicit address other than the default, but only
    // while that datagram is in flight. Without this its acknowledgement would be ignored.
    return _current.IsValid() && _current.Destination.IsSet() && from == _current.Destination;
}

void JsonUdpConnect::OnMsgReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) {
    if (!_AcceptSender(from))
        return;
    _lastActivityMs = _NowMs();
    if (dynamic_cast<const JsonMsgAck*>(msg.get()) != nullptr) {
        std::shared_ptr<JsonMsg> completed;
        bool matched = false;
        uint64_t sendTime = 0;
        {
            std::lock_guard<std::mutex> lock(_currentLock);
            if (_current.IsValid() && msg->AckMsgId == _current.Datagram->MsgId) {
                matched = true;
                // The user hears of a message once, when its last datagram is acknowledged.
                // MsgSent counts datagrams instead: a leader with 3 segments adds 4.
                if (_current.IsLastInSequence())
                    completed = _current.Leader;
                if (_current.Leader->Msg == L"ping")
                    _stats.PingsAcknowledged++;
                sendTime = _sendTime;
                _current.Clear();
            }
        }
        if (matched) {
            if (completed)
                _delivered.PushBack(std::move(completed));
            _stats.MsgSent++;
            const uint32_t ms = uint32_t((HRT_GetNs100() - sendTime) / 10000);
            uint32_t seen = _stats.MaxAckMs.load();
            // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
            // once the stored value is at least ms. The time runs from the latest transmission,
            // not the first.
            while (ms > seen && !_stats.MaxAckMs.compare_exchange_weak(seen, ms)) {
            }
        } else {
            _stats.DupAckReceived++;
        }
        SetEvent(_event);
        return;
    }
    // Duplicates are acknowledged as well, since a repetition can mean that the earlier
    // acknowledgement was lost. It bypasses the queue, so it neither waits for the datagram in
    // flight nor expects an answer.
    ErrInfo acked = _manager->SendDirect(std::make_shared<JsonMsgAck>(msg->MsgId), from);
    if (!acked.IsOk())
        _ReportError(std::move(acked));
    // Remembering one message is enough for a peer that sends its next datagram only after the
    // previous one is acknowledged.
    if (_lastReceived && _lastReceived->MsgId == msg->MsgId && _lastReceivedFrom == from) {
        _stats.DupMsgReceived++;
        _stats.RepeatAckSent++;
    } else {
        _lastReceived = msg;
        _lastReceivedFrom = from;
        _HandleIncomingMessage(msg, from);
        _stats.MsgReceived++;
    }
    if (msg->Msg == L"ping")
        _stats.PingsReceived++;
    SetEvent(_event);
}

// In a message being assembled, Attachment already has its full size and Att counts the bytes
// filled so far. For 2500 bytes in segments of 1000, Att goes from 0 to 1000, 2000 and 2500, and
// the message is queued when the segment count reaches 3.
void JsonUdpConnect::_HandleIncomingMessage(const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) {
    auto* seg = dynamic_cast<JsonMsgAtt*>(msg.get());
    if (!_pending) {
        if (seg != nullptr)
            return;
        if (msg->Attachment.empty() || msg->Att >= msg->Attachment.size()) {
            _incoming.PushBack(InternalMsg{msg, from});
            return;
        }
        // Fewer bytes arrived than "att" declares: the rest follows as segments.
        _pending = msg;
        _pendingFrom = from;
        _pendingSegments = 0;
        return;
    }
    // A segment of another message or from another sender is not joined, and it does not
    // break the transfer in progress either.
    if (seg != nullptr && (seg->LeaderId != _pending->MsgId || !(from == _pendingFrom)))
        return;
    const uint64_t room = _pending->Attachment.size() - _pending->Att;
    // Checked before the copy: the segment must be the next in order, state its true length and
    // fit the space left, or the copy could write past the end. A failed check abandons the whole
    // transfer.
    if (seg == nullptr || seg->SegNumber != _pendingSegments || seg->Att != seg->Attachment.size() ||
        seg->Att > room) {
        _pending.reset();
        return;
    }
    std::copy(seg->Attachment.begin(), seg->Attachment.end(), _pending->Attachment.begin() + _pending->Att);
    _pending->Att += seg->Att;
    ++_pendingSegments;
    if (_pendingSegments == seg->SegCount) {
        auto done = std::move(_pending);
        _pending.reset();
        // A transfer whose segments add up to less than the announced length is dropped, so the
        // receiver does not see a partly filled attachment.
        if (done->Att == done->Attachment.size())
            _incoming.PushBack(InternalMsg{std::move(done), _pendingFrom});
    }
}

}  // namespace Network
