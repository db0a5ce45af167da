// The internet cast receiver as a recorder: its answers without a stream, the statistics lines,
// the record position against the stand-in stream server (tools/icy_standin.py), and end to end
// against Debian's icecast2 fed by ffmpeg (MP3 and AAC), with a server that goes and comes back
// and a graph that stops pulling.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "audio-buffer.h"
#include "recdevs/audio-device-recorder.h"
#include "audio-format.h"
#include "audio-stream-codec-factory.h"
#include "child_program.h"
#include "errors/ErrInfo.h"
#include "processing-chain-factories.h"
#include "icecast_server.h"
#include "icy_standin_process.h"
#include "recdevs/inet-audio-device-recorder.h"
#include "tone_fit.h"
#include "wait_until.h"

namespace inet_audio_device_recorder_test {

namespace stdfs = std::filesystem;
using media::AudioCodecType;

// The factory picks the recorder by its name and returns the general interface. The cast reaches
// members only the concrete class has, such as QueuedBytes and QueueStat. It gives null if the
// factory made another type, which AnswersWithoutAStream asserts against.
std::shared_ptr<media::InetAudioDeviceRecorder> MakeRecorder() {
    auto recorder = media::CreateAudioDeviceRecorder(L"internet-cast-receiver");
    return std::dynamic_pointer_cast<media::InetAudioDeviceRecorder>(recorder);
}

// Describes one stream at 128 kbit/s, which is 16000 bytes per second or 2.75625 frames per byte
// at 44.1 kHz. The byte limits and position bounds in the tests below rest on these numbers, so a
// change here changes them all.
media::InetAudioDeviceRecorderInfo Info(int port, const std::string& mount, const std::string& name = {}) {
    media::InetAudioDeviceRecorderInfo info;
    auto stream = std::make_shared<media::IcecastStreamConnectInfo>();
    stream->StreamName = name;
    stream->Address = "127.0.0.1";
    stream->Port = port;
    stream->Mount = mount;
    stream->AudioFormat = {AudioCodecType::MP3, 44100, 2, 128};
    info.Streams.push_back(stream);
    return info;
}

// Copies the payload out as raw bytes. A buffer without audio gives an empty string, so it adds
// nothing in JoinedSize and Probe.
std::string BufferBytes(const media::MediaBuffer& buffer) {
    if (!buffer.audio)
        return {};
    return std::string(reinterpret_cast<const char*>(buffer.audio->GetMemoryPtr()), buffer.audio->GetDataSize());
}

// Pulls until `done` holds for what was pulled or 30 s pass; the graph's pull never waits, so
// an empty queue is polled again shortly after.
bool PullUntil(media::IMediaSource& recorder, std::vector<media::MediaBuffer>& pulled,
               const std::function<bool()>& done) {
    // The deadline is fixed once on the steady clock, so neither steady pulling nor a change of
    // the system time can extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is asked before the first pull: if it holds already, nothing is taken from the
    // source. It is asked again before every further pull, so it may also consume and clear
    // `pulled`, as the chain test does.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        media::MediaBuffer buffer = recorder.GetMediaData();
        if (buffer.IsEmpty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        else
            pulled.push_back(std::move(buffer));
    }
    return true;
}

// Waits without pulling, unlike PullUntil, so the recorder's queue is left to fill while the
// condition is polled.
bool WaitFor(const std::function<bool()>& done) { return karbis_test::WaitUntil(done); }

size_t JoinedSize(const std::vector<media::MediaBuffer>& pulled) {
    size_t n = 0;
    for (const media::MediaBuffer& b : pulled)
        n += BufferBytes(b).size();
    return n;
}

// Lets ffprobe judge the received bytes independently of the recorder's own answers. The buffers
// are joined in the order they were pulled, since a lost or swapped piece would damage the stream.
// Each call overwrites the file of the one before. The result is one line such as
// "codec_name=mp3|sample_rate=44100|channels=2".
std::string Probe(const stdfs::path& dir, const std::vector<media::MediaBuffer>& pulled) {
    std::string joined;
    for (const media::MediaBuffer& b : pulled)
        joined += BufferBytes(b);
    const stdfs::path file = dir / "received.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe opens it.
    std::ofstream(file, std::ios::binary) << joined;
    return karbis_test::RunCapturing("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
                                     "compact=p=0 '" + file.string() + "'")
        .output;
}

// The shell returns 0 only when both programs are found, so a missing one makes the tests that
// need them skip instead of fail.
bool ToolsThere() {
    return std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0;
}

// One recorder goes through three states in order: fresh from the factory, initialised without a
// stream, and initialised with one. The later checks rely on Init being allowed again on the same
// object.
TEST(InetAudioDeviceRecorder, AnswersWithoutAStream) {
    auto recorder = MakeRecorder();
    ASSERT_TRUE(recorder);
    // The casts start from the plain source interface, so they show what can be reached by code
    // that holds only an IMediaSource.
    std::shared_ptr<media::IMediaSource> source = recorder;
    struct Cast {
        const char* name;
        bool answers;
        bool expected;
    } casts[] = {
        {"IMediaSource", media::Cast<media::IMediaSource>(source) != nullptr, true},
        {"IMediaStreamRecorder", media::Cast<media::IMediaStreamRecorder>(source) != nullptr, true},
        {"IAudioDeviceRecorder", media::Cast<media::IAudioDeviceRecorder>(source) != nullptr, true},
        {"IInternetAudioDeviceRecorder", media::Cast<media::IInternetAudioDeviceRecorder>(source) != nullptr, true},
        {"ISyncClock", media::Cast<media::ISyncClock>(source) != nullptr, true},
        {"IMediaStreamStatistics", media::Cast<media::IMediaStreamStatistics>(source) != nullptr, true},
        {"IMediaProcessor", media::Cast<media::IMediaProcessor>(source) != nullptr, false},
        {"IPositionable", media::Cast<media::IPositionable>(source) != nullptr, false},
        {"IMediaConnPoint", media::Cast<media::IMediaConnPoint>(source) != nullptr, false},
    };
    // The table is checked in a loop with the interface's name as the message, so one run reports
    // every wrong answer. The last three rows must be refused: the recorder is a source and does
    // not pose as a processor, a positionable object or a connection point.
    for (const Cast& c : casts)
        EXPECT_EQ(c.answers, c.expected) << c.name;

    // Before any Init there is no stream to take a codec from, so the suggestion is answered with
    // Undefined, whatever was asked for.
    EXPECT_EQ(recorder->SuggestAudioFormat(AudioCodecType::PCM16Fixed, {}), AudioCodecType::Undefined);
    EXPECT_EQ(recorder->SuggestAudioBufferSampleSize(media::SampleCounter(480), {}).value, 0);
    EXPECT_TRUE(recorder->GetMediaData().IsEmpty());
    EXPECT_EQ(recorder->GetClock(), 0.0);

    // A record of the general type is a caller's mistake and throws, while a failure to connect
    // comes back as an ErrInfo.
    media::AudioDeviceRecorderInfo other;
    EXPECT_THROW(recorder->Init(other), std::invalid_argument);
    // An empty stream list passes Init and shows up only in Start, so a caller has to check the
    // result of both.
    media::InetAudioDeviceRecorderInfo none;
    EXPECT_TRUE(recorder->Init(none).IsOk());
    ErrInfo started = recorder->Start();
    EXPECT_FALSE(started.IsOk());
    EXPECT_NE(text::UTF16_UTF8(started.FormatErrorText(true)).find("Can`t connect to server"), std::string::npos);
    started.Silent();
    EXPECT_FALSE(recorder->IsStarted());

    // Init takes the first stream's format and name; the caller's record stays as it was.
    media::InetAudioDeviceRecorderInfo info = Info(9, " http://127.0.0.1:9/x ");
    const media::InetAudioDeviceRecorderInfo before = info;
    EXPECT_TRUE(recorder->Init(info).IsOk());
    // The suggested PCM format has no influence: the recorder hands on the stream as it is coded
    // and answers with the configured codec, here before any connection was made.
    EXPECT_EQ(recorder->SuggestAudioFormat(AudioCodecType::PCM16Fixed, {}), AudioCodecType::MP3);
    ASSERT_TRUE(recorder->QueryAudioRecordFormat());
    EXPECT_EQ(recorder->QueryAudioRecordFormat()->GetSampleFrequency(), 44100u);
    EXPECT_EQ(static_cast<const media::InetAudioConnectInfo&>(info), before);
}

TEST(InetAudioDeviceRecorder, StatisticsLines) {
    auto recorder = MakeRecorder();
    media::InetAudioDeviceRecorderInfo info = Info(8000, "/live");
    ASSERT_TRUE(recorder->Init(info).IsOk());
    // The line names the address and the mount but not the port, 8000 here.
    const std::wstring head = L"STATISTICS: InetAudioDeviceRecorder. Connect Addr: 127.0.0.1/live";
    std::wostringstream empty;
    recorder->CollectStatistic(empty);
    // Nothing was sampled yet, and the minimums print as 0 too, not as some large start value.
    EXPECT_EQ(empty.str(), head + L", max_bytes=0, avg_bytes=0, min_bytes=0, max_deq_cnt=0, avg_deq_cnt=0, "
                                  L"min_deq_cnt=0, empty_deq_cnt=0");

    // A pull with statistics on samples the (empty) queue; off, nothing is sampled.
    recorder->EnableStatistic(true);
    EXPECT_TRUE(recorder->IsEnabledStatistic());
    recorder->GetMediaData();
    std::wostringstream one;
    recorder->CollectStatistic(one);
    // The sample of an empty queue shows up only in empty_deq_cnt; all the other figures stay 0.
    EXPECT_EQ(one.str(), head + L", max_bytes=0, avg_bytes=0, min_bytes=0, max_deq_cnt=0, avg_deq_cnt=0, "
                                L"min_deq_cnt=0, empty_deq_cnt=1");
    recorder->EnableStatistic(false);
    recorder->GetMediaData();
    std::wostringstream off;
    recorder->CollectStatistic(off);
    // The pull after the switch-off is not counted, and the earlier count of one is gone as well:
    // the line equals that of a recorder that never sampled.
    EXPECT_EQ(off.str(), empty.str());

    // The accumulator is driven directly here, because real queue sizes depend on timing and would
    // give no fixed figures.
    media::InetAudioDeviceRecorder::QueueStat stat;
    // Captures the accumulator by reference, so each call prints its state at that moment.
    const auto text = [&stat] {
        std::wostringstream out;
        stat.ToStream(out);
        return out.str();
    };
    // The first argument is the number of queued buffers, the second their bytes. The averages are
    // whole numbers cut down: (800 + 400) / 2 = 600 bytes, and (2 + 1) / 2 = 1.5 prints as 1.
    stat.SetData(2, 800);
    stat.SetData(1, 400);
    EXPECT_EQ(text(), L", max_bytes=800, avg_bytes=600, min_bytes=400, max_deq_cnt=2, avg_deq_cnt=1, "
                      L"min_deq_cnt=1, empty_deq_cnt=0");
    // An empty sample lowers the minimums to 0 and raises the empty count but stays out of the
    // averages: avg_bytes remains 1200 / 2 = 600, where counting it would give 1200 / 3 = 400.
    stat.SetData(0, 0);
    EXPECT_EQ(text(), L", max_bytes=800, avg_bytes=600, min_bytes=0, max_deq_cnt=2, avg_deq_cnt=1, "
                      L"min_deq_cnt=0, empty_deq_cnt=1");
    stat.Clear();
    EXPECT_EQ(text(), L", max_bytes=0, avg_bytes=0, min_bytes=0, max_deq_cnt=0, avg_deq_cnt=0, "
                      L"min_deq_cnt=0, empty_deq_cnt=0");
}

// The stand-in sends exactly `bytes` of audio announced at `kbits` and then holds the
// connection, so the position is the frames of exactly those bytes.
TEST(InetAudioDeviceRecorder, ClockFollowsTheBytesAtTheStreamBitrate) {
    karbis_test::IcyStandIn server;
    ASSERT_NE(server.Port(), 0);
    // The expected position is bytes * 8 * rate / bit rate, with a fraction of a frame cut off:
    // 8000 bytes at 64 kbit/s are 64000 bits, one second, so 44100 frames. Rounding each received
    // piece by itself would lose frames in the longer rows, so the total must not depend on how
    // the bytes were split.
    struct Case {
        int bytes;
        int kbits;
        int64_t frames;  // at 44.1 kHz
    } cases[] = {
        {16000, 128, 44100},    // one second
        {48000, 128, 132300},   // three seconds, however the transfer cuts it
        {8000, 64, 44100},
        {1234, 128, 3401},      // 3401.2 frames
        {16000, 0, 22050},      // no bit rate announced: the header's 256 kbit/s
        {16000, -8, 0},         // a bit rate that is none: no advance
    };
    for (const Case& c : cases) {
        const std::string path = "/exact/" + std::to_string(c.bytes) + "/" + std::to_string(c.kbits);
        // Each case has its own recorder, so its position starts at zero and nothing queued by the
        // case before is counted.
        auto recorder = MakeRecorder();
        // Atomic so that the callback may run on another thread than the test's.
        std::atomic<int> ticks{0};
        recorder->SetClockCallback([&ticks](double) { ++ticks; });
        media::InetAudioDeviceRecorderInfo info = Info(server.Port(), path);
        ASSERT_TRUE(recorder->Init(info).IsOk());
        ASSERT_TRUE(recorder->Start().IsOk()) << path;
        std::vector<media::MediaBuffer> pulled;
        ASSERT_TRUE(PullUntil(*recorder, pulled, [&] { return JoinedSize(pulled) >= size_t(c.bytes); })) << path;
        // The wait above ends at this size or beyond it; the exact comparison catches a byte
        // handed out twice or response header text mixed into the audio.
        EXPECT_EQ(JoinedSize(pulled), size_t(c.bytes)) << path;
        EXPECT_EQ(recorder->GetAudioRecordPosition().GetSampleCounter().value, c.frames) << path;
        EXPECT_EQ(recorder->GetAudioRecordPosition().GetSampleRate(), 44100u) << path;
        // The clock is the same position expressed in seconds: 22050 frames read as 0.5.
        EXPECT_DOUBLE_EQ(recorder->GetClock(), double(c.frames) / 44100.0) << path;
        // This holds for the row with bit rate -8 as well: the callback is called even where the
        // position does not advance.
        EXPECT_GE(ticks.load(), 1) << path;
        for (const media::MediaBuffer& b : pulled) {
            // Info was given no name here, and the buffers still carry this id.
            EXPECT_EQ(b.streamId.GetStreamId(), L"internet-stream-1") << path;
            EXPECT_EQ(b.audio->GetAudioCodecType(), AudioCodecType::MP3) << path;
        }
        // The counter was declared after the recorder and so is destroyed before it. Stopping here
        // ends the stream while the callback's counter still exists.
        recorder->Stop();
    }
}

TEST(InetAudioDeviceRecorder, IcecastMp3StreamThroughAServerThatGoesAndComesBack) {
    icecast_test::Icecast server;
    if (!server.Up() || !ToolsThere())
        GTEST_SKIP() << "icecast2, ffmpeg or ffprobe not available";
    const std::string login = icecast_test::SourceLogin("/live");
    // Held by pointer so that the source can be ended before the server is killed and a new one
    // started after the server's return.
    auto feeder = std::make_unique<icecast_test::FfmpegSource>(server.Port(), login);
    ASSERT_TRUE(feeder->Ok());
    // The recorder is started only once the server knows the mount, since before that there is no
    // stream to give to a listener.
    ASSERT_TRUE(server.WaitForSource("/live"));

    auto recorder = MakeRecorder();
    media::InetAudioDeviceRecorderInfo info = Info(server.Port(), "/live", "internet-stream-1");
    ASSERT_TRUE(recorder->Init(info).IsOk());
    ASSERT_TRUE(recorder->Start().IsOk());
    std::vector<media::MediaBuffer> pulled;
    ASSERT_TRUE(PullUntil(*recorder, pulled, [&] { return JoinedSize(pulled) > 48000; }));
    EXPECT_TRUE(recorder->IsStarted());
    for (const media::MediaBuffer& b : pulled) {
        ASSERT_TRUE(b.audio);
        EXPECT_EQ(b.streamId.GetStreamId(), L"internet-stream-1");
        EXPECT_EQ(b.audio->GetAudioCodecType(), AudioCodecType::MP3);
    }
    const auto format = recorder->QueryAudioRecordFormat();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->GetCodecType(), AudioCodecType::MP3);
    EXPECT_EQ(format->GetSampleFrequency(), 44100u);
    EXPECT_EQ(format->GetNumberOfChannels(), 2u);
    EXPECT_EQ(Probe(server.Dir(), pulled), "codec_name=mp3|sample_rate=44100|channels=2\n");
    // More than 48000 bytes at 16000 bytes per second are more than three seconds; the hundredth
    // leaves room for the cut to whole frames.
    EXPECT_GT(recorder->GetClock(), 48000.0 / 16000.0 - 0.01);

