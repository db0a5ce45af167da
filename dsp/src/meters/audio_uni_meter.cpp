/*
 * Measures peak, true peak, RMS, correlation and loudness of PCM blocks in one object, each part
 * switched by a bit of the component mask. A block passes the checks in ProcessAudioData, sets up
 * the meters anew if its format differs from the last, and goes through Measure as float or
 * double. Peak and RMS levels collect as maxima in dB until a getter takes them, while loudness
 * and correlation are read from their own meters. Start must be called before blocks count.
 */
#include "meters/audio_uni_meter.h"

#include <algorithm>
#include <cmath>

#include "convert/copy_convert_samples.h"
#include "convert/sample_kernels.h"
#include "levels/level_helpers.h"
#include "meters/correlometer.h"
#include "meters/loudness_meter.h"
#include "meters/rms_meter.h"
#include "meters/true_peak_meter.h"

namespace dsp {

LoudnessValuesMS& LoudnessValuesMS::Clear() {
    momentary = min_Db_value;
    shortTerm = min_Db_value;
    flag = 0;
    return *this;
}

AudioUniMeterConfig& AudioUniMeterConfig::Clear() {
    *this = AudioUniMeterConfig{};
    floorDb = min_Db_value;
    correlationChannelB = 1;
    return *this;
}

// Clear runs first because it overwrites the whole struct; the settings below then switch on every
// component.
AudioUniMeterConfig& AudioUniMeterConfig::Init() {
    Clear();
    componentMask = kUniMeterAll;
    rmsWindowMs = 300;
    correlationTimeMs = 300;
    loudnessHistorySeconds = BS1770::AudioLoudnessMeter::kMaxHistorySeconds;
    return *this;
}

namespace {

// The sizes prepared ahead: the channel limit at this rate (the RMS window of 8 channels at
// 48 kHz also holds 2 channels up to 192 kHz).
constexpr std::uint32_t kUniPrepareRate = 48000;
// Frames converted at a time when the block is not float or double.
constexpr std::uint32_t kUniChunkFrames = 1024;

class AudioUniMeter final : public IAudioUniMeter {
public:
    // The meters get placeholder settings here; MeterConfigure then applies the real ones and also
    // gives the hold arrays their first values.
    explicit AudioUniMeter(const AudioUniMeterConfig* config)
        : _loudness(BS1770::AudioLoudnessMeter::kMaxHistorySeconds, 0),
          _rms(300),
          _correlation(kUniPrepareRate, 2),
          _scratch(new float[std::size_t{kUniChunkFrames} * kUniMeterMaxChannels]) {
        _truePeak.Reset(kUniMeterMaxChannels, kUniPrepareRate);
        MeterConfigure(config);
    }

    // Leaves _started and the ignored count alone, so a running meter goes on with the next block
    // under the new settings.
    void MeterConfigure(const AudioUniMeterConfig* config) override {
        AudioUniMeterConfig c;
        if (config != nullptr) {
            c = *config;
        } else {
            c.Clear();
        }
        _config = c;
        // Must be set before LoudnessComponents() is called below, which reads it.
        _mask = c.componentMask & kUniMeterAll;
        // Sized for the largest format first, so that later format changes fit without allocating.
        _loudness.Setup(kUniPrepareRate, kUniMeterMaxChannels, 10, 10, LoudnessComponents(),
                        c.loudnessHistorySeconds, nullptr);
        _rms.SetFixedSizeMs(c.rmsWindowMs == 0 ? 300 : c.rmsWindowMs);
        _rms.Prepare(kUniMeterMaxChannels, kUniPrepareRate);
        _rms.Clear();
        // Zero rate and channels match no accepted block, so the next one goes through
        // ChangeFormat, which also applies the correlation settings.
        _rate = 0;
        _channels = 0;
        ResetHolds();
    }

    void ClearEverything() override {
        ResetHolds();
        _loudness.ClearEverything();
        // Before the first block there is no format to reset to, so the true peak meter is only
        // cleared.
        if (_channels != 0) {
            _truePeak.Reset(_channels, _rate);
        }
        _truePeak.Clear();
        _rms.Clear();
        _correlation.Clear();
    }

    // Integrated loudness, loudness range and the running windows carry on; only the held maxima
    // restart.
    void ClearMaxValues() override { ResetHolds(); }

    void implClearIntegralValues() override { _loudness.ClearEverything(); }

    void Start() override {
        _started = true;
        _loudness.Continue();
    }

