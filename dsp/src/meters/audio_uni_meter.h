#pragma once

// The universal audio meter: plain peak, true peak, RMS, correlation and BS.1770 loudness of one
// interleaved stream, in one object, as the meter elements read them once per processing cycle.
//
//     dsp::AudioUniMeterConfig config;
//     config.Init();                                   // every component, default times
//     std::unique_ptr<dsp::IAudioUniMeter> meter = dsp::CreateAudioUniMeter(&config);
//     meter->Start();
//     meter->ProcessAudioData(block, frames, 48000, 2, 32, true, nullptr, 0.0);
//     double peak = meter->GetPlainPeak(0);             // held since the previous read of channel 0
//
// Storage for up to kUniMeterMaxChannels channels comes at construction and MeterConfigure;
// ProcessAudioData and the readers never allocate, lock or log. A block of more channels, or of a
// sample format outside the PCM list, is ignored and counted (GetIgnoredBlocks). A change of
// channel count or sample rate resets the channel state. Not synchronised: one thread at a time.

#include <cstdint>
#include <memory>

namespace dsp {

inline constexpr std::uint32_t kUniMeterMaxChannels = 8;

// Components of AudioUniMeterConfig::componentMask.
enum AudioUniMeterComponent : std::uint32_t {
    kUniMeterPlainPeak = 1,
    kUniMeterTruePeak = 2,
    kUniMeterRms = 4,
    kUniMeterCorrelation = 8,
    kUniMeterLoudnessMS = 16,
    kUniMeterLoudnessIntegrated = 32,
    kUniMeterLoudnessRange = 64,
    kUniMeterAll = 127,
};

// Momentary and short-term loudness in LUFS, and the update flag: 1 when the loudness meter
// completed a 100 ms block since the previous read (and always 1, with both values -6140, when
// the meter measures no loudness).
struct LoudnessValuesMS {
    double momentary;
    double shortTerm;
    std::uint8_t flag;

    // Both values -6140, flag 0.
    LoudnessValuesMS& Clear();
};

struct AudioUniMeterConfig {
    std::uint32_t componentMask;           // AudioUniMeterComponent bits; 127 all
    std::uint32_t rmsWindowMs;             // RMS window (0: 300 ms; at most 60 s)
    std::uint32_t correlationTimeMs;       // correlation integration time (11 ... 100000 ms)
    std::uint32_t loudnessHistorySeconds;  // integrated/range history (0 or above 86400: 86400)
    double floorDb;                        // levels below it read -6140
    std::uint32_t correlationChannelA;     // the channel pair of the correlation
    std::uint32_t correlationChannelB;

    // Nothing measured: every field 0 except the floor (-6140) and the pair (0, 1).
    AudioUniMeterConfig& Clear();
    // Mask 127, RMS window and correlation time 300 ms, history 86400 s, floor -6140, pair (0, 1).
    AudioUniMeterConfig& Init();
};

class IAudioUniMeter {
public:
    virtual ~IAudioUniMeter() = default;

    // Takes a new configuration (null: a cleared one). May allocate: not on the audio thread.
    virtual void MeterConfigure(const AudioUniMeterConfig* config) = 0;
    // Clears every measured value, held level and running integration.
    virtual void ClearEverything() = 0;
    // Clears the held peak and RMS levels.
    virtual void ClearMaxValues() = 0;
    // Restarts the loudness measurement (integrated loudness and range with it).
    virtual void implClearIntegralValues() = 0;
    // Starts measuring; blocks before it are ignored.
    virtual void Start() = 0;
    // Measures one block of interleaved samples. gainDb (and channelWeights[c] in dB, when given)
    // is the gain the samples are to be measured with: it is added to the levels (and scales the
    // loudness power), the samples are not copied.
    virtual void ProcessAudioData(const void* data, std::uint32_t frames, std::uint32_t sampleRate,
                                  std::uint32_t channels, std::uint32_t bitsPerSample, bool isFloat,
                                  const double* channelWeights, double gainDb) = 0;

    virtual void GetLoudnessValuesMS(LoudnessValuesMS& values) = 0;
    // The selected pair's correlation, -1 ... +1; 0 when not measured or undefined.
    virtual double GetCorrelation() = 0;
    // Level in dB held since the previous read of that channel; the read starts a new hold.
    // -6140 when below the floor or when the channel is not measured.
    virtual double GetPlainPeak(std::uint32_t channel) = 0;
    virtual double GetTruePeak(std::uint32_t channel) = 0;
    virtual double GetRmsValue(std::uint32_t channel) = 0;
    // Gated integrated loudness (component 32) and loudness range (component 64): -6140 and 0
    // when not measured.
    virtual double GetIntegratedLoudness() = 0;
    virtual double GetLoudnessRange() = 0;
    // Blocks refused since construction: more than kUniMeterMaxChannels channels, or an
    // unsupported sample format.
    virtual std::uint64_t GetIgnoredBlocks() const = 0;
};

// Never null. The configuration is read, not kept; null stands for a cleared one.
std::unique_ptr<IAudioUniMeter> CreateAudioUniMeter(const AudioUniMeterConfig* config);

}  // namespace dsp
