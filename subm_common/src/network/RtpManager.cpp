/*
 * Files received RTP packets by sequence number into a window shared by the receive channels, and
 * numbers outgoing packets from one common pair of counters. The first accepted packet locks the
 * window; after that OnRtpPacketReceived stores each packet at its offset from _seqNumPos, and
 * RecvPackets takes one packet per channel and moves the window on by one. An advancing timestamp
 * makes CallSync tick the targets, so a target that reads once per tick keeps pace with the
 * stream. _recvLock guards the receive list and the window, but is released before channels are
 * stopped and before the timestamp tick goes out.
 */
#include "network/RtpManager.h"

#include "debuglog/IDebugLog.h"
#include "debuglog/RtLog.h"
#include "env/Environment.h"
#include "json/ComponentInfo.h"
#include "network/RtpAudioManager.h"
#include "network/RtpRecvChan.h"
#include "network/RtpSendChan.h"
#include "text/string_format.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace Network {

namespace rtp_manager_impl {

using RtpRecvLock = LockGuard<DebugMutex<std::mutex>>;
// A receive lock held this long is reported by the lock guard.
constexpr uint32_t kRecvLockReportMs = 5;

}  // namespace rtp_manager_impl

using namespace rtp_manager_impl;

std::unique_ptr<IRtpManager> RtpFactory::CreateRtpManager(const ComponentInfo& info, INetManager& netManager) {
    return std::make_unique<RtpManager>(info, netManager);
}

std::unique_ptr<IRtpAudioManager> RtpFactory::CreateRtpAudioManager(const ComponentInfo& info,
                                                                    INetManager& netManager) {
    return std::make_unique<RtpAudioManager>(info, netManager);
}

// Both histogram names are built from _name. That works because the class declares _name before
// them: members are initialised in declaration order, not in the order written here.
RtpManager::RtpManager(const ComponentInfo& info, INetManager& reactor)
    : _name(info.Name.empty() ? std::wstring(L"RtpManager") : info.Name),
      _reactor(reactor),
      _sendHist(wstring_format(L"%ls.Send", _name.c_str())),
      _recvHist(wstring_format(L"%ls.Recv", _name.c_str())) {
    _nameUtf8 = text::UTF16_UTF8(_name);
    Environment env;
    _log = env->DebugLog();
    _sendHist.Setup(HistogramMode(0), 1, int64_t(hrt::GetClockFreq()), 1000, 0, 50);
    _recvHist.Setup(HistogramMode(0), 1, int64_t(hrt::GetClockFreq()), 1000, 0, 50);
    // clear() keeps this capacity, so a processor that returns up to eight packets causes no
    // growth during SendPackets.
    _ioOut.reserve(8);
    if (_log)
        _log->LogRecord(wstring_format(L"RtpManager \"%ls\": Created", _name.c_str()), 1);
}

RtpManager::~RtpManager() {
    // The channels hold only a plain pointer to this manager: their sockets are closed (which
    // waits for a callback in progress) before it goes.
    _StopChannels(_TakeRecvChannels());
    _sendChans.clear();
    if (_log)
        _log->LogRecord(wstring_format(L"RtpManager \"%ls\": Destroyed", _name.c_str()), 1);
}

// The targets form a set, so adding one twice still gives it a single call per tick.
void RtpManager::AddTarget(ISyncTarget* target) {
    _targets.insert(target);
}

ErrInfo RtpManager::DelTarget(ISyncTarget* target) {
    ErrInfo ei(ERR_LOCATION);
    if (_targets.erase(target) == 0)
        ei.StrError(L"Sync target not found");
    return ei;
}

