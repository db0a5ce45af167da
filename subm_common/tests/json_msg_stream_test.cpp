// Framing of JSON messages on a byte stream: slicing, attachments, errors and bounds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/JsonMsgStreamParser.h"
#include "json/json_value.h"

namespace json_msg_stream_test {

struct Delivered {
    std::wstring text;  // the document's compact text
    std::string attachment;
};

// Feeds the bytes in slices of `slice` bytes (0: all at once) and collects what is delivered
// and the error texts.
struct Feed {
    std::vector<Delivered> messages;
    std::vector<std::wstring> errors;
    // Once set it stays set, even if later calls succeed.
    bool fatal = false;
};

// The outer loop cuts the slices and the inner one calls the parser until a slice is used up,
// since a call stops at the end of a message and a slice may hold several. Feeding goes on after a
// fatal error, so more errors can follow the first.
Feed FeedStream(Network::JsonMsgStreamParser& parser, const std::string& bytes, size_t slice) {
    Feed out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        // The last slice may be shorter: 100 bytes in slices of 31 go in as 31, 31, 31 and 7.
        const size_t len = slice == 0 ? bytes.size() - pos : std::min(slice, bytes.size() - pos);
        size_t done = 0;
        while (done < len) {
            ErrInfo err;
            JSON::Value* value = nullptr;
            std::vector<uint8_t> attachment;
            const uint64_t used = parser.ConsumeUtf8Stream(bytes.data() + pos + done, len - done, err, value, attachment);
            // The inner loop ends only because each call that is given bytes takes at least one of
            // them.
            EXPECT_GE(used, 1u);
            done += used;
            if (!err.IsOk()) {
                out.errors.push_back(err.GetErrorStr());
                // IsFatal is asked right after the call that reported the error, before more bytes
                // reach the parser.
                out.fatal = out.fatal || parser.IsFatal();
                err.Silent();
            }
            // Null is the normal result while a message is still incomplete.
            if (value != nullptr)
                out.messages.push_back({value->GetString(), std::string(attachment.begin(), attachment.end())});
        }
        pos += len;
    }
    return out;
}

std::string Z(const std::string& text) {
    return text + '\0';
}

TEST(JsonMsgStream, AnySlicingDeliversTheSameMessages) {
    // Holds zero bytes, which must not be taken for the end of a text; the explicit length keeps
    // them in the string.
    const std::string att("\x00\xFF\x01\x00\xFFz", 6);
    const std::string stream = Z(R"({"msg":"a","msg_id":1,"att":6})") + att + Z(R"({"msg":"b","msg_id":2})") +
                               Z(R"({"msg":"c","msg_id":3,"att":0})") + Z(R"({"msg":"d","msg_id":4,"att":"12"})") +
                               Z(R"({"msg":"e","msg_id":5,"att":1})") + "Q";
    Network::JsonMsgStreamParser bulkParser(nullptr);
    // The whole stream in one piece is the reference that the sliced runs are compared with.
    const Feed bulk = FeedStream(bulkParser, stream, 0);
    ASSERT_EQ(bulk.messages.size(), 5u);
    EXPECT_TRUE(bulk.errors.empty());
    EXPECT_EQ(bulk.messages[0].attachment, att);
    EXPECT_EQ(bulk.messages[1].attachment, "");
    EXPECT_EQ(bulk.messages[2].attachment, "");
    // A size given as the text "12" counts as no attachment. Were it read as 12, the parser would
    // swallow the first 12 bytes of the next message.
    EXPECT_EQ(bulk.messages[3].attachment, "");
    EXPECT_EQ(bulk.messages[4].attachment, "Q");
    EXPECT_EQ(bulk.messages[1].text, LR"({"msg":"b","msg_id":2})");
    // A slice of 1 breaks the stream at every possible place, while 31 is longer than the 23 bytes
    // of message "b" with its NUL, so one slice can cover the end of a message and the start of
    // another.
    for (size_t slice : {1u, 2u, 3u, 7u, 31u}) {
        SCOPED_TRACE(slice);
        Network::JsonMsgStreamParser parser(nullptr);
        const Feed sliced = FeedStream(parser, stream, slice);
        ASSERT_EQ(sliced.messages.size(), bulk.messages.size());
        for (size_t i = 0; i < bulk.messages.size(); ++i) {
            EXPECT_EQ(sliced.messages[i].text, bulk.messages[i].text);
            EXPECT_EQ(sliced.messages[i].attachment, bulk.messages[i].attachment);
        }
        // The stream ends with the one attachment byte "Q", and nothing may be left pending after
        // it.
        EXPECT_TRUE(parser.IsAtItemBoundary());
    }
}

