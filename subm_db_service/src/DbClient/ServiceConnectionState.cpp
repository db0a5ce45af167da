/*
 * Works out which of two servers is active, what changed between two snapshots of their state, and
 * how a snapshot is written as text. The comparison asks GetActive for the active server of each
 * snapshot and looks at the database flag of that server alone. The text writer compares the same
 * two snapshots value by value and shows old and new where they differ.
 */
#include "DbClient/ServiceConnectionState.h"

#include "text/EnumConvert.h"

namespace MelvarDbServiceCommon {

namespace {

const cmn::EnumConvert kServiceConnectStateNames({
    {static_cast<int64_t>(ServiceConnectState::Disconnected), L"Disconnected"},
    {static_cast<int64_t>(ServiceConnectState::Connecting), L"Connecting"},
    {static_cast<int64_t>(ServiceConnectState::Connected), L"Connected"},
});

// "label=value" or "label=old->new".
template <class T, class Writer>
void WriteStateValue(std::wostream& out, const wchar_t* label, const T& oldValue, const T& newValue, Writer write) {
    // A login that has just been accepted gives " Connect=Connecting->Connected"; an unchanged one
    // gives " Connect=Connected".
    out << L' ' << label << L'=';
    if (!(oldValue == newValue)) {
        write(out, oldValue);
        out << L"->";
    }
    write(out, newValue);
}

}  // namespace

const std::wstring& ServiceConnectStateTypeToStr(ServiceConnectState state) {
    return kServiceConnectStateNames.ToName(state);
}

// A wins when both servers report Active. `role` is written only when the result is true, so
// callers must test the result first.
bool ServiceConnectionState::GetActive(Redundancy::RedundancyRole& role) const {
    if (A.Redund == Redundancy::ServicesControl::Active) {
        role = Redundancy::RedundancyRole::A;
        return true;
    }
    if (B.Redund == Redundancy::ServicesControl::Active) {
        role = Redundancy::RedundancyRole::B;
        return true;
    }
    return false;
}

ServiceConnectionStateDiff ServiceConnectionState::DiffFromOldState(const ServiceConnectionState& old) const {
    ServiceConnectionStateDiff diff;
    Redundancy::RedundancyRole oldRole{}, newRole{};
    const bool oldActive = old.GetActive(oldRole);
    const bool newActive = GetActive(newRole);
    // The database of a standby server does not count. When the active role moves from A to B and
    // both have their database, only activeChanged is set; if B has none, dbDisconnected is set as
    // well.
    const bool oldDb = oldActive && old.Of(oldRole).DB;
    const bool newDb = newActive && Of(newRole).DB;
    diff.activeAppeared = !oldActive && newActive;
    diff.activeLost = oldActive && !newActive;
    diff.dbConnected = newDb && !oldDb;
    diff.dbDisconnected = oldDb && !newDb;
    diff.activeChanged = oldActive && newActive && oldRole != newRole;
    return diff;
}

std::wostream& ServiceConnectionState::ToStream(std::wostream& out, const ServiceConnectionState* old) const {
    // Without an old state the snapshot is compared with itself, so no arrow can appear.
    const ServiceConnectionState& before = old ? *old : *this;
    const auto flag = [](std::wostream& o, bool v) { o << v; };
    out << L"MelvacDbService: ConnectionState: ";
    for (const Redundancy::RedundancyRole role : {Redundancy::RedundancyRole::A, Redundancy::RedundancyRole::B}) {
        const Server& now = Of(role);
        const Server& was = before.Of(role);
        // The break comes before each server's text, so the output ends without one.
        out << out.widen('\n') << std::flush;
        out << (role == Redundancy::RedundancyRole::A ? L"Srv=A" : L"Srv=B");
        WriteStateValue(out, L"LinkActive", was.LinkActive, now.LinkActive, flag);
        // Without a link the remaining values are left out, even when the link has just gone: the
        // line then ends after "LinkActive=" and its change.
        if (!now.LinkActive)
            continue;
        WriteStateValue(out, L"Connect", was.Connect, now.Connect,
                        [](std::wostream& o, ServiceConnectState v) { o << ServiceConnectStateTypeToStr(v); });
        WriteStateValue(out, L"Redund", was.Redund, now.Redund,
                        [](std::wostream& o, Redundancy::ServicesControl v) { o << Redundancy::ServicesControl2Str(v); });
        WriteStateValue(out, L"DB", was.DB, now.DB, flag);
    }
    return out;
}

}  // namespace MelvarDbServiceCommon
