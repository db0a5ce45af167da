/*
 * Keeps the settings for streaming to internet servers, converts them to and from JSON, and builds
 * the request text that logs a stream in or announces a title. A connection record holds shared
 * stream records, and each stream reads the name, genre and other options for its requests from
 * the record its OwnerInfo points to. Copying and moving a connection therefore repoint that link
 * to the new holder. Loading from JSON picks the stream kind by server type, and the kind decides
 * the request format. An empty request means none could be formed, though the Shoutcast metadata
 * request throws when escaping fails.
 */
#include "playdevs/inet-audio-connect-info.h"

#include <curl/curl.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "json/json_value.h"
#include "text/text_conv.h"

namespace media {

const cmn::EnumConvert INTERNET_PROTOCOL_TYPE_CONV(CMN_ENUM_NAMES(MEDIA_INTERNET_PROTOCOL_LIST));
const cmn::EnumConvert INTERNET_SERVER_TYPE_CONV(CMN_ENUM_NAMES(MEDIA_INTERNET_SERVER_TYPE_LIST));

std::wstring InternetProtocolTypeToName(InternetProtocol protocol) {
    return INTERNET_PROTOCOL_TYPE_CONV.ToName(protocol);
}

// Http is passed as the fallback for a name the table does not hold.
InternetProtocol InternetProtocolNameToType(const std::wstring& name) {
    return INTERNET_PROTOCOL_TYPE_CONV.ToValue(name, InternetProtocol::Http);
}

namespace {

constexpr const char* kCrLf = "\r\n";

// A byte that would end or split a request line, or that no header may carry.
bool HasControlByte(std::string_view text) {
    // The bytes are read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative, fall below 0x20 and be taken for control bytes.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Options without a value pass, since the request builders write no header for them.
bool AnyHasControlByte(std::initializer_list<const std::optional<std::string>*> texts) {
    for (const std::optional<std::string>* text : texts)
        if (text->has_value() && HasControlByte(**text))
            return true;
    return false;
}

// Every byte but letters, digits, "-", ".", "_" and "~" as "%XX"; nullopt when the escaping
// library gives nothing.
std::optional<std::string> Escape(const std::string& text) {
    // curl takes the length as an int, so a longer text is refused here rather than cut or turned
    // negative by the cast.
    if (text.size() > static_cast<size_t>(INT_MAX))
        return std::nullopt;
    // Length 0 makes curl measure the text with strlen; data() is null-terminated, so an empty
    // text still escapes to an empty one.
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr)
        return std::nullopt;
    // The text is copied out because curl allocated the buffer, which has to go back through
    // curl_free.
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

// A failed escape becomes an empty value here, so the Icecast metadata request is still sent out
// with that field blank; EscapeOrThrow gives up the whole request instead.
std::string EscapeOrEmpty(const std::string& text) { return Escape(text).value_or(std::string()); }

std::string EscapeOrThrow(const std::string& text) {
    std::optional<std::string> escaped = Escape(text);
    if (!escaped)
        throw std::runtime_error("media::ShoutcastStreamConnectInfo: URL escaping failed");
    return *escaped;
}

// The mount read as strtol reads it, taken as a signed 32-bit number.
int32_t ShoutcastStreamNumber(const std::string& mount) {
    // "3" gives 3 and "12abc" gives 12, while a mount that does not start with a number, such as
    // "/live", gives 0. The callers treat 0 and below as no stream number.
    return static_cast<int32_t>(std::strtol(mount.c_str(), nullptr, 10));
}

std::string NameOrNoName(const std::string& name) { return name.empty() ? std::string("no name") : name; }

std::string BasicAuthorization(const std::string& user, const std::string& password) {
    return std::string("Authorization: Basic ") + base64_encoder(user + ":" + password) + kCrLf;
}

// OwnerInfo is left out on purpose of the copy: whoever clones a stream must set it, as the
// InetAudioConnectInfo copy constructor does. A new field of StreamConnectInfo has to be added
// here, or clones lose it, and likewise to the comparison and the JSON methods where it matters
// there.
void CopyFields(const StreamConnectInfo& from, StreamConnectInfo& to) {
    to.StreamName = from.StreamName;
    to.Port = from.Port;
    to.Address = from.Address;
    to.User = from.User;
    to.Password = from.Password;
    to.Mount = from.Mount;
    to.Protocol = from.Protocol;
    to.AudioFormat = from.AudioFormat;
}

// T is the concrete kind, so a clone made through a base pointer keeps its own server type and
// request format.
template <class T>
std::shared_ptr<StreamConnectInfo> CloneAs(const StreamConnectInfo& from) {
    auto copy = std::make_shared<T>();
    CopyFields(from, *copy);
    return copy;
}

bool SameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

// ---- stream records

void StreamConnectInfo::GetToJson(JSON::Value& json) const {
    json[L"Address"] = text::UTF8_UTF16(Address);
    json[L"Port"] = Port;
    json[L"Mount"] = text::UTF8_UTF16(Mount);
    json[L"User"] = text::UTF8_UTF16(User);
    json[L"Password"] = text::UTF8_UTF16(Password);
    json[L"Protocol"] = InternetProtocolTypeToName(Protocol);
    json[L"ServerType"] = INTERNET_SERVER_TYPE_CONV.ToName(GetServerType());
    AudioFormat.GetToJson(json[L"AudioFormat"]);
}

// A missing text key resets its field to empty and a missing port to 0, whereas a missing
// AudioFormat leaves the present format alone. The list loader relies on that to supply its
// default format beforehand. StreamName is not read, as GetToJson does not write it.
bool StreamConnectInfo::SetFromJson(const JSON::Value& json) {
    Address = text::UTF16_UTF8(json.TryGet(L"Address", std::wstring()));
    Mount = text::UTF16_UTF8(json.TryGet(L"Mount", std::wstring()));
    User = text::UTF16_UTF8(json.TryGet(L"User", std::wstring()));
    Password = text::UTF16_UTF8(json.TryGet(L"Password", std::wstring()));
    Port = json.TryGet(L"Port", 0);
    Protocol = InternetProtocolNameToType(json.TryGet(L"Protocol", std::wstring(L"http")));
    if (const JSON::Value* format = json.FindEx(L"AudioFormat").second)
        AudioFormat.SetFromJson(*format);
    return true;
}

std::string StreamConnectInfo::GetMetadataRequest(const std::string&, const std::string&) const { return {}; }

std::shared_ptr<StreamConnectInfo> StreamConnectInfo::Clone() const { return CloneAs<StreamConnectInfo>(*this); }

bool StreamConnectInfo::operator==(const StreamConnectInfo& other) const {
    // The kind takes part: the same mount on a server of another kind needs a new connection.
    return GetServerType() == other.GetServerType() && StreamName == other.StreamName && Address == other.Address &&
           Port == other.Port && User == other.User && Password == other.Password && Mount == other.Mount &&
           Protocol == other.Protocol && AudioFormat == other.AudioFormat;
}

std::shared_ptr<StreamConnectInfo> IcecastStreamConnectInfo::Clone() const {
    return CloneAs<IcecastStreamConnectInfo>(*this);
}

std::shared_ptr<StreamConnectInfo> ShoutcastStreamConnectInfo::Clone() const {
    return CloneAs<ShoutcastStreamConnectInfo>(*this);
}

// Builds the request line, the headers whose options are set, and the empty line that ends them.
// It returns an empty string without an owner, with an unusable mount, or when an option that goes
// in raw holds a control byte.
std::string IcecastStreamConnectInfo::GetLoginRequest() const {
    const InetAudioConnectInfo* owner = OwnerInfo;
    if (owner == nullptr)
        return {};
    // The mount is the request target: a path without blanks or control bytes.
    if (Mount.empty() || Mount.front() != '/' || Mount.find(' ') != std::string::npos || HasControlByte(Mount) ||
        AnyHasControlByte({&owner->UserAgent, &owner->SourceName, &owner->Genre, &owner->ServerUrl,
                           &owner->Description}))
        return {};
    std::string request = "SOURCE " + Mount + " HTTP/1.0" + kCrLf;
    if (owner->UserAgent)
        request += "User-Agent: " + *owner->UserAgent + kCrLf;
    // User and Password need no control byte check above, because they enter the request only as
    // base64. An empty password leaves the header out, even when a user is set.
    if (!Password.empty())
        request += BasicAuthorization(User, Password);
    request += std::string("Content-Type: audio/mpeg") + kCrLf;
    if (owner->SourceName)
        request += "ice-name: " + NameOrNoName(*owner->SourceName) + kCrLf;
    if (owner->Genre)
        request += "ice-genre: " + *owner->Genre + kCrLf;
    if (owner->Public)
        request += std::string("ice-public: ") + (*owner->Public ? "1" : "0") + kCrLf;
    if (owner->ServerUrl)
        request += "ice-url: " + *owner->ServerUrl + kCrLf;
    // For 256, 2 channels and 44100 this writes "bitrate=256;channels=2;samplerate=44100".
    request += "ice-audio-info: bitrate=" + std::to_string(AudioFormat.Bitrate) +
               ";channels=" + std::to_string(AudioFormat.Channels) +
               ";samplerate=" + std::to_string(AudioFormat.SampleRate) + kCrLf;
    if (owner->Description)
        request += "ice-description: " + *owner->Description + kCrLf;
    request += kCrLf;
    return request;
}

std::string IcecastStreamConnectInfo::GetMetadataRequest(const std::string& artist, const std::string& title) const {
    const InetAudioConnectInfo* owner = OwnerInfo;
    if (owner == nullptr || AnyHasControlByte({&owner->UserAgent}))
        return {};
    // Mount, artist and title are escaped, so they need no control byte check: mount "/live"
    // becomes "%2Flive" and title "A B" becomes "A%20B". An apostrophe inside a title turns into
    // "%27" and cannot be mistaken for the quotes around the value.
    std::string request = "GET /admin/metadata?mode=updinfo&mount=" + EscapeOrEmpty(Mount) +
                          "&charset=UTF8&artist='" + EscapeOrEmpty(artist) + "'&title='" + EscapeOrEmpty(title) +
                          "' HTTP/1.0" + kCrLf;
    if (owner->UserAgent)
        request += "User-Agent: " + *owner->UserAgent + kCrLf;
    if (!Password.empty())
        request += BasicAuthorization(User, Password);
    request += kCrLf;
    return request;
}

// The password opens the request as a raw line of its own, so a control byte in it makes the
// result empty, as does one in any option written below. Description and UserAgent are not checked
// because this format does not send them.
std::string ShoutcastStreamConnectInfo::GetLoginRequest() const {
    const InetAudioConnectInfo* owner = OwnerInfo;
    if (owner == nullptr || HasControlByte(Password) ||
        AnyHasControlByte({&owner->SourceName, &owner->Genre, &owner->ServerUrl}))
        return {};
    // The parsed number is written, not the mount text, so the mount needs no check. Password "pw"
    // with mount "2" gives the first line "pw:#2"; with mount "/live" it is just "pw".
    const int32_t number = ShoutcastStreamNumber(Mount);
    std::string request = Password;
    if (number > 0)
        request += ":#" + std::to_string(number);
    request += kCrLf;
    if (owner->SourceName)
        request += "icy-name: " + NameOrNoName(*owner->SourceName) + kCrLf;
    if (owner->Genre)
        request += "icy-genre: " + *owner->Genre + kCrLf;
    if (owner->Public)
        request += std::string("icy-pub: ") + (*owner->Public ? "1" : "0") + kCrLf;
    request += "icy-br: " + std::to_string(AudioFormat.Bitrate) + kCrLf;
    if (owner->ServerUrl)
        request += "icy-url: " + *owner->ServerUrl + kCrLf;
    request += std::string("icy-reset:1") + kCrLf;
    request += std::string("content-Type: audio/mpeg") + kCrLf;
    // The header block ends before the audio follows; a server reading headers up to an empty
    // line would otherwise take the first audio bytes for headers.
    request += kCrLf;
    return request;
}

// Escapes every variable part and throws std::runtime_error if one fails, so callers must be ready
// for an exception as well as for the empty result given without an owner.
std::string ShoutcastStreamConnectInfo::GetMetadataRequest(const std::string& artist, const std::string& title) const {
    if (OwnerInfo == nullptr)
        return {};
    // Password and stream suffix are joined before escaping, so "pw" with mount "2" is sent as
    // "pw%3A%232". A raw "#" would start a URL fragment and cut off the rest.
    std::string pass = Password;
    if (ShoutcastStreamNumber(Mount) > 0)
        pass += ":#" + Mount;
    // The separator goes escaped too: a raw blank would end the request target.
    return "GET /admin.cgi?pass=" + EscapeOrThrow(pass) + "&mode=updinfo&song='" + EscapeOrThrow(artist) + "%20-%20" +
           EscapeOrThrow(title) + "' HTTP/1.0\r\nUser-Agent: Mozilla\r\n\r\n";
}

// ---- connection record

InetAudioConnectInfo::InetAudioConnectInfo(const InetAudioConnectInfo& other)
    : SourceName(other.SourceName),
      Genre(other.Genre),
      Description(other.Description),
      UserAgent(other.UserAgent),
      ServerUrl(other.ServerUrl),
      Public(other.Public) {
    Streams.reserve(other.Streams.size());
    for (const std::shared_ptr<StreamConnectInfo>& stream : other.Streams) {
        // Null entries are kept as null, so the copy has the same count and positions as the
        // source.
        if (!stream) {
            Streams.push_back(nullptr);
            continue;
        }
        std::shared_ptr<StreamConnectInfo> copy = stream->Clone();
        // A clone of a stream owned by the source belongs to this copy; otherwise its requests
        // would read options from a record that may be gone. A link to some other record is kept.
        copy->OwnerInfo = stream->OwnerInfo == &other ? this : stream->OwnerInfo;
        Streams.push_back(std::move(copy));
    }
}

InetAudioConnectInfo::InetAudioConnectInfo(InetAudioConnectInfo&& other) noexcept
    : Streams(std::move(other.Streams)),
      SourceName(std::move(other.SourceName)),
      Genre(std::move(other.Genre)),
      Description(std::move(other.Description)),
      UserAgent(std::move(other.UserAgent)),
      ServerUrl(std::move(other.ServerUrl)),
      Public(other.Public) {
    // The stream objects themselves are taken over, not cloned, so their links still name the
    // source and are redirected here. Only the address of the source is compared; its moved-from
    // contents are not read.
    for (const std::shared_ptr<StreamConnectInfo>& stream : Streams)
        if (stream && stream->OwnerInfo == &other)
            stream->OwnerInfo = this;
}

InetAudioConnectInfo& InetAudioConnectInfo::operator=(const InetAudioConnectInfo& other) {
    if (this != &other) {
        // Cloning into a local first means that an exception while copying leaves this record as
        // it was. The move then redirects the clones from the local to this record before the
        // local is destroyed.
        InetAudioConnectInfo copy(other);
        *this = std::move(copy);
    }
    return *this;
}

InetAudioConnectInfo& InetAudioConnectInfo::operator=(InetAudioConnectInfo&& other) noexcept {
    if (this == &other)
        return *this;
    Streams = std::move(other.Streams);
    SourceName = std::move(other.SourceName);
    Genre = std::move(other.Genre);
    Description = std::move(other.Description);
    UserAgent = std::move(other.UserAgent);
    ServerUrl = std::move(other.ServerUrl);
    Public = other.Public;
    // As in the move constructor, the taken streams would otherwise keep pointing at the source.
    for (const std::shared_ptr<StreamConnectInfo>& stream : Streams)
        if (stream && stream->OwnerInfo == &other)
            stream->OwnerInfo = this;
    return *this;
}

void InetAudioConnectInfo::GetToJson(JSON::Value& json) const {
    AddOptionValueToJson(L"SourceName", json, SourceName);
    AddOptionValueToJson(L"Genre", json, Genre);
    AddOptionValueToJson(L"Description", json, Description);
    AddOptionValueToJson(L"UserAgent", json, UserAgent);
    AddOptionValueToJson(L"ServerUrl", json, ServerUrl);
    if (Public)
        json[L"Public"] = *Public;
    JSON::Value& streams = json[L"Streams"];
    // Setting the type up front makes a connection without streams write an empty array rather
    // than an untyped value.
    streams.SetTypeArray();
    unsigned long index = 0;
    for (const std::shared_ptr<StreamConnectInfo>& stream : Streams) {
        if (!stream)
            continue;
        // The index advances only for streams that are written, so null entries leave no gaps in
        // the array.
        JSON::Value& element = streams[index++];
        element.SetTypeObject();
        stream->GetToJson(element);
    }
}

// Options whose keys are missing keep their present values, and streams read from the array are
// added after those already held. A missing or non-array "Streams" still counts as success.
bool InetAudioConnectInfo::SetFromJson(const JSON::Value& json) {
    FillOptionValueFromJson(L"SourceName", json, SourceName);
    FillOptionValueFromJson(L"Genre", json, Genre);
    FillOptionValueFromJson(L"Description", json, Description);
    FillOptionValueFromJson(L"UserAgent", json, UserAgent);
    FillOptionValueFromJson(L"ServerUrl", json, ServerUrl);
    if (const JSON::Value* isPublic = json.FindEx(L"Public").second)
        Public = static_cast<bool>(*isPublic);
    const JSON::Value* streams = json.FindEx(L"Streams").second;
    if (streams == nullptr || streams->Type() != JSON::ObjectType_Array)
        return true;
    const size_t count = streams->ArraySize();
    for (size_t i = 0; i < count; ++i) {
        const JSON::Value& element = (*streams)[static_cast<unsigned long>(i)];
        // An element without a server type reads as "Undefined" and, like any kind other than the
        // two below, is skipped.
        const InternetServerType type = INTERNET_SERVER_TYPE_CONV.ToValue(
            element.TryGet(L"ServerType", std::wstring(L"Undefined")), InternetServerType::Undefined);
        std::shared_ptr<StreamConnectInfo> stream;
        if (type == InternetServerType::Icecast)
            stream = std::make_shared<IcecastStreamConnectInfo>();
        else if (type == InternetServerType::Shoutcast)
            stream = std::make_shared<ShoutcastStreamConnectInfo>();
        else
            continue;
        // The defaults go in before SetFromJson, so they survive for an element that has no
        // AudioFormat.
        stream->AudioFormat = {AudioCodecType::MP3, 44100, 2, 256};
        // The name comes from the position in the JSON array, counting skipped elements: if the
        // first of two is skipped, the second is still "internet-stream-2".
        stream->StreamName = "internet-stream-" + std::to_string(i + 1);
        stream->OwnerInfo = this;
        stream->SetFromJson(element);
        Streams.push_back(std::move(stream));
    }
    return true;
}

bool InetAudioConnectInfo::operator==(const InetAudioConnectInfo& other) const {
    if (!SameOptional(SourceName, other.SourceName) || !SameOptional(Genre, other.Genre) ||
        !SameOptional(Description, other.Description) || !SameOptional(UserAgent, other.UserAgent) ||
        Public != other.Public || Streams.size() != other.Streams.size())
        return false;
    // Streams are compared by position, so the same streams in another order make the records
    // differ. The size check above keeps the index within both lists.
    for (size_t i = 0; i < Streams.size(); ++i)
        if (!Streams[i] || !other.Streams[i] || *Streams[i] != *other.Streams[i])
            return false;
    return true;
}

// ---- helpers

void AddOptionValueToJson(const std::wstring& key, JSON::Value& json, const std::optional<std::string>& value) {
    // An unset option writes no key, which keeps it distinct from one set to an empty text when
    // the JSON is read back.
    if (value)
        json[key] = text::UTF8_UTF16(*value);
}

void FillOptionValueFromJson(const std::wstring& key, const JSON::Value& json, std::optional<std::string>& value) {
    const JSON::Value* member = json.FindEx(key).second;
    if (member != nullptr)
        value = text::UTF16_UTF8(static_cast<const std::wstring&>(*member));
}

std::string base64_encoder(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first: "a:b"
    // is 0x613A62, giving 24, 19, 41, 34 and so "YTpi". Writing the bound as i + 2 avoids
    // subtracting from an unsigned size, which would wrap for inputs under two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t group = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                               static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two leftover bytes sit at the top of the group with zero bits below, and "="
        // fills the unused places: "A" gives "QQ==" and "AB" gives "QUI=".
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2)
            group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace media
