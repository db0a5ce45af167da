/*
 * Assembles a reply's header block from pieces, cuts it into name and value pairs and fills the
 * typed fields from them. ReadHeader first waits for the end of the status line and has it judged,
 * then stores text until the blank line, and at that point parses the lines into Headers, calls
 * ExtractValues and sets Complete. The stored text carries the state between calls, so pieces must
 * come in order, and Reset is needed before another reply is read into a completed object.
 */
#include "recdevs/response-header.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "playdevs/inet-http-text.h"

namespace media {

namespace {

constexpr std::string_view kEndMark = "\r\n\r\n";

// A value that gives no number leaves the field as it was, so an earlier header's number stays, or
// the zero that ExtractValues later replaces with a default.
void SetNumber(const std::string& value, int32_t& field) {
    if (const std::optional<int32_t> number = ParseLeadingInt32(value))
        field = *number;
}

// Empty pieces are kept: "a;;b" gives three pieces and an empty text gives one.
std::vector<std::string> Split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(delimiter, start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return pieces;
        start = at + 1;
    }
}

}  // namespace

size_t ResponseHeader::ReadHeader(InternetServerType type, const char* data, size_t size) {
    const std::string_view piece(data, size);
    if (!Valid) {
        // The status is judged once its line is complete, whichever piece completes it.
        const size_t stored = HeaderText.size();
        const bool lineEnded = piece.find("\r\n") != std::string_view::npos ||
                               (stored > 0 && HeaderText.back() == '\r' && piece.substr(0, 1) == "\n");
        if (!lineEnded) {
            if (stored + size > kMaxHeaderText) {
                Reset();
                return 0;
            }
            HeaderText.append(piece);
            StoredLength = HeaderText.size();
            return 0;
        }
        std::string text = HeaderText;
        // The piece may carry stream data behind the header, so no more than a header's greatest
        // length is copied for the check.
        text.append(piece.substr(0, std::min(size, kMaxHeaderText)));
        Valid = IsHttpResponseValid(type, text);
        if (!Valid) {
            Reset();
            return 0;
        }
    }
    // The end mark may begin in the bytes stored before: `tail` of its bytes are stored already.
    size_t tail = 0;
    // With "\r\n\r" stored and a piece starting with "\n", k = 3 matches: tail is 3, after is 1,
    // and the three stored bytes are taken off HeaderText below.
    for (size_t k = std::min<size_t>(3, HeaderText.size()); k > 0 && tail == 0; --k) {
        if (std::string_view(HeaderText).substr(HeaderText.size() - k) == kEndMark.substr(0, k) &&
            piece.substr(0, 4 - k) == kEndMark.substr(k))
            tail = k;
    }
    size_t mark = std::string_view::npos;  // where the header's last byte in this piece ends
    size_t after = 0;                       // the piece's first byte after the mark
    if (tail != 0) {
        mark = 0;
        after = 4 - tail;
    } else if (const size_t at = piece.find(kEndMark); at != std::string_view::npos) {
        mark = at;
        after = at + 4;
    }
    const size_t kept = mark == std::string_view::npos ? size : mark;
    if (HeaderText.size() - tail + kept > kMaxHeaderText) {
        // An endless header is no reply of a streaming server; nothing of it is used.
        Reset();
        return 0;
    }
    HeaderText.resize(HeaderText.size() - tail);
    HeaderText.append(data, kept);
    StoredLength = HeaderText.size();
    if (mark == std::string_view::npos)
        return 0;
    ResponseCode = HttpStatusCode(HeaderText).value_or(0);

    size_t start = 0;
    while (start <= HeaderText.size()) {
        size_t end = HeaderText.find("\r\n", start);
        if (end == std::string::npos)
            end = HeaderText.size();
        std::string line = HeaderText.substr(start, end - start);
        start = end + 2;
        const size_t colon = line.find(':');
        // Lines without a colon, such as a plain status line, are passed over; only the first
        // colon splits, so a URL value keeps its own.
        if (line.empty() || colon == std::string::npos)
            continue;
        // ExtractValues compares with lower-case literals, so "Audio/MPEG" is recognised as well.
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string name = line.substr(0, colon);
        Trim(name, ' ');
        if (name.empty())
            continue;
        std::string value = line.substr(colon + 1);
        Trim(value, ' ');
        // A name that comes twice keeps its last value.
        Headers[name] = std::move(value);
    }
    ExtractValues();
    Complete = true;
    // For a 500-byte piece with the mark at 300, after is 304 and 196 bytes remain. The result is
    // also 0 when the block ends exactly with the piece, so Complete is what tells that the header
    // is whole.
    return size - after;
}

void ResponseHeader::ExtractValues() {
    // The map is ordered by name, so "icy-br" overrides the bitrate of "ice-audio-info" and a
    // "samplerate" header its sample rate.
    for (const auto& [name, value] : Headers) {
        if (name == "content-type") {
            if (value == "audio/aac" || value == "audio/aacp")
                StreamType = AudioCodecType::AAC;
            else if (value == "audio/mpeg")
                StreamType = AudioCodecType::MP3;
        } else if (name == "channels") {
            // This name sorts before "ice-audio-info", so a channel count given there replaces
            // this one.
            SetNumber(value, AudioInfo.Channels);
        } else if (name == "samplerate") {
            SetNumber(value, AudioInfo.SampleRate);
        } else if (name == "server") {
            Server = value;
        } else if (name == "icy-br") {
            SetNumber(value, AudioInfo.Bitrate);
        } else if (name == "icy-description") {
            Description = value;
        } else if (name == "icy-genre") {
            Genre = value;
        } else if (name == "icy-name") {
            Name = value;
        } else if (name == "icy-pub") {
            int32_t pub = 0;
            SetNumber(value, pub);
            Public = pub != 0;
        } else if (name == "icy-url") {
            Url = value;
        } else if (name == "icy-metaint") {
            SetNumber(value, AudioInfo.MetaInterval);
        } else if (name == "ice-audio-info") {
            for (const std::string& item : Split(value, ';')) {
                const std::vector<std::string> pair = Split(item, '=');
                if (pair.size() != 2)
                    continue;
                if (pair[0] == "ice-samplerate" || pair[0] == "samplerate")
                    SetNumber(pair[1], AudioInfo.SampleRate);
                else if (pair[0] == "ice-bitrate" || pair[0] == "bitrate")
                    SetNumber(pair[1], AudioInfo.Bitrate);
                else if (pair[0] == "ice-channels" || pair[0] == "channels")
                    SetNumber(pair[1], AudioInfo.Channels);
            }
        }
    }
    // Zero here means that no header gave a number, or that one gave zero; both get the default.
    if (AudioInfo.Channels == 0)
        AudioInfo.Channels = 2;
    if (AudioInfo.Bitrate == 0)
        AudioInfo.Bitrate = 256;
    if (AudioInfo.SampleRate == 0)
        AudioInfo.SampleRate = 44100;
}

void ResponseHeader::Reset() { *this = ResponseHeader(); }

}  // namespace media
