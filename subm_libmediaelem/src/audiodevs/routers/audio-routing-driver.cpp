/*
 * Follows the states of a playback and a capture router and runs one audio source for both: a
 * target device opened through the audio system, or a sync manager when there is no target. Router
 * notifications go through _OnRouterStateChanged, which moves the driver between Created,
 * Initialized and Started under _Mutex. Audio takes another path that never locks: the target's
 * callbacks or OnSync obtain the playback mix or the input and hand it to the capture router. In
 * I2S mode the free functions at the top convert between floats and tagged words on that path,
 * with _Scratch holding the float side.
 */
#include "audiodevs/routers/audio-routing-driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/i-audio-system.h"
#include "audiodevs/routers/audio-routing-device.h"
#include "json/ComponentInfo.h"
#include "network/IRtp.h"

namespace media {
namespace audio_routing_driver_impl {

// I2S words need a power-of-two channel count whose tags (2N - 2 at most) fit the low byte and
// whose target carries a whole number of channels (N / 4).
bool I2sChannelCountFits(uint32_t n) { return n >= 4 && n <= 128 && (n & (n - 1)) == 0; }

// The largest float below 2^31. Clamping the scaled sample to it in float keeps every value
// convertible to 32 bits, and once the low byte is cleared the word is the one a clamp to
// +-(2^31 - 1) gives: 0x7FFFFF00 at the top, 0x80000000 at the bottom.
constexpr float kI2sFullScale = 2147483520.0f;

// The sample part of an I2S word (low byte clear); NaN takes the bottom.
uint32_t I2sSampleWord(float v) {
    float scaled = v * 2147483648.0f;
    // A comparison with NaN is false, so with this operand order NaN falls to the lower bound. For
    // ordinary input, 0.5 gives 0x40000000, while 1.0 scales to 2^31, is clamped to 0x7FFFFF80 and
    // loses its low byte to become 0x7FFFFF00.
    scaled = scaled > -kI2sFullScale ? scaled : -kI2sFullScale;
    scaled = scaled < kI2sFullScale ? scaled : kI2sFullScale;
    return static_cast<uint32_t>(static_cast<int32_t>(scaled)) & ~uint32_t{0xFF};
}

// The vector forms clamp only from above, with the sample as the second operand of the minimum,
// which returns it when it is NaN: NaN and everything below -2^31 then truncate to 0x80000000,
// the bottom word. Each encodes from sample `first` (AVX2: 0) and returns where it
// stopped; the scalar loop does the rest.
#if defined(__SSE2__)
inline __m128i I2sWords4(__m128 v, __m128i tags) {
    const __m128 scaled = _mm_min_ps(_mm_set1_ps(kI2sFullScale), _mm_mul_ps(v, _mm_set1_ps(2147483648.0f)));
    const __m128i word = _mm_and_si128(_mm_cvttps_epi32(scaled), _mm_set1_epi32(~0xFF));
    return _mm_or_si128(word, tags);
}

// Takes blocks of eight from `first` and leaves up to seven samples to the caller. The tags
// continue from `first` rather than from zero: with 8 channels (mask 14) and first = 16 the lanes
// start at 32, 34, 36, 38, which mask to 0, 2, 4, 6.
size_t EncodeI2sSse2(const float* in, uint32_t* out, size_t first, size_t samples, uint32_t mask) {
    const __m128i vmask = _mm_set1_epi32(static_cast<int>(mask));
    // Four lanes further on, 2i has grown by 8; the index is therefore advanced twice per block of
    // eight samples.
    const __m128i step = _mm_set1_epi32(8);
    // 2i of the four lanes, modulo 2^32 (the tags need only the low byte)
    __m128i index2 = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(2 * first)), _mm_setr_epi32(0, 2, 4, 6));
    size_t i = first;
    for (; i + 8 <= samples; i += 8) {
        const __m128i tagsLo = _mm_and_si128(index2, vmask);
        index2 = _mm_add_epi32(index2, step);
        const __m128i tagsHi = _mm_and_si128(index2, vmask);
        index2 = _mm_add_epi32(index2, step);
        // Unaligned loads and stores are used because neither pointer comes with an alignment
        // promise.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), I2sWords4(_mm_loadu_ps(in + i), tagsLo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), I2sWords4(_mm_loadu_ps(in + i + 4), tagsHi));
    }
    return i;
}
#endif