// May be called again to reconfigure. The settings are checked first, so a rejected info leaves
// the present channels and sizes as they were. Send channels are rebuilt from info, so what was
// set on the old ones through SetSendChanAddr or SetPayloadType does not carry over.
ErrInfo RtpManager::Init(const RtpManagerInfo& info) {
    ErrInfo ei = info.IsValid();
    if (!ei.IsOk())
        return ei;
    _sampleFreq = info.SampleFreq;
    _packetSmplSize = info.PacketSmplSize;
    _bufSize = info.BufSize;
    _posInBuf = info.PosInBuf;
    _useAutoSock = info.UseAutoSock;
    if (_log)
        _log->LogRecord(wstring_format(L"RtpManager \"%ls\": Init: FS = %u Packet samples = %u", _name.c_str(),
                                       _sampleFreq, _packetSmplSize),
                        1);
    std::vector<std::shared_ptr<RtpRecvChan>> recv;
    for (size_t k = 0; k < info.RecvChans.size(); ++k) {
        RtpRecvChanInfoEx ex;
        // Only the base part comes from the caller. The channel is also given the same _bufSize
        // that bounds the offsets later passed to AddPacket.
        static_cast<RtpRecvChanInfo&>(ex) = info.RecvChans[k];
        ex.Receiver = this;
        ex.BufSize = _bufSize;
        auto chan = RtpRecvChan::Create(ComponentInfo{wstring_format(L"%ls.Recv[%d]", _name.c_str(), int(k))},
                                        _reactor, ex, _useAutoSock);
        recv.push_back(std::move(chan));
    }
    // The old channels stop before the new ones listen (they may share addresses).
    std::vector<std::shared_ptr<RtpRecvChan>> old;
    {
        RtpRecvLock lock(_recvLock, kRecvLockReportMs, L"Init");
        old.swap(_recvChans);
        // A copy, not a move: `recv` is needed again for InitSockets, which runs after the lock is
        // released.
        _recvChans = recv;
    }
    _StopChannels(std::move(old));
    for (auto& chan : recv)
        chan->InitSockets();
    _sendChans.clear();
    for (size_t k = 0; k < info.SendChans.size(); ++k) {
        // A send channel gets the settings of the receive channel with its index. With two receive
        // and three send channels, send channel 2 gets a default RtpRecvChanInfo.
        const RtpRecvChanInfo local = k < info.RecvChans.size() ? info.RecvChans[k] : RtpRecvChanInfo();
        _sendChans.push_back(std::make_shared<RtpSendChan>(
            ComponentInfo{wstring_format(L"%ls.Send[%d]", _name.c_str(), int(k))}, _reactor, info.SendChans[k],
            local, _useAutoSock));
    }
    return ei;
}

// Only raises the flag behind IsStarted. The receive sockets are set up by Init, and arriving
// packets are handled whatever the flag says.
ErrInfo RtpManager::Start() {
    _started = true;
    if (_log)
        _log->LogRecord(wstring_format(L"RtpManager \"%ls\": Started", _name.c_str()), 1);
    return ErrInfo(ERR_LOCATION);
}

// Drops the channels as well as the flag, so Start alone does not resume the streams: Init has to
// build the channels again.
void RtpManager::Stop() {
    _started = false;
    _StopChannels(_TakeRecvChannels());
    _sendChans.clear();
    if (_log)
        _log->LogRecord(wstring_format(L"RtpManager \"%ls\": Stopped", _name.c_str()), 1);
    _sendHist.PrintReset();
    _recvHist.PrintReset();
}

// Swapping under the lock leaves an empty list for a callback still running, while the returned
// pointers keep the channels alive until _StopChannels is done with them.
std::vector<std::shared_ptr<RtpRecvChan>> RtpManager::_TakeRecvChannels() {
    std::vector<std::shared_ptr<RtpRecvChan>> taken;
    RtpRecvLock lock(_recvLock, kRecvLockReportMs, L"TakeRecvChannels");
    taken.swap(_recvChans);
    return taken;
}

void RtpManager::_StopChannels(std::vector<std::shared_ptr<RtpRecvChan>> channels) {
    // Outside the receive lock: closing a socket waits for its receive callback, which takes
    // the receive lock.
    for (auto& chan : channels)
        chan->Stop();
}

// `output` picks the channel's destination: 0 for SetSendChanAddr, 1 for SetSendChanAddr2.
ErrInfo RtpManager::_SetSendAddr(uint32_t k, uint32_t output, const SockAddr& to, const SockAddr& local) {
    if (k >= _sendChans.size())
        return ErrInfo(ERR_LOCATION).StrError(L"Incorrect channel index");
    return _sendChans[k]->SetSendAddr(output, to, local);
}

ErrInfo RtpManager::SetSendChanAddr(uint32_t k, const SockAddr& to, const SockAddr& local) {
    return _SetSendAddr(k, 0, to, local);
}

ErrInfo RtpManager::SetSendChanAddr2(uint32_t k, const SockAddr& to, const SockAddr& local) {
    return _SetSendAddr(k, 1, to, local);
}

ErrInfo RtpManager::SetPayloadType(uint32_t k, uint8_t type) {
    ErrInfo ei(ERR_LOCATION);
    if (k >= _sendChans.size())
        return ei.StrError(L"Incorrect channel index");
    _sendChans[k]->SetPayloadType(type);
    return ei;
}

bool RtpManager::IsStreamOk(uint32_t k) {
    RtpRecvLock lock(_recvLock, kRecvLockReportMs, L"IsStreamOk");
    return k < _recvChans.size() && _recvChans[k]->IsStreamOk();
}

