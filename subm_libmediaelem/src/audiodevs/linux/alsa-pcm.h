#pragma once

// Opening and configuring one ALSA PCM stream for the sound-card devices, and the map from the
// library's sample types to ALSA sample formats. The public form names no ALSA header.

#include <cstdint>
#include <string>

#include "audio-codec-type.h"
#include "errors/ErrInfo.h"

typedef struct _snd_pcm snd_pcm_t;

namespace media {

// What a device wants of its PCM; InitPcm replaces the sizes and the rate with what ALSA granted.
struct PcmContext {
    uint32_t stream = 0;            // 0 playback, 1 capture
    int32_t format = 14;            // ALSA sample format (float, little-endian)
    uint32_t channels = 1;
    uint64_t bufferFrames = 0;      // in: requested ring-buffer frames; out: granted
    uint64_t periodFrames = 0;      // in: requested period frames; out: granted
    uint32_t rate = 0;              // in: requested Hz; out: granted
    int32_t openMode = 1;           // non-blocking
    snd_pcm_t* pcm = nullptr;       // null while closed
};

// The ALSA format of a sample type; -1 when ALSA cannot take it (big-endian, compressed).
int GetAlsaPcmFormatFromAudioSampleType(AudioCodecType type);

// Opens `name` and installs interleaved hardware parameters from the context. A granted rate
// other than the requested one fails (the programme would play at the wrong speed); rounded
// period and buffer sizes succeed with a warning in the set-up record. A failure leaves no PCM
// open.
ErrInfo InitPcm(const std::string& name, PcmContext& ctx);
// Drops and closes the context's PCM; OK at once when none is open.
ErrInfo DeinitPcm(PcmContext& ctx);

}  // namespace media