#if defined(__SSE2__) && defined(__GNUC__)
#define KARBIS_I2S_AVX2 1
// The target attribute enables AVX2 for this function alone, so the rest of the file still runs on
// a CPU without it. Callers must have checked I2sHasAvx2 first, or the instruction faults.
__attribute__((target("avx2"))) inline __m256i I2sWords8(__m256 v, __m256i tags) {
    const __m256 scaled =
        _mm256_min_ps(_mm256_set1_ps(kI2sFullScale), _mm256_mul_ps(v, _mm256_set1_ps(2147483648.0f)));
    const __m256i word = _mm256_and_si256(_mm256_cvttps_epi32(scaled), _mm256_set1_epi32(~0xFF));
    return _mm256_or_si256(word, tags);
}

__attribute__((target("avx2"))) size_t EncodeI2sAvx2(const float* in, uint32_t* out, size_t samples,
                                                      uint32_t mask) {
    const __m256i vmask = _mm256_set1_epi32(static_cast<int>(mask));
    // Eight lanes per vector, so 2i grows by 16 from one vector to the next.
    const __m256i step = _mm256_set1_epi32(16);
    __m256i index2 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    size_t i = 0;
    for (; i + 16 <= samples; i += 16) {
        const __m256i tagsLo = _mm256_and_si256(index2, vmask);
        index2 = _mm256_add_epi32(index2, step);
        const __m256i tagsHi = _mm256_and_si256(index2, vmask);
        index2 = _mm256_add_epi32(index2, step);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), I2sWords8(_mm256_loadu_ps(in + i), tagsLo));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8),
                            I2sWords8(_mm256_loadu_ps(in + i + 8), tagsHi));
    }
    return i;
}

bool I2sHasAvx2() {
    // The function-local static is initialized once, even with several threads calling, so the CPU
    // is queried on the first call and later blocks only read the result.
    static const bool kHas = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return kHas;
}
#endif

}  // namespace audio_routing_driver_impl

// Sample i carries channel (i mod N) as the tag 2i & (2N - 2); N is a power of two.
void EncodeI2s8x32(const float* in, uint32_t* out, size_t samples, uint32_t channels) {
    using namespace audio_routing_driver_impl;
    // With 8 channels the mask is 14 (binary 1110): sample 11 gets 22 & 14 = 6, the tag of channel
    // 3, which is 11 mod 8. The bit trick equals the modulo only for a power of two, which _Init
    // checks before opening a target in this mode.
    const uint32_t mask = 2 * channels - 2;
    size_t i = 0;
#if defined(KARBIS_I2S_AVX2)
    // The three stages hand `i` on to each other. For 45 samples, AVX2 encodes 0 to 31, SSE2 32 to
    // 39 and the scalar loop 40 to 44; without AVX2 the SSE2 stage starts at 0. The words are the
    // same whichever stage writes them.
    if (I2sHasAvx2())
        i = EncodeI2sAvx2(in, out, samples, mask);
#endif
#if defined(__SSE2__)
    i = EncodeI2sSse2(in, out, i, samples, mask);
#endif
    for (; i < samples; ++i)
        out[i] = I2sSampleWord(in[i]) | (static_cast<uint32_t>(2 * i) & mask);
}

// The slot comes from the tag, not from the word's place in the frame, so a rotated frame still
// lands on the right channels. With 8 channels 0x40000006 has tag 6 and goes to channel 3 as about
// 0.5. If two words of a frame share a tag, the later one wins and the slot nobody named keeps its
// old content.
void DecodeI2s8x32(const int32_t* in, float* out, size_t frames, uint32_t channels) {
    const uint32_t mask = 2 * channels - 2;
    float k;
    const uint32_t kBits = 0x34000001;  // the float nearest to 1 / 8388607
    // Copying the bits gives exactly this float without breaking the aliasing rules. The top word
    // 0x7FFFFF00 decodes to about 1.0, the bottom one to a hair below -1.0.
    std::memcpy(&k, &kBits, sizeof(k));
    for (size_t f = 0; f < frames; ++f) {
        const int32_t* words = in + f * channels;
        float* frame = out + f * channels;
        for (uint32_t i = 0; i < channels; ++i) {
            const uint32_t c = (static_cast<uint32_t>(words[i]) & mask) >> 1;
            if (c < channels)
                frame[c] = static_cast<float>(words[i] >> 8) * k;
        }
    }
}

