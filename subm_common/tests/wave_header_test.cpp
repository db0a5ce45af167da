/*
 * Builds RIFF/WAVE files byte by byte, writes them to a temporary directory and checks what
 * RIFF::AudioFileInfo reads from them, along with the header that SimpleWaveFileHeaderPcm
 * produces. Data flows from the Put helpers into Fmt and the extension builders, then through
 * Riff, which adds chunk headers, padding and the overall size, and finally through the fixture's
 * Write and Setup. Sizes can be made to lie on purpose, so that the table of cases fixes which
 * damaged files are accepted. A refused file must leave the data offset and size at zero.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs/FileSystem.h"
#include "text/text_conv.h"
#include "wave/WaveHeader.h"

namespace wave_header_test {

namespace {

using Bytes = std::vector<uint8_t>;

// RIFF numbers are little-endian, so the low byte goes first: 0x1234 is stored as 34 12. Bits
// above the low 16 are dropped.
void Put16(Bytes& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Put32(Bytes& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Reads exactly four characters, so shorter ids need their padding written out, as in "fmt ".
void PutId(Bytes& out, const char* id) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(id[i]));
}

// The body is written in full whatever claimedSize says. 0xFFFFFFFF stands for "use the real size"
// and so cannot itself be claimed.
struct Chunk {
    const char* id;
    Bytes body;
    uint32_t claimedSize = 0xFFFFFFFF;  // the size field when it should lie
};

// A format chunk body: the 16 common bytes, then any extension bytes.
Bytes Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& extension = {}) {
    Bytes b;
    // Sample bits are rounded up to whole bytes: 24 bits in stereo give 3 * 2 = 6 bytes per frame.
    // With 0 bits, as in the MPEG cases, both this and the byte rate become 0.
    const uint16_t align = uint16_t(((bits + 7) / 8) * channels);
    Put16(b, tag);
    Put16(b, channels);
    Put32(b, rate);
    Put32(b, rate * align);
    Put16(b, align);
    Put16(b, bits);
    b.insert(b.end(), extension.begin(), extension.end());
    return b;
}

// Extension of the extensible format: size 22, valid bits, channel mask, sub-format.
Bytes Extensible(uint32_t code, bool standardTail = true) {
    // The parts add up to 2 + 2 + 4 + 4 + 12 = 24 bytes, which makes a format chunk of 40 with the
    // common 16. The valid bits are written as 16 whatever width the caller gives to Fmt.
    Bytes b;
    Put16(b, 22);
    Put16(b, 16);
    Put32(b, 3);
    Put32(b, code);
    const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail, tail + 12);
    if (!standardTail) {
        // Changing one byte of the tail is enough to make the sub-format a foreign one while its
        // code stays the same.
        b.back() ^= 0xFF;
    }
    return b;
}

// Extension of the MPEG format: size 22, then the layer field and filler to 40 bytes in all.
Bytes MpegExtension(uint16_t layer) {
    Bytes b;
    Put16(b, 22);
    Put16(b, layer);
    // 24 bytes here and the 16 common ones make the 40.
    b.resize(24, 0);
    return b;
}

// "RIFF", size, "WAVE", then the chunks (odd chunks padded), then trailing bytes.
Bytes Riff(const std::vector<Chunk>& chunks, int64_t riffSizeDelta = 0, size_t trailing = 0) {
    Bytes out;
    PutId(out, "RIFF");
    // A placeholder, overwritten below once the length of all the chunks is known.
    Put32(out, 0);
    PutId(out, "WAVE");
    for (const Chunk& c : chunks) {
        PutId(out, c.id);
        Put32(out, c.claimedSize != 0xFFFFFFFF ? c.claimedSize : uint32_t(c.body.size()));
        out.insert(out.end(), c.body.begin(), c.body.end());
        // Padding follows the real body length and is not counted in the chunk's own size field,
        // but it does count in the RIFF size.
        if (c.body.size() % 2 != 0) {
            out.push_back(0);
        }
    }
    // The RIFF size leaves out the id and the size field, 8 bytes. For 400 bytes of audio and a
    // plain format chunk the file has 12 + 8 + 16 + 8 + 400 = 444 bytes, so the field is 436. The
    // sum is signed so that a negative delta works.
    const uint32_t riffSize = uint32_t(int64_t(out.size()) - 8 + riffSizeDelta);
    std::memcpy(out.data() + 4, &riffSize, 4);
    // Added after the size was computed, so these bytes lie outside the RIFF chunk.
    out.insert(out.end(), trailing, 0xEE);
    return out;
}

// Gives each test a directory of its own and removes it with its contents afterwards, so tests can
// reuse file names.
class WaveFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/wave_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const void* data, size_t size) {
        const std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(static_cast<const char*>(data), std::streamsize(size));
        // The stream is closed on return, which flushes the data before the caller opens the path.
        // Writing to the same name again replaces the old contents.
        return path;
    }
    std::string Write(const std::string& name, const Bytes& data) {
        return Write(name, data.data(), data.size());
    }

    // Runs Setup on the file through the file-system object.
    bool Setup(const std::string& path, RIFF::AudioFileInfo& info) {
        // The file object belongs to this method from here to fs::Destroy. The callers read info
        // after that, so they depend only on what Setup stored in it.
        fs::IFile* file = fs::fsys->OpenFile(text::UTF8_UTF16(path).c_str(), fs::kOpenRead, 0);
        if (file == nullptr) {
            // Recorded as a failure in its own right, because false alone would look like a
            // refusal and satisfy the cases that expect one.
            ADD_FAILURE() << "cannot open " << path;
            return false;
        }
        const bool ok = info.Setup(*file);
        fs::Destroy(file);
        return ok;
    }

    std::string dir_;
};

// Returns what the command prints to standard output, read until the pipe ends. Error output is
// included only if the command redirects it, as the Python call does.
std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
        out.append(buf, n);
    pclose(pipe);
    return out;
}

TEST_F(WaveFile, WrittenHeaderIsReadByPythonAndBySetup) {
    // The first argument is the size of the whole file. Taking off 8 gives the RIFF size 176436,
    // and taking off the 44 header bytes gives the data size 176400. The byte rate is 44100 * 2
    // channels * 2 bytes.
    const RIFF::SimpleWaveFileHeaderPcm header(176444, 2, 44100, 2, 1);
    EXPECT_EQ(header.riffSize, 176436u);
    EXPECT_EQ(header.byteRate, 176400u);
    EXPECT_EQ(header.blockAlign, 4u);
    EXPECT_EQ(header.bitsPerSample, 16u);
    EXPECT_EQ(header.dataSize, 176400u);
    EXPECT_EQ(header.fmtSize, 16u);

    // Copies the struct as it lies in memory, so its fields must follow the file order without
    // padding between them.
    Bytes file(reinterpret_cast<const uint8_t*>(&header), reinterpret_cast<const uint8_t*>(&header) + 44);
    for (uint32_t i = 0; i < 176400; ++i)
        file.push_back(uint8_t(i * 7));
    const std::string path = Write("stereo.wav", file);

    // An independent reader: Python's wave module.
    const std::string py = RunCommand(
        "python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\" '" +
        path + "' 2>&1");
    // 176400 data bytes at 4 per frame are 44100 frames, the last number printed.
    EXPECT_EQ(py, "2 2 44100 44100\n");

    RIFF::AudioFileInfo info;
    ASSERT_TRUE(Setup(path, info));
    EXPECT_EQ(info.dataOffset, 44u);
    EXPECT_EQ(info.dataSize, 176400u);
    EXPECT_EQ(info.GetAudioSizeInSamples(), 44100u);
    EXPECT_EQ(info.GetNumChannels(), 2);
    EXPECT_EQ(info.GetSampleRate(), 44100u);
    EXPECT_EQ(info.GetBitsPerSample(), 16);
    EXPECT_EQ(info.GetAudioType(), RIFF::AudioTypePcm);
    EXPECT_TRUE(info.isFixedPcm());
    EXPECT_FALSE(info.isFloatPcm());
}

TEST_F(WaveFile, DataCountSetAfterRecording) {
    // A recorder writes the header first and fixes the counts at the end.
    RIFF::SimpleWaveFileHeaderPcm header(44, 2, 48000, 2, 1);
    EXPECT_EQ(header.dataSize, 0u);
    // The argument is a count of frames, despite the method's name: 1000 * 2 channels * 2 bytes =
    // 4000 data bytes, and the RIFF size adds the 36 header bytes that follow its own field.
    header.SetNumDataBytes(1000);
    EXPECT_EQ(header.dataSize, 4000u);
    EXPECT_EQ(header.riffSize, 4036u);

    // A float header of three 4-byte channels.
    RIFF::SimpleWaveFileHeaderPcm flt(44, 3, 96000, 4, 3);
    flt.SetNumDataBytes(10);
    Bytes file(reinterpret_cast<const uint8_t*>(&flt), reinterpret_cast<const uint8_t*>(&flt) + 44);
    // 10 frames of 3 channels with 4 bytes each take 120 bytes, matching the count just set.
    file.resize(44 + 120, 0);
    RIFF::AudioFileInfo info;
    ASSERT_TRUE(Setup(Write("float.wav", file), info));
    EXPECT_TRUE(info.isFloatPcm());
    // Float data shares the PCM audio type; isFloatPcm is what tells the two apart.
    EXPECT_EQ(info.GetAudioType(), RIFF::AudioTypePcm);
    EXPECT_EQ(info.GetAudioSizeInSamples(), 10u);
    EXPECT_EQ(info.GetBitsPerSample(), 32);
}

TEST_F(WaveFile, HeaderWalkerAcceptsAndRefuses) {
    const Bytes pcm = Fmt(1, 2, 44100, 16);
    const Bytes audio(400, 0x11);
    // The two 18-byte variants differ only in the extension size they state. 0 agrees with the
    // chunk, while 2 promises bytes that the chunk does not hold.
    Bytes fmt18 = Fmt(1, 2, 44100, 16);
    Put16(fmt18, 0);
    Bytes fmt18Ext = Fmt(1, 2, 44100, 16);
    Put16(fmt18Ext, 2);
    Bytes mp3Extension(14, 0);  // extension size 12 and its fields: a 30-byte format chunk
    mp3Extension[0] = 12;

    // For refused files dataOffset, type and samples are not compared, so their values in those
    // rows have no effect.
    struct Case {
        const char* what;
        Bytes file;
        bool accepted;
        uint64_t dataOffset;
        uint32_t type;
        uint64_t samples;
    };
    // Offsets follow from the chunks. The canonical file has 12 + 8 + 16 + 8 = 44 bytes before the
    // audio, a 5-byte LIST adds 8 + 5 + 1 for 58, and a 40-byte format chunk gives 68. Up to 16
    // bytes may follow the RIFF chunk, but a RIFF size even one byte past the file is refused. An
    // oversized data chunk is accepted with its claimed size: 1000000 / 4 = 250000 samples.
    const Case cases[] = {
        {"canonical", Riff({{"fmt ", pcm}, {"data", audio}}), true, 44, 1, 100},
        {"odd LIST chunk with pad byte", Riff({{"fmt ", pcm}, {"LIST", Bytes(5, 'x')}, {"data", audio}}),
         true, 58, 1, 100},
        {"several chunks before data",
         Riff({{"fmt ", pcm}, {"fact", Bytes(4, 0)}, {"LIST", Bytes(31, 'y')}, {"data", audio}}), true, 96, 1,
         100},
        {"format size 18, extension size 0", Riff({{"fmt ", fmt18}, {"data", audio}}), true, 46, 1, 100},
        {"format size 18, extension size 2", Riff({{"fmt ", fmt18Ext}, {"data", audio}}), false, 0, 1, 0},
        {"RIFF size 20 more than the file", Riff({{"fmt ", pcm}, {"data", audio}}, 20), false, 0, 1, 0},
        {"RIFF size 1 more than the file", Riff({{"fmt ", pcm}, {"data", audio}}, 1), false, 0, 1, 0},
        {"10 bytes after the RIFF chunk", Riff({{"fmt ", pcm}, {"data", audio}}, 0, 10), true, 44, 1, 100},
        {"16 bytes after the RIFF chunk", Riff({{"fmt ", pcm}, {"data", audio}}, 0, 16), true, 44, 1, 100},
        {"17 bytes after the RIFF chunk", Riff({{"fmt ", pcm}, {"data", audio}}, 0, 17), false, 0, 1, 0},
        // Odd data without the pad byte in the RIFF size: the file is one byte longer.
        {"odd RIFF size, even file", Riff({{"fmt ", Fmt(1, 1, 8000, 8)}, {"data", Bytes(3, 0x80)}}, -1), true,
         44, 1, 3},
        {"data size claims more than the file", Riff({{"fmt ", pcm}, {"data", audio, 1000000}}), true, 44, 1,
         250000},
        {"chunk before data claims more than the file",
         Riff({{"fmt ", pcm}, {"LIST", Bytes(8, 0), 0x7FFFFFF0}, {"data", audio}}), false, 0, 1, 0},
        {"no data chunk", Riff({{"fmt ", pcm}, {"LIST", Bytes(8, 0)}}), false, 0, 1, 0},
        {"no format chunk first", Riff({{"LIST", Bytes(16, 0)}, {"fmt ", pcm}, {"data", audio}}), false, 0, 0,
         0},
        {"unknown format tag", Riff({{"fmt ", Fmt(2, 2, 44100, 4)}, {"data", audio}}), false, 0, 0, 0},
        {"extensible PCM",
         Riff({{"fmt ", Fmt(0xFFFE, 2, 48000, 24, Extensible(1))}, {"data", Bytes(600, 0)}}), true, 68, 1,
         100},
        {"extensible float",
         Riff({{"fmt ", Fmt(0xFFFE, 2, 48000, 32, Extensible(3))}, {"data", Bytes(800, 0)}}), true, 68, 1,
         100},
        {"extensible with a foreign sub-format",
         Riff({{"fmt ", Fmt(0xFFFE, 2, 48000, 24, Extensible(1, false))}, {"data", Bytes(600, 0)}}), true, 68,
         0, 100},
        {"extensible with an unknown code",
         Riff({{"fmt ", Fmt(0xFFFE, 2, 48000, 24, Extensible(2))}, {"data", Bytes(600, 0)}}), true, 68, 0, 0},
        {"extensible format size 18",
         Riff({{"fmt ", Fmt(0xFFFE, 2, 48000, 16, Bytes(2, 0))}, {"data", audio}}), false, 0, 0, 0},
        {"MPEG layer II", Riff({{"fmt ", Fmt(80, 2, 48000, 0, MpegExtension(2))}, {"data", audio}}), true, 68,
         2, 0},
        {"MPEG layer III in the MPEG format",
         Riff({{"fmt ", Fmt(80, 2, 48000, 0, MpegExtension(4))}, {"data", audio}}), true, 68, 3, 0},
        {"MPEG layer III format", Riff({{"fmt ", Fmt(85, 2, 44100, 0, mp3Extension)}, {"data", audio}}), true,
         58, 3, 0},
        {"MPEG layer III format of the wrong size",
         Riff({{"fmt ", Fmt(85, 2, 44100, 0, Bytes(4, 0))}, {"data", audio}}), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, so that zeros after a refusal are not spoiled by an
        // earlier success.
        RIFF::AudioFileInfo info;
        const bool ok = Setup(Write("case.wav", c.file), info);
        EXPECT_EQ(ok, c.accepted) << c.what;
        if (ok) {
            EXPECT_EQ(info.dataOffset, c.dataOffset) << c.what;
            EXPECT_EQ(info.GetAudioType(), c.type) << c.what;
            EXPECT_EQ(info.GetAudioSizeInSamples(), c.samples) << c.what;
        } else {
            EXPECT_EQ(info.dataOffset, 0u) << c.what;
            EXPECT_EQ(info.dataSize, 0u) << c.what;
        }
    }
}

TEST_F(WaveFile, NotRiffWaveIsRefused) {
    Bytes riffx = Riff({{"fmt ", Fmt(1, 2, 44100, 16)}, {"data", Bytes(4, 0)}});
    riffx[3] = 'X';
    Bytes avi = Riff({{"fmt ", Fmt(1, 2, 44100, 16)}, {"data", Bytes(4, 0)}});
    // The form type stands at offset 8, after the id and the size; the rest of the file stays a
    // well-formed WAVE.
    std::memcpy(avi.data() + 8, "AVI ", 4);
    // One byte short of the 12 that the RIFF id, size and form type take.
    const Bytes tiny = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V'};
    Bytes headerOnly = Riff({});  // "RIFF" size "WAVE" and nothing else

    const std::pair<const char*, Bytes> cases[] = {
        {"RIFX", riffx},
        {"AVI", avi},
        {"11 bytes", tiny},
        {"empty", Bytes()},
        {"no format chunk", headerOnly},
    };
    for (const auto& [what, bytes] : cases) {
        RIFF::AudioFileInfo info;
        EXPECT_FALSE(Setup(Write("bad.wav", bytes), info)) << what;
    }
}

// Fills the fields by hand without Setup, which allows a header that contradicts itself.
TEST(WaveHeader, SampleUnitComesFromTheSampleWidth) {
    RIFF::AudioFileInfo info;
    info.head.formatTag = 1;
    info.head.channels = 2;
    info.head.bitsPerSample = 20;  // stored in 3 bytes whatever the header's alignment says
    info.head.blockAlign = 8;
    info.dataSize = 600;
    // 20 bits round up to 3 bytes, times 2 channels is 6, so 600 bytes hold 100 samples. Going by
    // blockAlign would give 75.
    EXPECT_EQ(info.GetSampleUnitAlignBytes(), 6u);
    EXPECT_EQ(info.GetAudioSizeInSamples(), 100u);
    // Without channels the sample unit is 0 bytes, and the count must come out as 0 and not divide
    // by it.
    info.head.channels = 0;
    EXPECT_EQ(info.GetAudioSizeInSamples(), 0u);
}

}  // namespace

}  // namespace wave_header_test
