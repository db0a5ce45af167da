#pragma once

// Where the service streams audio to, or receives it from: the station's descriptive texts and
// one record per server mount point, whose class (Icecast or Shoutcast) builds that server's
// source login and title update. The records travel in their JSON forms inside the player's
// stored output-device and channel records.
//
// Texts are UTF-8 bytes here and wide strings in JSON. A copy of a connection record gets
// streams of its own that refer to the copy, so no stream ever reads the station texts of a
// record that is gone; records compare by content.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audiodevs/stream-audio-format.h"
#include "text/EnumConvert.h"

namespace JSON {
class Value;
}

namespace media {

#define MEDIA_INTERNET_PROTOCOL_LIST(X) X(Http, 0, "http") X(Https, 1, "https")
CMN_ENUM_CLASS(InternetProtocol, int32_t, MEDIA_INTERNET_PROTOCOL_LIST);

#define MEDIA_INTERNET_SERVER_TYPE_LIST(X) X(Undefined, 0) X(Icecast, 1) X(Shoutcast, 2)
CMN_ENUM_CLASS(InternetServerType, int32_t, MEDIA_INTERNET_SERVER_TYPE_LIST);

extern const cmn::EnumConvert INTERNET_PROTOCOL_TYPE_CONV;
extern const cmn::EnumConvert INTERNET_SERVER_TYPE_CONV;

// The table name, or the empty text for a value outside it.
std::wstring InternetProtocolTypeToName(InternetProtocol protocol);
// The value of an exact name, Http otherwise.
InternetProtocol InternetProtocolNameToType(const std::wstring& name);

struct InetAudioConnectInfo;

// One server mount point.
class StreamConnectInfo {
public:
    virtual ~StreamConnectInfo() = default;

    virtual void GetToJson(JSON::Value& json) const;
    // Every field but the name, the owner and (when "AudioFormat" is absent) the format is
    // overwritten; wrong member types read as absent.
    virtual bool SetFromJson(const JSON::Value& json);
    virtual InternetServerType GetServerType() const { return InternetServerType::Undefined; }
    // The bytes that log in as the mount's source, or the empty text when there is nothing to
    // send: no owner, or a field that would break the request's lines.
    virtual std::string GetLoginRequest() const { return {}; }
    // The title update on a connection of its own; empty as above.
    virtual std::string GetMetadataRequest(const std::string& artist, const std::string& title) const;

    // A new record of the same class with the same fields and no owner.
    virtual std::shared_ptr<StreamConnectInfo> Clone() const;

    bool operator==(const StreamConnectInfo& other) const;
    bool operator!=(const StreamConnectInfo& other) const { return !(*this == other); }

    std::string StreamName;  // "internet-stream-<n>", given when read within a connection record
    int32_t Port = 0;
    std::string Address;
    std::string User;
    std::string Password;
    std::string Mount;
    InternetProtocol Protocol = InternetProtocol::Http;
    StreamAudioFormat AudioFormat;
    // The connection record whose reading made this record; null otherwise.
    const InetAudioConnectInfo* OwnerInfo = nullptr;
};

class IcecastStreamConnectInfo : public StreamConnectInfo {
public:
    InternetServerType GetServerType() const override { return InternetServerType::Icecast; }
    std::string GetLoginRequest() const override;
    std::string GetMetadataRequest(const std::string& artist, const std::string& title) const override;
    std::shared_ptr<StreamConnectInfo> Clone() const override;
};

class ShoutcastStreamConnectInfo : public StreamConnectInfo {
public:
    InternetServerType GetServerType() const override { return InternetServerType::Shoutcast; }
    std::string GetLoginRequest() const override;
    std::string GetMetadataRequest(const std::string& artist, const std::string& title) const override;
    std::shared_ptr<StreamConnectInfo> Clone() const override;
};

// The connection-wide settings. Kept virtual only because the internet render's and
// receiver's initialisation records derive from it beside their parameter base.
struct InetAudioConnectInfo {
    InetAudioConnectInfo() = default;
    InetAudioConnectInfo(const InetAudioConnectInfo& other);
    InetAudioConnectInfo(InetAudioConnectInfo&& other) noexcept;
    InetAudioConnectInfo& operator=(const InetAudioConnectInfo& other);
    InetAudioConnectInfo& operator=(InetAudioConnectInfo&& other) noexcept;
    virtual ~InetAudioConnectInfo() = default;

    void GetToJson(JSON::Value& json) const;
    // A non-string text member or a "Public" that is no boolean raises JSON::Exception; what
    // was read before it stays. Streams are appended.
    bool SetFromJson(const JSON::Value& json);

    bool operator==(const InetAudioConnectInfo& other) const;
    bool operator!=(const InetAudioConnectInfo& other) const { return !(*this == other); }

    std::vector<std::shared_ptr<StreamConnectInfo>> Streams;
    std::optional<std::string> SourceName;
    std::optional<std::string> Genre;
    std::optional<std::string> Description;
    std::optional<std::string> UserAgent;
    std::optional<std::string> ServerUrl;
    std::optional<bool> Public;

private:
    void _AdoptStreams();
};

// Sets the member when the text is present.
void AddOptionValueToJson(const std::wstring& key, JSON::Value& json, const std::optional<std::string>& value);
// Fills the text from a present member (a non-string member raises JSON::Exception); an
// absent member leaves it unchanged.
void FillOptionValueFromJson(const std::wstring& key, const JSON::Value& json, std::optional<std::string>& value);

// Base64 on one line (RFC 4648 alphabet, "=" padding).
std::string base64_encoder(const std::string& bytes);

}  // namespace media
