/*
 * Runs byte streams through FrontPanelProtoParser and compares the frames it cuts out with
 * expected ones. A table of streams serves two tests: one feeds each stream to a fresh parser, the
 * other joins them all and cuts the result at every position. The remaining tests cover oversized
 * length fields, the byte-level calls beneath TryParseByte, and a full buffer. Feed is the common
 * path; it takes the parser from its caller, so state left by one call carries into the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FrontPanelProtoParser.h"
#include "FrontPanelTypeTables.h"
#include "Message.h"
#include "errors/ErrInfo.h"

namespace frontpanel_parser_test {

using Bytes = std::vector<uint8_t>;
using DotMatrix::FrontPanelProtoParser;
using DotMatrix::Message;

// Words are split at whitespace and read in base 16, so "AA 02" gives two bytes. A word that is
// not hex makes std::stoul throw, and a value above FF would lose its high bits in the cast.
Bytes Hex(const char* text) {
    Bytes out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    return out;
}

// The left operand is taken by value and extended, so the caller's vector stays as it was. Bytes
// is only an alias of std::vector, so argument-dependent lookup would not find this operator from
// outside the namespace.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// n payload bytes counting up from `first`, so that a misplaced byte shows.
Bytes Counting(size_t n, uint8_t first = 1) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// Feeds the chunks in order, each into a message dirtied beforehand, and returns the frames:
// every frame must be zero past its length.
std::vector<Bytes> Feed(FrontPanelProtoParser& parser, const std::vector<Bytes>& chunks) {
    std::vector<Bytes> frames;
    for (const Bytes& chunk : chunks) {
        // A fresh message for each chunk means a frame split over two chunks has to come from the
        // parser's own buffer: with AA 02 05 | 01 01 the first message is gone before the frame
        // completes.
        Message message;
        std::memset(message.bytes, 0xEE, sizeof message.bytes);
        for (uint8_t b : chunk) {
            uint64_t length = 0;
            if (!parser.TryParseByte(b, message, length))
                continue;
            // The shortest frame is a start byte and a type, as in 55 01.
            EXPECT_GE(length, 2u);
            EXPECT_LE(length, Message::kMaxSize);
            frames.emplace_back(message.bytes, message.bytes + length);
            for (size_t i = length; i < Message::kMaxSize; ++i)
                if (message.bytes[i] != 0) {
                    ADD_FAILURE() << "byte " << i << " past the frame's length " << length << " is not zero";
                    break;
                }
            // The message is reused within a chunk, so it is dirtied again; otherwise zeros left
            // by one frame could hide a missing clear in the next.
            std::memset(message.bytes, 0xEE, sizeof message.bytes);
        }
    }
    return frames;
}

std::vector<Bytes> FeedWhole(const Bytes& stream) {
    FrontPanelProtoParser parser(DotMatrix::GetFrontPanelTypeTables());
    return Feed(parser, {stream});
}

// An empty frames list means that the stream must yield nothing.
struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
};

const std::vector<StreamCase>& Cases() {
    // The length cases start with a two-byte field, high byte first, that counts only the bytes
    // after it. 04 03 is 1027, which makes a frame of 2 + 2 + 1027 = 1031 bytes; 04 04 makes 1032
    // and is skipped. Each stream must leave the parser waiting for a start, because the split
    // test joins them all.
    static const std::vector<StreamCase> cases = {
        {"button action", Hex("AA 02 05 01 01"), {Hex("AA 02 05 01 01")}},
        {"acknowledgement", Hex("55 01"), {Hex("55 01")}},
        {"unacknowledged type, next byte is a start", Hex("55 02 55 01"), {Hex("55 01")}},
        {"empty payload", Hex("AA 14"), {Hex("AA 14")}},
        {"length field 0", Hex("AA 10 00 00"), {Hex("AA 10 00 00")}},
        {"length field 5", Hex("AA 10 00 05") + Counting(5), {Hex("AA 10 00 05") + Counting(5)}},
        {"eight bytes", Hex("AA 30") + Counting(8), {Hex("AA 30") + Counting(8)}},
        {"noise before a version", Hex("00 7F FF AA 0E") + Counting(9), {Hex("AA 0E") + Counting(9)}},
        {"AA AA is dropped, the second is no start", Hex("AA AA 14"), {}},
        {"AA inside a payload", Hex("AA 02 AA 55 AA"), {Hex("AA 02 AA 55 AA")}},
        {"two frames in one chunk", Hex("AA 02 05 01 01 55 01"), {Hex("AA 02 05 01 01"), Hex("55 01")}},
        {"0x01 is no panel type", Hex("AA 01 AA 14"), {Hex("AA 14")}},
        {"largest frame passes", Hex("AA 10 04 03") + Counting(1027), {Hex("AA 10 04 03") + Counting(1027)}},
        {"one byte more is skipped", Hex("AA 10 04 04") + Counting(1028, 0xAA) + Hex("AA 14"), {Hex("AA 14")}},
    };
    return cases;
}

TEST(FrontPanelParser, CutsTheTableOfStreamsIntoFrames) {
    for (const StreamCase& c : Cases())
        EXPECT_EQ(FeedWhole(c.stream), c.frames) << c.name;
    // A type added to or removed from either table changes these counts.
    EXPECT_EQ(DotMatrix::GetFrontPanelTypeTables().requestTypes.size(), 12u);
    EXPECT_EQ(DotMatrix::GetFrontPanelTypeTables().ackTypes.size(), 12u);
}

TEST(FrontPanelParser, AnySplitOfTheStreamGivesTheSameFrames) {
    Bytes stream;
    std::vector<Bytes> expected;
    for (const StreamCase& c : Cases()) {
        stream = stream + c.stream;
        expected.insert(expected.end(), c.frames.begin(), c.frames.end());
    }
    // The uncut stream is checked first and fatally, so a plain parsing error is not reported as a
    // fault of some cut.
    ASSERT_EQ(FeedWhole(stream), expected);
    // Both ends are included: cut 0 gives an empty head and the last cut an empty tail, so empty
    // chunks are covered too.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        FrontPanelProtoParser parser(DotMatrix::GetFrontPanelTypeTables());
        const Bytes head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        const Bytes tail(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end());
        ASSERT_EQ(Feed(parser, {head, tail}), expected) << "cut at " << cut;
    }
    // One byte per chunk puts a chunk boundary inside every frame, at each of its bytes.
    std::vector<Bytes> single;
    for (uint8_t b : stream)
        single.push_back({b});
    FrontPanelProtoParser parser(DotMatrix::GetFrontPanelTypeTables());
    EXPECT_EQ(Feed(parser, single), expected);
}

TEST(FrontPanelParser, AHugeLengthFieldIsSkippedUnstoredAndParsingGoesOn) {
    FrontPanelProtoParser parser(DotMatrix::GetFrontPanelTypeTables());
    // FF FF announces 65535 bytes. All of them are 0xAA, the start value, so a skip that ended
    // early would take payload for a start and could lose the real frame behind it.
    const Bytes stream = Hex("AA 10 FF FF") + Bytes(65535, 0xAA) + Hex("AA 02 07 01 01");
    EXPECT_EQ(Feed(parser, {stream}), std::vector<Bytes>{Hex("AA 02 07 01 01")});
    EXPECT_EQ(parser.GetSkippedFrames(), 1u);
    EXPECT_EQ(parser.GetState(), FrontPanelProtoParser::State::WaitStart);

    // While skipping nothing is buffered; right after it a new frame starts.
    FrontPanelProtoParser partial(DotMatrix::GetFrontPanelTypeTables());
    // 04 04 announces 1028 bytes and only 100 arrive, which stops the parser in the middle of the
    // skip.
    Feed(partial, {Hex("AA 10 04 04") + Counting(100)});
    EXPECT_EQ(partial.GetState(), FrontPanelProtoParser::State::SkipPayload);
    EXPECT_EQ(partial.GetBufferedCount(), 0u);
    // The missing 928 bytes (100 + 928 = 1028) end the skip exactly, so 55 must be read as a
    // start.
    EXPECT_EQ(Feed(partial, {Counting(928) + Hex("55 0E")}), std::vector<Bytes>{Hex("55 0E")});
}

TEST(FrontPanelParser, OnParseByteHoldsACompleteFrameUntilSetState) {
    FrontPanelProtoParser parser(DotMatrix::GetFrontPanelTypeTables());
    // The frame is complete after five bytes; the four that follow must be ignored, not buffered
    // or parsed as new frames.
    for (uint8_t b : Hex("AA 02 05 01 01 AA 14 55 01"))
        parser.OnParseByte(b);
    EXPECT_EQ(parser.GetState(), FrontPanelProtoParser::State::Complete);
    EXPECT_EQ(parser.GetBufferedCount(), 5u);
    EXPECT_EQ(parser.GetPayloadCount(), 3u);
    EXPECT_EQ(parser.GetType(), 0x02);
    // TryParseByte hands the held frame out without looking at its byte.
    EXPECT_EQ(Feed(parser, {Hex("00")}), std::vector<Bytes>{Hex("AA 02 05 01 01")});

    for (uint8_t b : Hex("AA 10 00 05 01"))
        parser.OnParseByte(b);
    EXPECT_EQ(parser.GetState(), FrontPanelProtoParser::State::ReadPayload);
    // The expected payload includes the length field itself: 2 + 5 = 7.
    EXPECT_EQ(parser.GetExpectedPayload(), 7u);
    parser.SetState(FrontPanelProtoParser::State::WaitStart);
    EXPECT_EQ(parser.GetBufferedCount(), 0u);
    EXPECT_EQ(parser.GetExpectedPayload(), 0u);
    EXPECT_EQ(parser.GetPayloadCount(), 0u);
    EXPECT_EQ(parser.GetMarker(), 0);
    EXPECT_EQ(parser.GetType(), 0);
    // Had the reset kept the half-read frame, 01 55 30 would have gone into its payload. Now 01 is
    // noise and 55 starts a frame.
    EXPECT_EQ(Feed(parser, {Hex("01 55 30")}), std::vector<Bytes>{Hex("55 30")});
}

TEST(FrontPanelParser, AFullBufferRaisesAndLeavesTheParserWaitingForAStart) {
    FrontPanelProtoParser parser(DotMatrix::GetFrontPanelTypeTables());
    // AddToBuffer is called directly, since it stores bytes without the parser's states getting in
    // the way; the buffer ends up exactly full, and the next byte is the first that does not fit.
    for (size_t i = 0; i < FrontPanelProtoParser::kBufferSize; ++i)
        parser.AddToBuffer(0x11);
    bool raised = false;
    try {
        parser.AddToBuffer(0x22);
    } catch (const ErrInfo& error) {
        raised = true;
        EXPECT_EQ(error.GetErrorStr(), L"Buffer too small.");
        EXPECT_NE(error.GetErrorText().find(L"AddToBuffer"), std::wstring::npos) << error.GetErrorText();
        error.Silent();
    }
    // Without the flag the test would pass even if nothing were thrown.
    EXPECT_TRUE(raised);
    EXPECT_EQ(parser.GetState(), FrontPanelProtoParser::State::WaitStart);
    EXPECT_EQ(parser.GetBufferedCount(), 0u);
    EXPECT_EQ(Feed(parser, {Hex("AA 14")}), std::vector<Bytes>{Hex("AA 14")});
}

}  // namespace frontpanel_parser_test
