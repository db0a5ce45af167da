/*
 * Moves audio between float buffers and RTP packets on top of an inner RtpManager that carries the
 * packets. The buffers form one flat list of mono channels, in which each RTP channel takes the
 * next run of entries. RecvAudio fetches a cycle's packets and unpacks them, with silence for what
 * is absent or doesn't fit; SendAudio fills packets from a pool per channel and hands them over
 * together. Sync ticks from the inner manager go on to this object's own targets.
 */
#include "network/RtpAudioManager.h"

#include <algorithm>

#include "debuglog/IDebugLog.h"
#include "debuglog/RtLog.h"
#include "env/Environment.h"
#include "network/RtpManager.h"
#include "network/RtpPacket.h"
#include "network/RtpRecvChan.h"
#include "time/hrt.h"

namespace Network {

namespace rtp_audio_manager_impl {

// A receive cycle that takes this long is reported.
constexpr uint64_t kRtpAudioSlowCycleMs = 5;

void ZeroRtpBuffersFrom(const std::vector<float*>& buffers, size_t from, uint32_t frames) {
    for (size_t i = from; i < buffers.size(); ++i)
        if (buffers[i] != nullptr)
            std::fill_n(buffers[i], frames, 0.0f);
}

}  // namespace rtp_audio_manager_impl

using namespace rtp_audio_manager_impl;

RtpAudioManager::RtpAudioManager(const ComponentInfo& info, INetManager& reactor)
    : _inner(std::make_shared<RtpManager>(info, reactor)) {
    Environment env;
    _log = env->DebugLog();
    _inner->AddTarget(this);
    _recvPackets.reserve(16);
    _sendPackets.reserve(16);
}

RtpAudioManager::~RtpAudioManager() {
    // The inner manager was given this object as a raw pointer, so it is unregistered before the
    // members go away.
    _inner->DelTarget(this).Silent();
    _inner.reset();
}

void RtpAudioManager::AddTarget(ISyncTarget* target) {
    _targets.insert(target);
}

ErrInfo RtpAudioManager::DelTarget(ISyncTarget* target) {
    ErrInfo ei(ERR_LOCATION);
    if (_targets.erase(target) == 0)
        ei.StrError(L"Sync target not found");
    return ei;
}

ErrInfo RtpAudioManager::Init(const RtpManagerInfo& info) {
    return _inner->Init(info);
}
ErrInfo RtpAudioManager::Start() {
    return _inner->Start();
}
void RtpAudioManager::Stop() {
    _inner->Stop();
}
bool RtpAudioManager::IsStarted() {
    return _inner->IsStarted();
}
uint32_t RtpAudioManager::RecvChannelsCount() {
    return _inner->RecvChannelsCount();
}
uint32_t RtpAudioManager::SendChannelsCount() {
    return _inner->SendChannelsCount();
}
ErrInfo RtpAudioManager::SetSendChanAddr(uint32_t k, const SockAddr& to, const SockAddr& local) {
    return _inner->SetSendChanAddr(k, to, local);
}
ErrInfo RtpAudioManager::SetSendChanAddr2(uint32_t k, const SockAddr& to, const SockAddr& local) {
    return _inner->SetSendChanAddr2(k, to, local);
}
ErrInfo RtpAudioManager::SetPayloadType(uint32_t k, uint8_t type) {
    return _inner->SetPayloadType(k, type);
}
void RtpAudioManager::RecvPackets(std::vector<std::shared_ptr<Packet>>& out) {
    _inner->RecvPackets(out);
}
void RtpAudioManager::SendPackets(const std::vector<std::shared_ptr<Packet>>& packets) {
    _inner->SendPackets(packets);
}
void RtpAudioManager::SetIoProcessor(IRtpIoProcessor* processor) {
    _inner->SetIoProcessor(processor);
}
bool RtpAudioManager::IsStreamOk(uint32_t k) {
    return _inner->IsStreamOk(k);
}

// Targets see this object as the source, not the inner manager. A target must not call DelTarget
// from its OnSync, since the loop walks _targets itself.
void RtpAudioManager::OnSync(ISyncSource*, long time, int freq) {
    for (ISyncTarget* target : _targets)
        target->OnSync(this, time, freq);
}

// Finds a packet for send channel k that only the pool still holds (use count 1) and that can be
// reset to this type and frame count. SendAudio must have sized the pools to cover k first.
std::shared_ptr<Packet> RtpAudioManager::_PooledSendPacket(uint32_t k, uint32_t frames) {
    const int type = _inner->SendChanPayloadType(k);
    auto& pool = _sendPool[k];
    for (std::shared_ptr<Packet>& candidate : pool)
        if (candidate && candidate.use_count() == 1 && ResetAudioRtpPacket(*candidate, type, frames))
            return candidate;
    // Every packet is still held (queued for sending) or too small: a new one takes the place
    // of the oldest.
    std::shared_ptr<Packet>& slot = pool[_sendPoolNext[k]];
    // The index moves round the pool: with four entries it would run 0, 1, 2, 3, 0. A replaced
    // packet lives on until its other holders release it.
    _sendPoolNext[k] = (_sendPoolNext[k] + 1) % pool.size();
    slot = AllocateAudioRtpPacket(type, frames);
    return slot;
}

void RtpAudioManager::RecvAudio(const std::vector<float*>& buffers, uint32_t frames) {
    // A slow cycle is reported through the real-time ring: this runs on the audio cycle.
    const uint64_t begin = hrt::GetClock();
    // The destructor does the reporting, so the early return below is timed as well.
    struct SlowCycleReport {
        uint64_t begin;
        ~SlowCycleReport() {
            // Clock ticks per millisecond: at 1,000,000,000 ticks a second this is 1,000,000, and
            // a cycle is reported from 5,000,000 ticks. A frequency under 1000 gives 0, which
            // turns the report off and avoids dividing by zero.
            const uint64_t perMs = hrt::GetClockFreq() / 1000;
            const uint64_t elapsed = hrt::GetClock() - begin;
            if (perMs != 0 && elapsed >= kRtpAudioSlowCycleMs * perMs)
                rtlog::Write(0, "DURATION: %u ms : RtpAudioManager::RecvAudio", unsigned(elapsed / perMs));
        }
    } report{begin};
    RecvPackets(_recvPackets);
    const uint32_t chans = RecvChannelsCount();
    // The layout must match as a whole before buffers are indexed; otherwise the entire cycle is
    // silence.
    if (_recvPackets.size() != chans || chans == 0 || _inner->RecvMonoChannelsCount() != buffers.size()) {
        ZeroRtpBuffersFrom(buffers, 0, frames);
        return;
    }
    // First buffer of the current RTP channel: channels of 2, 1 and 2 audio channels begin at 0, 2
    // and 3.
    size_t i = 0;
    for (uint32_t k = 0; k < chans; ++k) {
        const uint32_t n = _inner->RecvChanChannelsCount(k);
        const std::shared_ptr<Packet>& packet = _recvPackets[k];
        if (packet) {
            const RtpHeader* h = GetHeader(*packet);
            // A packet of the wrong shape silences its own channel and all later ones, while
            // earlier channels keep their audio. An absent packet silences just its own run.
            if (h == nullptr || h->AudioPayloadChannels() != n || AudioPayloadSmplSize(*packet) != frames) {
                ZeroRtpBuffersFrom(buffers, i, frames);
                break;
            }
            // A null buffer is skipped but keeps its place in the numbering.
            for (uint32_t j = 0; j < n; ++j)
                if (buffers[i + j] != nullptr)
                    GetAudioPayloadChan(*packet, buffers[i + j], j, 1, 0, frames);
        } else {
            for (uint32_t j = 0; j < n; ++j)
                if (buffers[i + j] != nullptr)
                    std::fill_n(buffers[i + j], frames, 0.0f);
        }
        i += n;
    }
    // The slots are not kept past the cycle.
    for (auto& p : _recvPackets)
        p.reset();
}

void RtpAudioManager::SendAudio(const std::vector<const float*>& buffers, uint32_t frames) {
    const uint32_t chans = SendChannelsCount();
    // With a buffer count that doesn't match the send layout, nothing is sent this cycle.
    if (_inner->SendMonoChannelsCount() != buffers.size())
        return;
    // The three vectors are resized together, because _PooledSendPacket indexes the pools by the
    // same k.
    if (_sendPackets.size() != chans) {
        // Only when the channels change.
        _sendPackets.resize(chans);
        _sendPool.resize(chans);
        _sendPoolNext.resize(chans, 0);
    }
    size_t h = 0;
    for (uint32_t k = 0; k < chans; ++k) {
        const uint32_t n = _inner->SendChanChannelsCount(k);
        std::shared_ptr<Packet> packet = _PooledSendPacket(k, frames);
        // One missing packet gives up the cycle: SendPackets gets a full set or isn't called.
        if (!packet)
            return;
        for (uint32_t j = 0; j < n; ++j) {
            // A null buffer goes out as silence, so the packet still carries all n channels.
            if (buffers[h + j] != nullptr)
                SetAudioPayloadChan(*packet, buffers[h + j], j, 1);
            else
                ClrAudioPayloadChan(*packet, j, 0, frames);
        }
        h += n;
        _sendPackets[k] = std::move(packet);
    }
    SendPackets(_sendPackets);
    // Drops this object's references, so that a packet counts as free in the pool once the sending
    // side has let go too.
    for (auto& p : _sendPackets)
        p.reset();
}

}  // namespace Network