// Continues a wrapping 16- or 32-bit counter in 64 bits by adding the signed shortest distance
// from `previous`. With 16 bits, 65535 followed by 0 gives a difference of 1 and so 65536; a late
// 65535 after 65536 gives -1 and so 65535. A jump of half the range or more counts as backwards.
int64_t RtpManager::_Extend(int64_t previous, uint32_t value, int bits) {
    const uint64_t mask = bits == 16 ? 0xFFFFull : 0xFFFFFFFFull;
    const uint64_t diff = (uint64_t(value) - uint64_t(previous)) & mask;
    const int64_t d = bits == 16 ? int64_t(int16_t(uint16_t(diff))) : int64_t(int32_t(uint32_t(diff)));
    return previous + d;
}

void RtpManager::OnRtpPacketReceived(RtpRecvChan* channel, std::unique_ptr<Packet> packet, const SockAddr& from) {
    if (!packet || channel == nullptr)
        return;
    if (!channel->Accepts(*packet, from)) {
        channel->CountDropped();
        return;
    }
    const RtpHeader* h = GetHeader(*packet);
    const uint16_t seq = h->SeqNum();
    const uint32_t ts = h->Timestamp();
    // Noted under the lock and delivered after it, because a target may call RecvPackets from its
    // tick and that takes the same lock.
    bool tick = false;
    long tickTime = 0;
    {
        RtpRecvLock lock(_recvLock, kRecvLockReportMs, L"OnRtpPacketReceived");
        bool relock = !_locked;
        int64_t e = seq;
        if (_locked) {
            e = _Extend(_seqNum, seq, 16);
            const int64_t oldSeqNum = _seqNum;
            // Only a packet newer than all before it moves _seqNum. The same number arriving on
            // another channel, or a late packet, is merely filed below.
            if (e > _seqNum) {
                _seqNum = e;
                _recvHist.BeginTime(hrt::GetClock());
                if (_minute.CheckMinue()) {
                    rtlog::Write(3, "STATISTICS: %s: SeqNumPos=%lld, SeqNum=%lld, PosInBuf=%lld", _nameUtf8.c_str(),
                                 (long long)_seqNumPos, (long long)_seqNum, (long long)(e - _seqNumPos));
                    for (size_t k = 0; k < _recvChans.size(); ++k)
                        if (_recvChans[k]->DroppedCount() != 0)
                            rtlog::Write(3, "STATISTICS: %s.Recv[%d]: Dropped=%llu", _nameUtf8.c_str(), int(k),
                                         (unsigned long long)_recvChans[k]->DroppedCount());
                }
            }
            const int64_t t = _Extend(_lastTimestamp, ts, 32);
            // Channels that carry the same timestamp produce one tick between them, since only the
            // first of them advances it.
            if (t > _lastTimestamp) {
                _lastTimestamp = t;
                tick = true;
            }
            // Sync is lost when the reads have passed the newest packet, or when this packet lies
            // beyond the window's end. With a size of 9 and a position of 5, locking at 100 gives
            // a window of 95 to 103; packet 104 arriving before any read breaks it.
            if (_seqNum < _seqNumPos || e >= _seqNumPos + int64_t(_bufSize)) {
                _locked = false;
                rtlog::Write(0, "%s: RTP sync LOST: SeqNumPos=%lld, SeqNum=%lld, seq_num=%lld, old_seq_num=%lld, PosInBuf=%lld",
                             _nameUtf8.c_str(), (long long)_seqNumPos, (long long)_seqNum, (long long)e,
                             (long long)oldSeqNum, (long long)(e - _seqNumPos));
                relock = true;
            }
        }
        if (relock) {
            tick = true;
            // Time -1 announces a new lock rather than a stream position. It is sent with
            // _recvLock held, so a target must not call RecvPackets, IsStreamOk or GetTiming in
            // response to it.
            CallSync(-1);
            _locked = true;
            _lastTimestamp = ts;
            _seqNum = e = seq;
            // The read position starts _posInBuf packets behind this one, which leaves that much
            // room for late arrivals. It may be negative: sequence number 2 with a position of 5
            // gives -3, and the signed 64-bit type keeps the offsets right.
            _seqNumPos = int64_t(seq) - int64_t(_posInBuf);
            rtlog::Write(0, "%s: RTP sync LOCK: SeqNumPos=%lld, SeqNum=%lld, PosInBuf=%lld", _nameUtf8.c_str(),
                         (long long)_seqNumPos, (long long)seq, (long long)_posInBuf);
        }
        // A packet from before the window has missed its read and is let go here without being
        // counted as dropped.
        if (e >= _seqNumPos && e < _seqNumPos + int64_t(_bufSize))
            channel->AddPacket(std::shared_ptr<Packet>(std::move(packet)), uint32_t(e - _seqNumPos));
        tickTime = long(_lastTimestamp);
    }
    if (tick)
        CallSync(tickTime);
}