    // The server goes: the queue drains and the pull answers at once with nothing.
    feeder.reset();
    server.Kill();
    ASSERT_TRUE(PullUntil(*recorder, pulled, [&] { return recorder->QueuedBytes() == 0; }));
    EXPECT_TRUE(recorder->GetMediaData().IsEmpty());
    // Read after the queue has drained, with the server gone, so that it covers all the audio of
    // the first connection.
    const int64_t before = recorder->GetAudioRecordPosition().GetSampleCounter().value;

    // It comes back: the stream flows again and the position goes on from where it was.
    if (!server.Restart())
        GTEST_SKIP() << "the server's ports were taken meanwhile";
    // Only the source is started anew. No call is made on the recorder, which has to find the
    // returned server by itself.
    feeder = std::make_unique<icecast_test::FfmpegSource>(server.Port(), login);
    ASSERT_TRUE(feeder->Ok());
    // A separate list, so that the bytes of the first connection can't satisfy the wait and
    // ffprobe sees only what came after the return.
    std::vector<media::MediaBuffer> again;
    ASSERT_TRUE(PullUntil(*recorder, again, [&] { return JoinedSize(again) > 16000; }));
    const int64_t after = recorder->GetAudioRecordPosition().GetSampleCounter().value;
    // More than 16000 new bytes are at least one second, 44100 frames, on top of the old position.
    // A position that began again at zero would fall short.
    EXPECT_GE(after, before + 44100);
    // The position counts bytes as they are received, so those still queued belong to the bound:
    // 20000 bytes in all would allow 55125 frames, plus one for rounding. `after` was read before
    // QueuedBytes is asked, so audio arriving in between only raises the bound.
    EXPECT_LE(after, before + int64_t(JoinedSize(again) + recorder->QueuedBytes()) * 44100 / 16000 + 1);
    EXPECT_EQ(Probe(server.Dir(), again), "codec_name=mp3|sample_rate=44100|channels=2\n");

