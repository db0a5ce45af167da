/*
 * Holds the bit rate table and completes, snaps and checks encoder settings. The layer and the
 * sample rate in use pick a table row, and a requested bit rate is moved to an entry of that row.
 * CheckSelectEncodingParameters changes the object in place and is not called by Encoder::Create,
 * so it has to run before Create for its results to count.
 */
#include "mpeg/encoder.h"

namespace MPEG {

const uint32_t bitrate_table[6][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

namespace {

// The first rate of a row that is >= the request, else the row's highest.
uint32_t SettingsSnapBitRate(unsigned layer, uint32_t rateInUse, uint32_t requested) {
    // Rates below 30000 Hz take the second row of a layer's pair: Layer III at 22050 Hz is row 5.
    // The layer must be 1 to 3, which the callers ensure. The search needs rising rows: in row 4,
    // 100 gives 112 and 400 gives 320.
    const uint32_t* row = bitrate_table[(layer - 1) * 2 + (rateInUse < 30000 ? 1 : 0)];
    for (int i = 0; i < 14; ++i) {
        if (row[i] >= requested) {
            return row[i];
        }
    }
    return row[13];
}

// No bit rate asked for: the default 192 kbit/s where the rate class has it, else the class's
// highest (160 below 30000 Hz).
constexpr uint32_t kSettingsDefaultBitRate = 192;

uint32_t SettingsPickBitRate(unsigned layer, uint32_t rateInUse, uint32_t requested) {
    return SettingsSnapBitRate(layer, rateInUse, requested == 0 ? kSettingsDefaultBitRate : requested);
}

}  // namespace

EncoderSettings& EncoderSettings::SetDefaults(unsigned int forLayer) {
    // Saved first because the reset overwrites it; no other field keeps its old value.
    const std::string address = id3WebAddress;
    *this = EncoderSettings{};
    id3WebAddress = address;
    if (forLayer == 3) {
        layer = 3;
        tuningA = 3;
        tuningB = 4;
    }
    return *this;
}

bool EncoderSettings::CheckSampleFrequency() const {
    switch (sampleRate) {
    case 44100: case 48000: case 32000: case 22050: case 24000: case 16000: case 11025: case 12000: case 8000:
        return true;
    default:
        return false;
    }
}

uint32_t EncoderSettings::CheckSelectBitRate(unsigned int requested) const {
    if (layer < 1 || layer > 3) {
        return 0;
    }
    return SettingsSnapBitRate(layer, outputSampleRate != 0 ? outputSampleRate : sampleRate, requested);
}

bool EncoderSettings::CheckSelectEncodingParameters() {
    // The negated test refuses NaN along with 0 and negative scales.
    if (channels > 2 || !(scale > 0)) {
        return false;
    }
    if ((flags & (EncoderFlag::ConstantBitRate | EncoderFlag::VariableBitRate | EncoderFlag::AverageBitRate)) == 0) {
        flags |= EncoderFlag::ConstantBitRate;
    }
    if (layer == 2) {
        if (!CheckSampleFrequency() || (outputSampleRate != 0 && outputSampleRate != sampleRate)) {
            return false;
        }
        if (flags & (EncoderFlag::VariableBitRate | EncoderFlag::AverageBitRate)) {
            return false;
        }
        bitRate = SettingsPickBitRate(2, sampleRate, bitRate);
        // Tested after snapping: a stereo request of 40 becomes 48 and is refused, while 0 becomes
        // 192, which passes for mono and stereo.
        if (sampleRate >= 32000) {
            const bool mono = mode == 3;
            const uint32_t b = bitRate;
            if (mono && (b == 224 || b == 256 || b == 320 || b == 384)) {
                return false;
            }
            if (!mono && (b == 32 || b == 48 || b == 56 || b == 80)) {
                return false;
            }
        }
        // Clears the flags 0x0100 to 0x2000, which the Layer II encoder does not read.
        flags &= ~uint32_t(0x3F00);
        return true;
    }
    if (layer == 3) {
        // One channel requires mode 3; a count of 0 or 2 rules out only mode 2, so two channels
        // may go with mode 3.
        if (channels == 1 ? mode != 3 : mode == 2) {
            return false;
        }
        tuningA = tuningA > 9 ? 9 : tuningA;
        tuningB = tuningB > 9 ? 9 : tuningB;
        const uint32_t rateInUse = outputSampleRate != 0 ? outputSampleRate : sampleRate;
        bitRate = SettingsPickBitRate(3, rateInUse, bitRate);
        if ((flags & EncoderFlag::VariableBitRate) && topBitRate != 0) {
            topBitRate = SettingsSnapBitRate(3, rateInUse, topBitRate);
        }
        return true;
    }
    return false;
}

}  // namespace MPEG