    void ProcessAudioData(const void* data, std::uint32_t frames, std::uint32_t sampleRate, std::uint32_t channels,
                          std::uint32_t bitsPerSample, bool isFloat, const double* channelWeights,
                          double gainDb) override {
        // These blocks are dropped without being counted; only an unsupported sample type or too
        // many channels raises _ignored.
        if (_mask == 0 || !_started || data == nullptr || frames == 0 || channels == 0 || sampleRate == 0) {
            return;
        }
        const int type = kernels::SampleTypeIndex(bitsPerSample, isFloat);
        if (channels > kUniMeterMaxChannels || type < 0) {
            ++_ignored;
            return;
        }
        // Comes after the checks, so a rejected block cannot disturb the running measurement.
        if (channels != _channels || sampleRate != _rate) {
            ChangeFormat(sampleRate, channels);
        }
        double offsetDb[kUniMeterMaxChannels];
        double powerScale[kUniMeterMaxChannels];
        for (std::uint32_t c = 0; c < channels; ++c) {
            offsetDb[c] = gainDb + (channelWeights != nullptr ? channelWeights[c] : 0.0);
            // The samples themselves are never scaled: loudness takes the gain as a power factor
            // (10 dB gives 10, 20 dB gives 100), while peaks and RMS add it in dB in Hold.
            powerScale[c] = std::pow(10.0, offsetDb[c] / 10.0);
        }
        if (_mask & kUniMeterTruePeak) {
            // The maximum across blocks lives in _trueHold with its gain already added, so the
            // meter starts each block afresh and an old peak does not pick up a new gain.
            _truePeak.Clear();
        }
        // Linear maxima of the whole block; Measure raises them chunk by chunk, and the conversion
        // to dB waits until the end.
        double peaks[kUniMeterMaxChannels] = {};
        if (type == 4) {
            Measure(static_cast<const float*>(data), frames, powerScale, peaks);
        } else if (type == 5) {
            Measure(static_cast<const double*>(data), frames, powerScale, peaks);
        } else {
            const auto* bytes = static_cast<const unsigned char*>(data);
            const std::size_t frameBytes = std::size_t{channels} * (bitsPerSample / 8);
            // Other formats go through the scratch buffer in pieces: 2500 frames are measured as
            // 1024, 1024 and 452.
            for (std::uint32_t done = 0; done < frames;) {
                const std::uint32_t n = std::min(kUniChunkFrames, frames - done);
                CopyConvertSamples<float>(_scratch.get(), bytes + done * frameBytes, n, channels, bitsPerSample,
                                          isFloat);
                Measure(static_cast<const float*>(_scratch.get()), n, powerScale, peaks);
                done += n;
            }
        }
        if (_mask & kUniMeterRms) {
            // RMS reads the caller's block in its own format, not the scratch copy. When the
            // prepared store cannot hold this format's window, the push is skipped and the RMS
            // holds stay as they are.
            if (_rms.StoreCapacity() >= std::uint64_t{channels} * _rms.WindowLengthFor(sampleRate)) {
                _rms.PushData(data, frames, channels, bitsPerSample, isFloat, sampleRate);
                for (std::uint32_t c = 0; c < channels; ++c) {
                    Hold(_rmsHold[c], _rms.GetIndicatorDB(c), offsetDb[c]);
                }
            }
        }
        for (std::uint32_t c = 0; c < channels; ++c) {
            if (_mask & kUniMeterPlainPeak) {
                Hold(_plainHold[c], ValueToDb(peaks[c]), offsetDb[c]);
            }
            if (_mask & kUniMeterTruePeak) {
                Hold(_trueHold[c], _truePeak.TruePeakValue(c), offsetDb[c]);
            }
        }
    }

    void GetLoudnessValuesMS(LoudnessValuesMS& values) override {
        if ((_mask & kUniMeterLoudnessMS) == 0) {
            values.momentary = values.shortTerm = min_Db_value;
            values.flag = 1;
            return;
        }
        values.momentary = Floored(_loudness.Loudness_M());
        values.shortTerm = Floored(_loudness.Loudness_S());
        const std::uint64_t updates = _loudness.UpdateCount();
        // The flag tells whether the loudness meter has updated since the previous call. Reading
        // uses it up: a second call before the next update gives 0.
        values.flag = updates != _pulseSeen ? 1 : 0;
        _pulseSeen = updates;
    }

    double GetCorrelation() override { return (_mask & kUniMeterCorrelation) ? _correlation.CorrelationValue() : 0.0; }

    // Reading a held value also resets it, so each call covers the time since the one before.
    double GetPlainPeak(std::uint32_t channel) override { return Take(_plainHold, channel); }
    double GetTruePeak(std::uint32_t channel) override { return Take(_trueHold, channel); }
    double GetRmsValue(std::uint32_t channel) override { return Take(_rmsHold, channel); }