TEST(JsonMsgStream, CallsStopAtTheEndOfEachMessage) {
    Network::JsonMsgStreamParser parser(nullptr);
    const std::string first = Z(R"({"msg":"a","msg_id":1,"att":2})") + "xy";
    const std::string both = first + Z(R"({"msg":"b","msg_id":2})");
    ErrInfo err;
    JSON::Value* value = nullptr;
    std::vector<uint8_t> attachment;
    EXPECT_EQ(parser.ConsumeUtf8Stream(both.data(), 0, err, value, attachment), 0u);
    EXPECT_EQ(value, nullptr);
    // All of both is offered, but the call takes only the text, its NUL and "xy", and leaves the
    // second message to the caller.
    EXPECT_EQ(parser.ConsumeUtf8Stream(both.data(), both.size(), err, value, attachment), first.size());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(attachment.begin(), attachment.end()), "xy");
    // A buffer that ends on the 0x00 of a message with attachment delivers nothing yet.
    const std::string head = Z(R"({"msg":"c","msg_id":3,"att":5})");
    // Cleared by hand so that the checks below see only what the next calls deliver.
    value = nullptr;
    attachment.clear();
    EXPECT_EQ(parser.ConsumeUtf8Stream(head.data(), head.size(), err, value, attachment), head.size());
    EXPECT_EQ(value, nullptr);
    // The text was taken in full, yet the parser is still inside an item: it keeps the document
    // until the five declared bytes arrive in the next call.
    EXPECT_FALSE(parser.IsAtItemBoundary());
    EXPECT_EQ(parser.ConsumeUtf8Stream("12345", 5, err, value, attachment), 5u);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(attachment.begin(), attachment.end()), "12345");
    EXPECT_TRUE(err.IsOk());
}

TEST(JsonMsgStream, BadTextsAreReportedAndTheNextMessageIsRead) {
    struct Case {
        std::string bytes;
        const wchar_t* error;  // null: none
        bool fatal;
    };
    // A lone NUL is an empty text and is skipped without an error. Bad JSON and a negative size
    // cost only their own message, as reading resumes after the NUL. Going over a bound is fatal:
    // 100001 is one more than the attachment bound used below, and 2000 characters exceed the text
    // bound of 1000 without any NUL.
    const Case cases[] = {
        {std::string(1, '\0'), nullptr, false},
        {Z("{not json"), L"Parse error", false},
        {Z(R"({"msg":"a","msg_id":1,"att":-1})"), L"Attachment size is less than 0", false},
        {Z(R"({"msg":"a","msg_id":1,"att":100001})"), L"Bad message received", true},
        {std::string(2000, 'x'), L"Bad message received", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40));
        Network::JsonMsgStreamParser parser(nullptr, 1000, 100000);
        const Feed feed = FeedStream(parser, c.bytes + Z(R"({"msg":"next","msg_id":9})"), 0);
        if (c.error == nullptr) {
            EXPECT_TRUE(feed.errors.empty());
        } else {
            ASSERT_FALSE(feed.errors.empty());
            // Only the first error is compared, because after a fatal one FeedStream keeps feeding
            // and more may be added.
            EXPECT_EQ(feed.errors.front(), c.error);
        }
        EXPECT_EQ(feed.fatal, c.fatal);
        if (!c.fatal) {
            ASSERT_EQ(feed.messages.size(), 1u);
            EXPECT_EQ(feed.messages[0].text, LR"({"msg":"next","msg_id":9})");
        }
    }
}

TEST(JsonMsgStream, TextBoundIsCheckedAcrossSlices) {
    Network::JsonMsgStreamParser parser(nullptr, 64, 64);
    const std::string longText = R"({"msg":"a","msg_id":1,"pad":")" + std::string(100, 'p') + R"("})";
    const Feed feed = FeedStream(parser, Z(longText), 5);
    // The text is 131 characters and arrives five at a time, so no single call comes near the
    // bound of 64; the parser has to count across calls to notice.
    ASSERT_FALSE(feed.errors.empty());
    EXPECT_TRUE(feed.fatal);
    EXPECT_TRUE(feed.messages.empty());
    Network::JsonMsgStreamParser fits(nullptr, 64, 64);
    const std::string shortText = R"({"msg":"a","msg_id":1})";
    // Each text is 22 characters, well inside the bound, so both are delivered from the same small
    // slices.
    EXPECT_EQ(FeedStream(fits, Z(shortText) + Z(shortText), 5).messages.size(), 2u);
}

}  // namespace json_msg_stream_test