    // In the graph the library's MPEG decoder takes the recorder's buffers.
    auto decoder = media::CreateAudioStreamDecoder(recorder->SuggestAudioFormat(AudioCodecType::Undefined, {}));
    ASSERT_TRUE(decoder);
    decoder->ConnectMediaSource(recorder);
    // Asks for 16-bit PCM for the very stream id the recorder's buffers carry. From here on the
    // pulls go to the decoder, which fetches its input from the recorder.
    decoder->SuggestAudioFormat(AudioCodecType::PCM16Fixed, again.front().streamId);
    std::vector<media::MediaBuffer> pcm;
    int64_t frames = 0;
    ASSERT_TRUE(PullUntil(*decoder, pcm, [&] {
        // The list keeps growing and the condition runs before every pull, so the sum starts from
        // zero each time; otherwise earlier buffers would be counted again and the wait would end
        // too soon.
        frames = 0;
        for (const media::MediaBuffer& b : pcm)
            frames += b.audio ? b.audio->GetNumPcmSamples().value : 0;
        return frames >= 44100;
    }));
    for (const media::MediaBuffer& b : pcm) {
        ASSERT_TRUE(b.audio);
        EXPECT_EQ(b.audio->GetAudioCodecType(), AudioCodecType::PCM16Fixed);
        EXPECT_EQ(b.audio->GetSampleFrequency(), 44100u);
        EXPECT_EQ(b.audio->GetNumChannels(), 2u);
    }
    recorder->Stop();
}

