#pragma once

// The player's general records: its parameters (identity, schedule, network, update settings,
// hardware and front-panel links), its custom parameters, the database-service client
// configuration, the audio-processor preset in use and the server version.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DbClient/RedundancyClientParams.h"
#include "Language.h"
#include "records/PlayerEnums.h"

namespace JSON {
class Value;
}

namespace VexoPlayer {

struct PlayerParameters {
    PlayerParameters();

    std::wstring PlayerId;  // made new by the constructor
    std::wstring AppUserName = L"Melvar Pellan";
    ApplicationType AppType = ApplicationType::Player;  // "ApplicationType"
    uint32_t ScheduleId = 0;
    std::wstring ScheduleName;
    bool CanScheduleChanged = true;
    std::wstring ComputerName;  // the host's name at construction
    std::wstring RestIpAddr = L"0.0.0.0";
    uint32_t RestPort = 8919;
    std::wstring VpnIfName = L"tun0";
    std::wstring NetplanName = L"melvar-netplan.yaml";
    std::wstring MacNetplanName = L"MAC.yaml";
    std::wstring UnpackArchiveSoftwareUpdatePath = L"/usr/share/melvar/update";
    std::wstring SoftwareUpdateShellCmd =
        L"/manager/manager.sh install --archive /usr/share/melvar/update/manager/debs --config "
        L"/usr/share/melvar/update/manager/config.json";
    std::wstring UnpackArchiveOsUpdatePath = L"/usr/share/melvar/sysupdate";
    std::wstring OsUpdateShellCmd = L"/sysupdate/sysupgrade.sh  /usr/share/melvar/sysupdate/sysupdate/qm100.img.xz";
    std::wstring HardwareRestIpAddr = L"127.0.0.1";
    uint32_t HardwareRestPort = 10919;
    // The panel link's numeric listening address; the loopback keeps the unauthenticated panel
    // port closed to other hosts (a panel wired over the network needs an internal address).
    std::wstring FrontPanelListenAddress = L"127.0.0.1";
    uint32_t FrontPanelEmuPort = 9070;
    uint32_t FrontPanelUartBaudeRate = 230400;
    std::wstring FrontPanelUartPath = L"/dev/ttyS0";
    // The REST server's CORS origins (exact "scheme://host:port") and its TLS switch; an older
    // record without them reads these defaults.
    std::vector<std::wstring> RestAllowedOrigins;
    bool RestTls = false;

    void GetToJson(JSON::Value& json) const;
    // Every member keeps its value when missing, but "ApplicationType", which becomes "Player".
    bool SetFromJson(const JSON::Value& json);
};

struct PlayerCustomParameters {
    std::optional<std::wstring> ApplicationName = std::wstring(L"Melvar Pellan");
    Core::Language Language = Core::Language::Russian;

    void GetToJson(JSON::Value& json) const;
    // An empty or missing "ApplicationName" keeps the name as it was.
    bool SetFromJson(const JSON::Value& json);
};

// Holds the database-service login password: its JSON form carries it in clear for the
// client, so it goes to the storage's files and never into a log.
struct ServerConfig {
    MelvarDbServiceCommon::RedundancyDoubleClientParams ClientParams;

    void GetToJson(JSON::Value& json) const;
    // False, nothing changed, without "ClientParams"; otherwise true when it read without error.
    bool SetFromJson(const JSON::Value& json);
};

struct PlayerAudioProcessorPreset {
    std::wstring CurrentPresetName;

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
};

// Not stored: the service API fills it.
struct ServerVersion {
    std::wstring BuildVersion;
    std::wstring BuildDate;
    std::optional<std::wstring> ImageVersion;

    void GetToJson(JSON::Value& json) const;
};

}  // namespace VexoPlayer
