/*
 * Carries one RTP stream from its sockets to the audio cycle. Arriving datagrams go straight to
 * the receiver named in the description, not into the ring; packets enter the ring through
 * AddPacket and leave through GetPacket, one slot per call. Both work from the shared head index,
 * so each GetPacket call shifts what a given position means. Sockets exist only between
 * InitSockets and Stop.
 */
#include "network/RtpRecvChan.h"

#include "debuglog/IDebugLog.h"
#include "debuglog/RtLog.h"
#include "env/Environment.h"
#include "json/ComponentInfo.h"
#include "network/RtpPacket.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace Network {

std::shared_ptr<RtpRecvChan> RtpRecvChan::Create(const ComponentInfo& info, INetManager& reactor,
                                                 const RtpRecvChanInfoEx& description, bool autoSock) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    return std::shared_ptr<RtpRecvChan>(new RtpRecvChan(info, reactor, description, autoSock));
}

RtpRecvChan::RtpRecvChan(const ComponentInfo& info, INetManager& reactor, const RtpRecvChanInfoEx& description,
                         bool autoSock)
    : _name(info.Name.empty() ? std::wstring(L"RtpRecvChan") : info.Name),
      _info(description),
      _reactor(reactor),
      _ring(description.BufSize),
      _autoSock(autoSock) {
    Environment env;
    _log = env->DebugLog();
    // Stream changes are logged unless a debug log exists and reports state 1 for "RtpStreams".
    _logStream = !(_log && _log->GetLogStreamState(L"RtpStreams") == 1);
    // Converted once here so that GetPacket need not convert the name in the audio cycle.
    _nameUtf8 = text::UTF16_UTF8(_name);
}

RtpRecvChan::~RtpRecvChan() {
    Stop();
}

void RtpRecvChan::InitSockets() {
    const SockAddr* addrs[2] = {&_info.Addr, &_info.Addr2};
    for (unsigned i = 0; i < 2; ++i) {
        if (!addrs[i]->IsSet())
            continue;
        if (_log)
            _log->LogRecord(wstring_format(L"RtpRecvChan \"%ls\": Init: RTP input #%u at %ls", _name.c_str(), i,
                                           addrs[i]->ToString().c_str()),
                            2);
        _socks[i] = _autoSock ? CreateUdpSockAuto(_reactor) : CreateUdpSock(_reactor);
        UdpSockInfo si;
        si.recvAddr = *addrs[i];
        si.maxDatagramSize = 1472;
        si.loadFactor = 1000;
        // Needs an owning shared_ptr, which does not exist yet during construction; that is why
        // the sockets are opened here and not in the constructor.
        si.receiver = weak_from_this();
        si.syncSend = true;
        si.sendQueueSize = 100;
        si.waitWhenBusy = true;
        ErrInfo opened = _socks[i]->Open(si);  // a failure is logged when it is dropped
    }
}

void RtpRecvChan::Stop() {
    for (unsigned i = 0; i < 2; ++i) {
        if (!_socks[i])
            continue;
        if (_log)
            _log->LogRecord(wstring_format(L"RtpRecvChan \"%ls\": Stop: RTP input #%u at %ls", _name.c_str(), i,
                                           _socks[i]->GetUdpSockInfo().recvAddr.ToString().c_str()),
                            2);
        _socks[i]->Close();
        // An emptied slot is skipped next time, so the destructor may call Stop again after an
        // explicit call.
        _socks[i].reset();
    }
}

void RtpRecvChan::OnDatagramReceived(IUdpSock*, std::unique_ptr<Packet> datagram, const SockAddr& from) {
    if (_info.Receiver != nullptr)
        _info.Receiver->OnRtpPacketReceived(this, std::move(datagram), from);
}

void RtpRecvChan::OnError(IUdpSock*, ErrInfo error) {
    error.Silent();
}

void RtpRecvChan::AddPacket(std::shared_ptr<Packet> packet, uint32_t position) {
    // Also covers an empty ring, where the modulo below would divide by zero.
    if (position >= _ring.size())
        return;
    // With 8 slots and the head at 6, position 3 lands in slot (6 + 3) % 8 = 1. A packet already
    // there is replaced.
    _ring[(_head + position) % _ring.size()] = std::move(packet);
}

std::shared_ptr<Packet> RtpRecvChan::GetPacket() {
    if (_ring.empty())
        return nullptr;
    std::shared_ptr<Packet> packet = std::move(_ring[_head]);
    _ring[_head].reset();
    // The head moves on even when the slot was empty, so a missing packet uses up its turn and
    // later ones keep their place.
    _head = _head + 1 == _ring.size() ? 0 : _head + 1;
    const bool got = packet != nullptr;
    // This runs in the audio cycle: the real-time ring, never the log's own queue.
    if (got != _streamOk && _logStream) {
        if (got)
            rtlog::Write(2, "%s: Stream OK", _nameUtf8.c_str());
        else
            rtlog::Write(2, "%s: Stream ERROR", _nameUtf8.c_str());
    }
    // Starts out false, so empty slots before the first packet log no error.
    _streamOk = got;
    return packet;
}

uint32_t RtpRecvChan::ChannelCount() const {
    return _info.PayloadType == 0 ? 2 : RtpHeader::AudioNumChannelsFromPayloadType(_info.PayloadType);
}

bool RtpRecvChan::Accepts(const Packet& packet, const SockAddr& from) const {
    if (_info.ExpectedPeer.IsSet()) {
        if (_info.ExpectedPeer.GetIPasBin() != from.GetIPasBin())
            return false;
        // An expected port of 0 matches any source port.
        if (_info.ExpectedPeer.GetPort() != 0 && _info.ExpectedPeer.GetPort() != from.GetPort())
            return false;
    }
    const RtpHeader* h = GetHeader(packet);
    if (h == nullptr || h->Version() != 2 || !h->IsAudioPayload())
        return false;
    // Compares channel counts, not type numbers, so another audio type with the same count is
    // accepted.
    return h->AudioPayloadChannels() == ChannelCount();
}

}  // namespace Network