TEST(InetAudioDeviceRecorder, AacStreamKeepsItsCodec) {
    icecast_test::Icecast server;
    if (!server.Up() || !ToolsThere())
        GTEST_SKIP() << "icecast2, ffmpeg or ffprobe not available";
    // Our source login announces MPEG audio; this source says what it sends.
    std::string login = icecast_test::SourceLogin("/aac", AudioCodecType::AAC);
    const size_t type = login.find("audio/mpeg");
    // Must stop the test here: replace would throw on npos.
    ASSERT_NE(type, std::string::npos);
    // 10 is the length of "audio/mpeg"; the new text is one character shorter, and the string
    // closes up behind it.
    login.replace(type, 10, "audio/aac");
    // Feeds at the stream's own rate (-re) in ADTS, where each AAC frame has its own header, so a
    // listener that joins in the middle can still find the frames.
    icecast_test::FfmpegSource feeder(server.Port(), login,
                                      {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-ac", "2",
                                       "-c:a", "aac", "-b:a", "128k", "-f", "adts"});
    ASSERT_TRUE(feeder.Ok());
    ASSERT_TRUE(server.WaitForSource("/aac"));

    auto recorder = MakeRecorder();
    // This record still says MP3, as Info always fills it. The checks below show that the running
    // stream's codec replaces the configured one.
    media::InetAudioDeviceRecorderInfo info = Info(server.Port(), "/aac");
    ASSERT_TRUE(recorder->Init(info).IsOk());
    ASSERT_TRUE(recorder->Start().IsOk());
    std::vector<media::MediaBuffer> pulled;
    ASSERT_TRUE(PullUntil(*recorder, pulled, [&] { return JoinedSize(pulled) > 32000; }));
    EXPECT_EQ(recorder->QueryAudioRecordFormat()->GetCodecType(), AudioCodecType::AAC);
    EXPECT_EQ(recorder->SuggestAudioFormat(AudioCodecType::Undefined, {}), AudioCodecType::AAC);
    // Holds from the first buffer on: none may go out labelled with the configured MP3, or a
    // decoder chosen by that label would be the wrong one.
    for (const media::MediaBuffer& b : pulled)
        EXPECT_EQ(b.audio->GetAudioCodecType(), AudioCodecType::AAC);
    EXPECT_EQ(Probe(server.Dir(), pulled), "codec_name=aac|sample_rate=44100|channels=2\n");
    recorder->Stop();
}