AudioRoutingDriver::AudioRoutingDriver(const AudioRoutingDriverInfo& info, IAudioSystemInternal& system)
    : _Info(info),
      _System(system),
      _PlaybackRouter(info.RoutingDeviceName, info, info.PlaybackRoutingDevicesInfo),
      _CaptureRouter(info.RoutingDeviceName, info, info.CaptureRoutingDevicesInfo) {
    // The state passed in is ignored: the decision depends on both routers, so the handler asks
    // both again. The lambdas capture `this`, one reason the driver must not be copied or moved.
    _PlaybackRouter.SetStateCallback([this](AudioDeviceState) { return _OnRouterStateChanged(); });
    _CaptureRouter.SetStateCallback([this](AudioDeviceState) { return _OnRouterStateChanged(); });
}

AudioRoutingDriver::~AudioRoutingDriver() {
    // The sync manager holds a pointer to this object as its target, so it is stopped and the
    // target removed before the members OnSync uses are destroyed.
    if (_SyncManager) {
        _SyncManager->Stop().Silent();
        _SyncManager->DelTarget(this).Silent();
    }
    _ReleaseTarget();
    _SyncManager.reset();
}

void AudioRoutingDriver::_ReleaseTarget() {
    // _ActiveDevice only points at whichever of the two owned devices is in use; it is cleared
    // first so that it never dangles.
    _ActiveDevice = nullptr;
    _PlaybackDevice.reset();
    _CaptureDevice.reset();
}

ErrInfo AudioRoutingDriver::_OnRouterStateChanged() {
    // Both routers can report at once; the lock makes reading their states and the transition that
    // follows one step.
    std::lock_guard<std::mutex> lock(_Mutex);
    const AudioDeviceState playback = _PlaybackRouter.GetState();
    const AudioDeviceState capture = _CaptureRouter.GetState();
    const AudioDeviceState state = _State.load(std::memory_order_acquire);
    // The more advanced router decides. With playback Started and capture Initialized the driver
    // runs; once playback falls back to Initialized it stops but keeps the target open; when
    // neither is in either state it closes.
    const auto either = [&](AudioDeviceState s) { return playback == s || capture == s; };
    if (either(AudioDeviceState::Started)) {
        if (state == AudioDeviceState::Created) {
            // A failed _Init leaves the state at Created and the error goes back to the router, so
            // a later notification tries again from the beginning. If only _Start fails, the
            // target stays open in Initialized.
            if (ErrInfo ei = _Init(); !ei)
                return ei;
            return _Start();
        }
        if (state == AudioDeviceState::Initialized)
            return _Start();
    } else if (either(AudioDeviceState::Initialized)) {
        if (state == AudioDeviceState::Created)
            return _Init();
        if (state == AudioDeviceState::Started)
            _Stop();
    } else if (state != AudioDeviceState::Created) {
        _Deinit();
    }
    return ErrInfo(ERR_LOCATION);
}