// Has to be called once per packet time, since it moves the window whether or not packets came.
// Taking the packets and moving _seqNumPos share one lock because AddPacket offsets are counted
// from that position.
void RtpManager::RecvPackets(std::vector<std::shared_ptr<Packet>>& out) {
    RtpRecvLock lock(_recvLock, kRecvLockReportMs, L"RecvPackets");
    out.resize(_recvChans.size());
    for (size_t k = 0; k < _recvChans.size(); ++k)
        out[k] = _recvChans[k]->GetPacket();
    _seqNumPos += 1;
}

// The packets of one call carry the same sequence number and timestamp. Both counters advance once
// per call even where a packet is missing, so the streams stay aligned: with 48 samples per packet
// the timestamps run 0, 48, 96.
void RtpManager::SendPackets(const std::vector<std::shared_ptr<Packet>>& packets) {
    _sendHist.BeginTime(hrt::GetClock());
    for (size_t k = 0; k < _sendChans.size(); ++k) {
        if (k >= packets.size() || !packets[k])
            continue;
        RtpHeader* h = GetHeader(*packets[k]);
        if (h == nullptr)
            continue;
        h->SetSeqNum(uint16_t(_sendSeqNum & 0xFFFF));
        h->SetTimestamp(uint32_t(_sendTimestamp & 0xFFFFFFFF));
        if (_ioProcessor != nullptr) {
            RtpPacket rp(packets[k]);
            _ioOut.clear();
            // False means the processor has replaced the packet: those in _ioOut are sent and the
            // original is not. On true the original goes out and _ioOut is ignored. The header is
            // stamped beforehand, so the processor sees the final numbers.
            if (!_ioProcessor->ProcessSendPacket(rp, _ioOut)) {
                for (auto& p : _ioOut)
                    if (p.GetPacket())
                        _sendChans[k]->Send(p.GetPacket()).Silent();
                continue;
            }
        }
        const RtpSendChanInfo& sc = _sendChans[k]->GetSendChanInfo();
        if (sc.Addr.IsSet() || sc.Addr2.IsSet()) {
            ErrInfo sent = _sendChans[k]->Send(packets[k]);
        }
    }
    _sendSeqNum += 1;
    _sendTimestamp += _packetSmplSize;
}

// Runs the targets one after another in the calling thread. A target must not remove itself from
// within OnSync, as the loop would continue from an erased element.
void RtpManager::CallSync(long time) {
    for (ISyncTarget* target : _targets)
        target->OnSync(this, time, int(_sampleFreq));
}

// An index without a channel gives 0. No lock is taken, so this must not run while Init or Stop
// replaces the list.
uint32_t RtpManager::RecvChanChannelsCount(uint32_t k) const {
    return k < _recvChans.size() ? _recvChans[k]->ChannelCount() : 0;
}

uint32_t RtpManager::SendChanChannelsCount(uint32_t k) const {
    return k < _sendChans.size()
               ? RtpHeader::AudioNumChannelsFromPayloadType(_sendChans[k]->GetSendChanInfo().PayloadType)
               : 0;
}

uint8_t RtpManager::SendChanPayloadType(uint32_t k) const {
    return k < _sendChans.size() ? _sendChans[k]->GetSendChanInfo().PayloadType : 0;
}

uint32_t RtpManager::RecvMonoChannelsCount() const {
    uint32_t n = 0;
    for (uint32_t k = 0; k < _recvChans.size(); ++k)
        n += RecvChanChannelsCount(k);
    return n;
}

uint32_t RtpManager::SendMonoChannelsCount() const {
    uint32_t n = 0;
    for (uint32_t k = 0; k < _sendChans.size(); ++k)
        n += SendChanChannelsCount(k);
    return n;
}

uint64_t RtpManager::DroppedCount(uint32_t k) const {
    return k < _recvChans.size() ? _recvChans[k]->DroppedCount() : 0;
}

// The pointer is borrowed from the list and must not be kept across Init or Stop.
RtpRecvChan* RtpManager::RecvChannel(uint32_t k) const {
    return k < _recvChans.size() ? _recvChans[k].get() : nullptr;
}

// Copied under the lock, so the four values belong to the same moment.
RtpManager::Timing RtpManager::GetTiming() {
    RtpRecvLock lock(_recvLock, kRecvLockReportMs, L"GetTiming");
    return Timing{_locked, _seqNumPos, _seqNum, _lastTimestamp};
}

}  // namespace Network