// A minute of stream sent at ten times its rate to a recorder nobody pulls.
TEST(InetAudioDeviceRecorder, QueueStaysBoundedWhenNobodyPulls) {
    icecast_test::Icecast server;
    if (!server.Up() || !ToolsThere())
        GTEST_SKIP() << "icecast2, ffmpeg or ffprobe not available";
    const std::string login = icecast_test::SourceLogin("/fast");
    // At ten times the rate the minute of 960000 bytes arrives in about six seconds, far more than
    // the queue may hold.
    icecast_test::FfmpegSource feeder(server.Port(), login,
                                      {"-readrate", "10", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=44100:duration=60", "-ac", "2", "-c:a",
                                       "libmp3lame", "-b:a", "128k", "-f", "mp3"});
    ASSERT_TRUE(feeder.Ok());
    ASSERT_TRUE(server.WaitForSource("/fast"));

    auto recorder = MakeRecorder();
    media::InetAudioDeviceRecorderInfo info = Info(server.Port(), "/fast");
    ASSERT_TRUE(recorder->Init(info).IsOk());
    recorder->EnableStatistic(true);
    // Cleared before Start, so that the count of records below covers this run alone.
    karbis_test::ProcessLog()->Clear();
    ASSERT_TRUE(recorder->Start().IsOk());
    // 60 s at 16000 bytes/s; the bound is 10 s of it but at least 256 KiB.
    ASSERT_TRUE(WaitFor([&] { return recorder->GetClock() > 40.0; })) << recorder->GetClock();
    // Ten seconds at 16000 bytes per second are 160000 bytes, less than 256 KiB = 262144, so the
    // minimum applies. The 40 s waited for stand for 640000 received bytes, well past it; the
    // clock goes on although buffers are dropped.
    EXPECT_EQ(recorder->QueueBoundBytes(), media::InetAudioDeviceRecorder::kMinQueueBytes);
    EXPECT_LE(recorder->QueuedBytes(), recorder->QueueBoundBytes());
    // Dropping must only make room and not empty the queue, so the fill stays close below the
    // bound. The 20000 bytes allow for the size of single buffers.
    EXPECT_GT(recorder->QueuedBytes(), recorder->QueueBoundBytes() - 20000);
    EXPECT_GT(recorder->DroppedBuffers(), 0u);
    // The drops are logged once, not per buffer, within the minute.
    const auto texts = karbis_test::ProcessLog()->Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::wstring& t) { return t.find(L"InetAudioDeviceRecorder") != std::wstring::npos; }),
              1);

    // Stopped, the queued buffers are still handed out, and then nothing.
    recorder->Stop();
    EXPECT_FALSE(recorder->IsStarted());
    // Read after Stop, when nothing more arrives, so it can be compared exactly with what the loop
    // below pulls.
    const uint64_t queued = recorder->QueuedBytes();
    std::vector<media::MediaBuffer> pulled;
    // No waiting is needed here: with the recorder stopped, the first empty answer means the queue
    // is used up.
    while (true) {
        media::MediaBuffer b = recorder->GetMediaData();
        if (b.IsEmpty())
            break;
        pulled.push_back(std::move(b));
    }
    EXPECT_EQ(JoinedSize(pulled), queued);
    std::wostringstream stats;
    recorder->CollectStatistic(stats);
    // The first pull samples the queue before it takes a buffer out, and nobody pulled earlier, so
    // the largest sample is the whole queue. The commas on both sides keep a longer number from
    // matching.
    EXPECT_NE(stats.str().find(L", max_bytes=" + std::to_wstring(queued) + L","), std::wstring::npos) << stats.str();
}