ErrInfo AudioRoutingDriver::_Init() {
    ErrInfo ei(ERR_LOCATION);
    if (_State.load(std::memory_order_acquire) != AudioDeviceState::Created)
        return ei.StrError("Cannot init: state is not Created"), ei;
    // A zero channel count must not get past this point, since the data callbacks divide by it.
    if (_Info.NumChannels == 0)
        return ei.StrError("Invalid number of channels"), ei;
    if (_Info.SampleRate == 0)
        return ei.StrError("Invalid sample rate"), ei;
    if (_Info.PeriodSizeSamples == 0)
        return ei.StrError("Invalid period size samples"), ei;
    if (_Info.BufferSizeSamples == 0)
        return ei.StrError("Invalid buffer size samples"), ei;
    const uint32_t n = _Info.NumChannels;
    const uint32_t p = _Info.PeriodSizeSamples;
    if (_Info.DeviceType == AudioDeviceType::Undefined) {
        // From here on a non-null _SyncManager is what marks a loopback: _Start, _Stop and _Deinit
        // choose their branch by it. The failure path below therefore has to reset it.
        _SyncManager = Network::RtpFactory::CreateSyncManager(ComponentInfo{L"AudioLoopbackDriver.Sync"}, true);
        _SyncManager->AddTarget(this);
        if (ErrInfo freq = _SyncManager->SetSyncFreq(static_cast<int>(_Info.SampleRate), static_cast<int>(p)); !freq) {
            _SyncManager->DelTarget(this).Silent();
            _SyncManager.reset();
            return freq;
        }
    } else {
        if (_Info.I2s8x32Mode && !audio_routing_driver_impl::I2sChannelCountFits(n))
            return ei.StrError("Invalid number of channels for I2S 8x32 mode: " + std::to_string(n) +
                               " (a power of two from 4 to 128)"),
                   ei;
        const AudioDriverType driver = _System.GetDefaultDeviceRef(_Info.DeviceType).DriverType;
        std::unique_ptr<AudioDeviceInitSettings> settings(_System.CreateAudioDeviceInitStruc(driver));
        if (!settings)
            return ei.StrError("Invalid driver type"), ei;
        // A device type other than Playback is opened as a capture device here.
        if (_Info.DeviceType == AudioDeviceType::Playback) {
            _PlaybackDevice.reset(_System.CreateAudioPlaybackDevice(driver));
            _ActiveDevice = _PlaybackDevice.get();
        } else {
            _CaptureDevice.reset(_System.CreateAudioCaptureDevice(driver));
            _ActiveDevice = _CaptureDevice.get();
        }
        if (_ActiveDevice == nullptr)
            return ei.StrError("CreateAudioDevice failed"), ei;
        settings->DeviceName = _Info.TargetDeviceName;
        if (_Info.I2s8x32Mode) {
            // The frame rate rises fourfold as the channel count falls to a quarter, so the word
            // count stays the same. With 16 channels, 48000 Hz and p = 480 the target runs 4
            // channels at 192000 Hz with a period of 1920 frames: 7680 words, equal to 480 * 16.
            // The buffer is six such periods.
            settings->Format = AudioFormat(AudioCodecType::PCM32Fixed, 4 * _Info.SampleRate, n / 4);
            settings->PeriodSizeSamples = 4 * p;
            settings->BufferSizeSamples = 24 * p;
        } else {
            settings->Format = AudioFormat(AudioCodecType::PCM32Float, _Info.SampleRate, n);
            settings->PeriodSizeSamples = p;
            settings->BufferSizeSamples = _Info.BufferSizeSamples;
        }
        settings->ExactPeriodSize = true;
        if (ErrInfo opened = _ActiveDevice->Init(*settings); !opened) {
            _ReleaseTarget();
            return opened;
        }
        // Even with ExactPeriodSize set, the size the target reports is compared, and a different
        // one closes it again.
        if (_ActiveDevice->GetActualPeriodSizeSamples() != settings->PeriodSizeSamples) {
            _ActiveDevice->Deinit();
            _ReleaseTarget();
            return ei.StrError("Invalid PeriodReqSizeSamples"), ei;
        }
        // The callbacks are installed after the target is open and before _Start runs it, so the
        // first block already finds them.
        if (_PlaybackDevice)
            _PlaybackDevice->SetPlaybackDataCallback(
                [this](uint8_t* block, uint64_t bytes) { return _GetMediaData(block, bytes); });
        else
            _CaptureDevice->SetCapturedDataCallback(
                [this](const uint8_t* block, uint64_t bytes) { _PutMediaData(block, bytes); });
    }
    // One period of floats in either mode, allocated here so that blocks of the expected size
    // cause no allocation on the audio path.
    _Scratch.assign(static_cast<size_t>(p) * n, 0.0f);
    _State.store(AudioDeviceState::Initialized, std::memory_order_release);
    return ei;
}

ErrInfo AudioRoutingDriver::_Start() {
    ErrInfo ei(ERR_LOCATION);
    if (_State.load(std::memory_order_acquire) != AudioDeviceState::Initialized)
        return ei.StrError("Cannot start: not initialized"), ei;
    if (ErrInfo started = _SyncManager ? _SyncManager->Start() : _ActiveDevice->Start(); !started)
        return started;
    // Started is stored only after the source runs. A loopback tick arriving in between is dropped
    // by the check in OnSync.
    _State.store(AudioDeviceState::Started, std::memory_order_release);
    return ei;
}