    double GetIntegratedLoudness() override {
        return (_mask & kUniMeterLoudnessIntegrated) ? Floored(_loudness.Loudness_I_rel()) : min_Db_value;
    }
    double GetLoudnessRange() override { return (_mask & kUniMeterLoudnessRange) ? _loudness.LoudnessRange() : 0.0; }
    std::uint64_t GetIgnoredBlocks() const override { return _ignored; }

private:
    // Momentary and short-term loudness have no bit here; their mask bit decides in Measure
    // whether the meter is fed and in GetLoudnessValuesMS whether it is read.
    unsigned LoudnessComponents() const {
        return ((_mask & kUniMeterLoudnessIntegrated) ? BS1770::AudioLoudnessMeter::kIntegrated : 0u) |
               ((_mask & kUniMeterLoudnessRange) ? BS1770::AudioLoudnessMeter::kRange : 0u) |
               BS1770::AudioLoudnessMeter::kGatedOnRead;
    }

    // Expects interleaved frames with _channels channels, so ChangeFormat must have run for this
    // format.
    template <class T>
    void Measure(const T* frames, std::uint32_t count, const double* powerScale, double* peaks) {
        const std::uint32_t channels = _channels;
        if (_mask & kUniMeterPlainPeak) {
            for (std::uint32_t i = 0; i < count; ++i) {
                const T* f = frames + std::size_t{i} * channels;
                for (std::uint32_t c = 0; c < channels; ++c) {
                    const double a = std::fabs(static_cast<double>(f[c]));
                    // A NaN sample fails the comparison and leaves the peak unchanged.
                    peaks[c] = a > peaks[c] ? a : peaks[c];
                }
            }
        }
        if (_mask & kUniMeterTruePeak) {
            _truePeak.Process(frames, count);
        }
        if (_mask & kUniMeterCorrelation) {
            _correlation.Process(frames, count);
        }
        // One loudness meter serves all three components, so it runs if any of them is wanted.
        if (_mask & (kUniMeterLoudnessMS | kUniMeterLoudnessIntegrated | kUniMeterLoudnessRange)) {
            _loudness.ProcessScaled(frames, count, 1.0, powerScale);
        }
    }

    // Starts every measurement over, since windows and holds of the old format do not fit the new
    // channels.
    void ChangeFormat(std::uint32_t rate, std::uint32_t channels) {
        _rate = rate;
        _channels = channels;
        _loudness.Setup(rate, channels, 10, 10, LoudnessComponents(), _config.loudnessHistorySeconds, nullptr);
        if (_started) {
            _loudness.Continue();
        }
        _truePeak.Reset(channels, rate);
        // The new object knows nothing of the configuration, so the integration time and channel
        // pair are set again.
        _correlation = AudioCorrelometer(rate, channels);
        _correlation.SetIntegrationTime(_config.correlationTimeMs);
        _correlation.Select(_config.correlationChannelA, _config.correlationChannelB);
        _rms.Clear();
        ResetHolds();
    }

    // With a floor of -60, a level of -60 is kept and -60.1 becomes min_Db_value.
    double Floored(double db) const { return db < _config.floorDb ? min_Db_value : db; }

    void Hold(double& hold, double levelDb, double offsetDb) {
        if (levelDb <= min_Db_value) {
            return;  // silence stays at the floor whatever the gain
        }
        // The gain goes in before the comparison: a level of -6 with +3 dB gives -3 and replaces a
        // hold of -5.
        const double db = levelDb + offsetDb;
        hold = db > hold ? db : hold;
    }

    // A channel the current format lacks reads as min_Db_value; an index past the array returns
    // before touching it.
    double Take(double* holds, std::uint32_t channel) {
        if (channel >= kUniMeterMaxChannels) {
            return min_Db_value;
        }
        const double v = holds[channel];
        holds[channel] = min_Db_value;
        return channel < _channels ? Floored(v) : min_Db_value;
    }

    void ResetHolds() {
        std::fill(std::begin(_plainHold), std::end(_plainHold), min_Db_value);
        std::fill(std::begin(_trueHold), std::end(_trueHold), min_Db_value);
        std::fill(std::begin(_rmsHold), std::end(_rmsHold), min_Db_value);
    }

    AudioUniMeterConfig _config{};
    std::uint32_t _mask = 0;
    bool _started = false;
    std::uint32_t _rate = 0;
    // 0 until the first accepted block after a configuration.
    std::uint32_t _channels = 0;
    std::uint64_t _ignored = 0;
    std::uint64_t _pulseSeen = 0;
    BS1770::AudioLoudnessMeter _loudness;
    BS1770::AudioLevelTruePeakMeter _truePeak;
    RMSmeter _rms;
    AudioCorrelometer _correlation;
    std::unique_ptr<float[]> _scratch;
    double _plainHold[kUniMeterMaxChannels];
    double _trueHold[kUniMeterMaxChannels];
    double _rmsHold[kUniMeterMaxChannels];
};

}  // namespace

std::unique_ptr<IAudioUniMeter> CreateAudioUniMeter(const AudioUniMeterConfig* config) {
    return std::make_unique<AudioUniMeter>(config);
}

}  // namespace dsp