// A listener of a streaming server joins the stream at whatever byte the server is at. Joined
// at a table of bytes of the first two frames (the frames' first bytes, one and fifty bytes in,
// and bytes that begin like a header), the chain after the cast receiver, as a live channel
// builds it to the mixer's 48 kHz float, plays a clean 1000 Hz tone within a few frames of the
// join and never a sample beyond full scale.
TEST(InetAudioDeviceRecorder, JoinedAtAnyByteTheChainPlaysACleanTone) {
    if (!ToolsThere())
        GTEST_SKIP() << "ffmpeg or ffprobe not available";
    struct Case {
        const char* name;
        const char* codec;
        int rate;
        AudioCodecType type;
    } cases[] = {
        {"MP3 44.1 kHz", "libmp3lame", 44100, AudioCodecType::MP3},
        {"MP3 48 kHz", "libmp3lame", 48000, AudioCodecType::MP3},
        {"MP2 48 kHz", "libtwolame", 48000, AudioCodecType::MP2},
    };
    const auto mixer = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
    // The process id keeps test programs running at the same time out of each other's files.
    const stdfs::path dir = stdfs::temp_directory_path() / ("karbis-join-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path file = dir / "tone.bin";
        // A -6 dBFS tone (the source's amplitude is 1/8).
        const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=1000:duration=2:sample_rate=" +
                                 std::to_string(c.rate) + " -af volume=4 -ac 2 -c:a " + c.codec +
                                 " -b:a 128k -f " + (c.type == AudioCodecType::MP2 ? "mp2" : "mp3 -write_xing 0 -id3v2_version 0") +
                                 " '" + file.string() + "'";
        ASSERT_EQ(std::system(make.c_str()), 0);
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string positions = karbis_test::RunCapturing(
            "ffprobe -v error -show_entries packet=pos -of csv=p=0 '" + file.string() + "'").output;
        std::vector<size_t> starts;
        std::istringstream lines(positions);
        // Lines that don't begin with a digit carry no position and are skipped. Three starts are
        // needed to enclose two whole frames.
        for (std::string line; std::getline(lines, line) && starts.size() < 3;)
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
                starts.push_back(std::stoul(line));
        ASSERT_EQ(starts.size(), 3u);
        // The start of a frame, one and fifty bytes into it, its last byte, and one byte into the
        // second frame.
        std::vector<size_t> offsets = {starts[0], starts[0] + 1, starts[0] + 50, starts[1] - 1, starts[1] + 1};
        // Adds places inside the two frames where 0xFF is followed by a byte with its top three
        // bits set, the pattern an MPEG header begins with. A decoder that trusts the pattern
        // alone would start on a false frame there. The list is held to ten offsets.
        for (size_t at = starts[0] + 1; at < starts[2] && offsets.size() < 10; ++at)
            if (at != starts[1] && uint8_t(bytes[at]) == 0xFF && (uint8_t(bytes[at + 1]) & 0xE0) == 0xE0)
                offsets.push_back(at);
        karbis_test::IcyStandIn server({"--file", file.string()});
        ASSERT_NE(server.Port(), 0);
        for (const size_t offset : offsets) {
            SCOPED_TRACE("joined at byte " + std::to_string(offset));
            auto recorder = MakeRecorder();
            media::InetAudioDeviceRecorderInfo info =
                Info(server.Port(), "/file/" + std::to_string(offset) + "/" + std::to_string(c.rate));
            // Replaces the MP3 at 44.1 kHz that Info filled in, so that the chain is built for the
            // codec and rate of this case.
            info.Streams.front()->AudioFormat = {c.type, uint32_t(c.rate), 2, 128};
            ASSERT_TRUE(recorder->Init(info).IsOk());
            ASSERT_TRUE(recorder->Start().IsOk());
            const auto chain = media::CreateAudioProcessingChain(recorder->QueryAudioRecordFormat(), mixer,
                                                                 media::MediaStreamID(L"internet-stream-1"), recorder);
            ASSERT_TRUE(chain && *chain);
            std::vector<float> pcm;
            std::vector<media::MediaBuffer> pulled;
            // The condition does the collecting: it moves the samples of each new buffer into
            // `pcm` and clears the list, so none is counted twice. It ends at 2 * 48000
            // interleaved values, one second of stereo, out of the two seconds in the file.
            ASSERT_TRUE(PullUntil(**chain, pulled, [&] {
                for (const media::MediaBuffer& b : pulled) {
                    EXPECT_EQ(b.audio->GetAudioCodecType(), AudioCodecType::PCM32Float);
                    const auto* samples = reinterpret_cast<const float*>(b.audio->GetMemoryPtr());
                    pcm.insert(pcm.end(), samples, samples + b.audio->GetDataSize() / sizeof(float));
                }
                pulled.clear();
                return pcm.size() >= 2 * 48000;
            }));
            recorder->Stop();
            float peak = 0;
            for (const float s : pcm)
                peak = std::max(peak, std::fabs(s));
            // Taken over all the samples, including the first ones after the join, which the tone
            // check below leaves out.
            EXPECT_LE(peak, 1.0f);
            // Four frames after the join the bit reservoir and the filters have filled.
            EXPECT_LT(karbis_test::ToneResidualShare(pcm, 2, 4 * 1152 * 48000 / size_t(c.rate) + 64, 1000.0, 48000), 0.01);
        }
    }
    // With an error code the removal reports a failure instead of throwing, so leftover files
    // can't fail the test.
    std::error_code ec;
    stdfs::remove_all(dir, ec);
}