void AudioRoutingDriver::_Stop() {
    if (_State.load(std::memory_order_acquire) != AudioDeviceState::Started)
        return;
    // The loopback tick reads the state unlocked: it goes first, so a tick under way finishes
    // against a driver that is still whole.
    _State.store(AudioDeviceState::Initialized, std::memory_order_release);
    if (_SyncManager)
        _SyncManager->Stop().Silent();
    else if (_ActiveDevice != nullptr)
        _ActiveDevice->Stop();
}

void AudioRoutingDriver::_Deinit() {
    // _Stop brings Started down to Initialized, so the check below lets both states through and
    // returns for a driver that was never opened.
    _Stop();
    if (_State.load(std::memory_order_acquire) != AudioDeviceState::Initialized)
        return;
    if (_SyncManager) {
        _SyncManager->DelTarget(this).Silent();
        _SyncManager.reset();
    } else if (_ActiveDevice != nullptr) {
        _ActiveDevice->Deinit();
        _ReleaseTarget();
    }
    _State.store(AudioDeviceState::Created, std::memory_order_release);
}

// Grows but never shrinks. Growth can move the storage, so a pointer from an earlier call must not
// be kept, and old samples remain unless the caller overwrites them.
float* AudioRoutingDriver::_ScratchFor(size_t floats) {
    if (_Scratch.size() < floats)
        _Scratch.resize(floats);
    return _Scratch.data();
}

uint64_t AudioRoutingDriver::_GetMediaData(uint8_t* block, uint64_t bytes) {
    // An I2S word and a float are both four bytes, so one division serves both modes: a block of
    // 30720 bytes is 7680 samples, or 480 router frames of 16 channels.
    const size_t samples = bytes / sizeof(float);
    const SampleCounter frames = static_cast<int64_t>(samples / _Info.NumChannels);
    if (!_Info.I2s8x32Mode) {
        auto* mix = reinterpret_cast<float*>(block);
        // The block itself serves as the mix buffer here, cleared first because the routing
        // devices are mixed into it.
        std::fill(mix, mix + samples, 0.0f);
        _PlaybackRouter.GetPlaybackData(mix, frames);
        _CaptureRouter.PutCaptureData(mix, frames);
        return bytes;
    }
    float* mix = _ScratchFor(samples);
    std::fill(mix, mix + samples, 0.0f);
    const bool any = _PlaybackRouter.GetPlaybackData(mix, frames);
    // The capture router gets the float mix before it is encoded, and gets it even when nothing
    // was playing.
    _CaptureRouter.PutCaptureData(mix, frames);
    // A block without playback is zeroed as a whole, so its words carry no channel tags either;
    // encoding a zero mix would still have written them.
    if (!any)
        std::memset(block, 0, bytes);
    else
        EncodeI2s8x32(mix, reinterpret_cast<uint32_t*>(block), samples, _Info.NumChannels);
    return bytes;
}

void AudioRoutingDriver::_PutMediaData(const uint8_t* block, uint64_t bytes) {
    const size_t samples = bytes / sizeof(float);
    const size_t frames = samples / _Info.NumChannels;
    if (!_Info.I2s8x32Mode) {
        _CaptureRouter.PutCaptureData(reinterpret_cast<const float*>(block), static_cast<int64_t>(frames));
        return;
    }
    // The target's block is read-only and its words may need reordering, so decoding goes to the
    // scratch buffer.
    float* decoded = _ScratchFor(samples);
    DecodeI2s8x32(reinterpret_cast<const int32_t*>(block), decoded, frames, _Info.NumChannels);
    _CaptureRouter.PutCaptureData(decoded, static_cast<int64_t>(frames));
}

void AudioRoutingDriver::OnSync(Network::ISyncSource*, long, int) {
    if (_State.load(std::memory_order_acquire) != AudioDeviceState::Started)
        return;
    // No block size comes with a tick, so it stands for exactly one period: 480 frames of 2
    // channels make 960 floats. The mix ends at the capture router.
    const uint32_t p = _Info.PeriodSizeSamples;
    const size_t samples = static_cast<size_t>(p) * _Info.NumChannels;
    float* mix = _ScratchFor(samples);
    std::fill(mix, mix + samples, 0.0f);
    _PlaybackRouter.GetPlaybackData(mix, p);
    _CaptureRouter.PutCaptureData(mix, p);
}

}  // namespace media
