/*
 * Fills and checks the RTP set-up records: the two Init overloads switch a transport between
 * socket addresses and an in-process pipe, and IsValid looks just at the side that UsePipe
 * selects.
 */
#include "network/IRtp.h"

namespace Network {

void RtpTransportInfo::Init(const std::wstring& addr, const std::wstring& addr2, int port) {
    // A text that Set refuses ends up cleared like an empty one, so bad input raises no error
    // here; IsValid() turns false once neither address is left.
    if (addr.empty() || !Addr.Set(addr, port))
        Addr.Clear();
    if (addr2.empty() || !Addr2.Set(addr2, port))
        Addr2.Clear();
    UsePipe = false;
    PipeManager = nullptr;
}

void RtpTransportInfo::Init(PacketPipeManager* pipeManager, const std::wstring& pipeName) {
    Addr.Clear();
    Addr2.Clear();
    UsePipe = true;
    PipeManager = pipeManager;
    PipeName = pipeName;
}

bool RtpTransportInfo::IsValid() const {
    if (UsePipe)
        return PipeManager != nullptr && !PipeName.empty();
    return Addr.IsSet() || Addr2.IsSet();
}

bool RtpTransportInfo::operator==(const RtpTransportInfo& other) const {
    return Addr == other.Addr && Addr2 == other.Addr2 && Reserved3 == other.Reserved3 &&
           Reserved4 == other.Reserved4 && UsePipe == other.UsePipe && PipeName == other.PipeName &&
           PipeManager == other.PipeManager;
}

ErrInfo RtpManagerInfo::IsValid() const {
    if (SampleFreq == 0)
        return ErrInfo(ERR_LOCATION).StrError(L"SampleFreq con not be 0");
    if (PacketSmplSize == 0)
        return ErrInfo(ERR_LOCATION).StrError(L"PacketSmplSize rate con not be 0");
    return ErrInfo(ERR_LOCATION);
}

}  // namespace Network