// A pulling thread, the transfer's worker and a statistics reader at once; then many cycles.
TEST(InetAudioDeviceRecorder, PullingStatisticsAndCyclesTogether) {
    karbis_test::IcyStandIn server;
    ASSERT_NE(server.Port(), 0);
    auto recorder = MakeRecorder();
    media::InetAudioDeviceRecorderInfo info = Info(server.Port(), "/mp3");
    ASSERT_TRUE(recorder->Init(info).IsOk());
    recorder->EnableStatistic(true);
    ASSERT_TRUE(recorder->Start().IsOk());
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pulledBytes{0};
    std::thread puller([&] {
        while (!stop) {
            media::MediaBuffer b = recorder->GetMediaData();
            if (b.IsEmpty())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else
                pulledBytes += b.audio->GetDataSize();
        }
    });
    // Reads the statistics, the clock and the format while the other thread pulls and audio
    // arrives, so the recorder has to guard each of them against concurrent use.
    std::thread reader([&] {
        while (!stop) {
            std::wostringstream out;
            recorder->CollectStatistic(out);
            (void)recorder->GetClock();
            (void)recorder->QueryAudioRecordFormat();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Expected and not asserted: an assertion would leave the function with both threads still
    // joinable, and destroying such a thread ends the program.
    EXPECT_TRUE(WaitFor([&] { return pulledBytes > 64 * 1024; }));
    stop = true;
    puller.join();
    reader.join();
    recorder->Stop();

    for (int cycle = 0; cycle < 50; ++cycle) {
        ASSERT_TRUE(recorder->Init(info).IsOk());
        // The same recorder is used again and again, so Init has to set the position back; without
        // that the audio of earlier cycles would still be on the clock.
        EXPECT_EQ(recorder->GetClock(), 0.0);
        ASSERT_TRUE(recorder->Start().IsOk()) << cycle;
        // Every tenth cycle waits for audio, so that Stop meets a running transfer. The others
        // stop right after Start, however far the connection has got.
        if (cycle % 10 == 0) {
            ASSERT_TRUE(WaitFor([&] { return recorder->QueuedBytes() > 0; })) << cycle;
        }
        recorder->Stop();
        recorder->Deinit();
    }
    // Destroyed while running: the receiver goes first.
    ASSERT_TRUE(recorder->Start().IsOk());
    // Drops the test's reference without Stop or Deinit, so the destructor itself has to end the
    // transfer. The recorder was started again after the last Deinit without another Init.
    recorder.reset();
}

}  // namespace inet_audio_device_recorder_test
