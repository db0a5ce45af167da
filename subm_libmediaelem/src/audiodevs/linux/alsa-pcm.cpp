/*
 * Opens a PCM, negotiates its hardware parameters and closes it again, with the PcmContext
 * carrying the request in and the granted values out. InitPcm works on local copies and writes
 * them back once the parameters are installed. While it runs it builds one line of text, which
 * ends in the debug log on success or in the returned ErrInfo on failure. The context's null pcm
 * marks a closed stream: the failure paths of InitPcm restore it, and DeinitPcm returns at once
 * when it finds it.
 */
#include "audiodevs/linux/alsa-pcm.h"

#include <alsa/asoundlib.h>

#include <cstring>
#include <sstream>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"

namespace media {

namespace alsa_pcm_setup {

std::string ErrText(int code) {
    const char* text = snd_strerror(code);
    return text != nullptr ? std::string(text) : std::string();
}

void LogNarrow(const std::string& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::string_view(text));
}

}  // namespace alsa_pcm_setup

// The types ending in P share the value of their counterparts, because an ALSA format describes
// one sample and not how channels are laid out. InitPcm asks for interleaved access whatever the
// type was. Real ALSA formats are not negative, so callers test for a result below 0.
int GetAlsaPcmFormatFromAudioSampleType(AudioCodecType type) {
    switch (type) {
        case AudioCodecType::PCM8FixedU:
        case AudioCodecType::PCM8FixedUP:
            return SND_PCM_FORMAT_U8;
        case AudioCodecType::PCM16Fixed:
        case AudioCodecType::PCM16FixedP:
            return SND_PCM_FORMAT_S16_LE;
        case AudioCodecType::PCM24Fixed:
        case AudioCodecType::PCM24FixedP:
            // Three bytes per sample, as the library stores them.
            return SND_PCM_FORMAT_S24_3LE;
        case AudioCodecType::PCM32Fixed:
        case AudioCodecType::PCM32FixedP:
            return SND_PCM_FORMAT_S32_LE;
        case AudioCodecType::PCM32Float:
        case AudioCodecType::PCM32FloatP:
            return SND_PCM_FORMAT_FLOAT_LE;
        case AudioCodecType::PCM64Float:
        case AudioCodecType::PCM64FloatP:
            return SND_PCM_FORMAT_FLOAT64_LE;
        default:
            return -1;
    }
}

ErrInfo InitPcm(const std::string& name, PcmContext& ctx) {
    ErrInfo ei("InitPcm", __FILE__, __LINE__);
    // The request is kept apart because the context's fields are overwritten with the granted
    // values before the comparisons and the log text below use it.
    const snd_pcm_uframes_t wantPeriod = ctx.periodFrames;
    const snd_pcm_uframes_t wantBuffer = ctx.bufferFrames;
    const unsigned wantRate = ctx.rate;

    std::ostringstream text;
    text << "Alsa.OpenDevice: DeviceName=" << name << " period=" << wantPeriod << " buffer=" << wantBuffer
         << " freq=" << wantRate << " :";

    // Completes the text with the failed step and ALSA's reason, and closes the PCM if the context
    // already holds it. A failed open gets here before this function has stored a handle, so for a
    // context that came in closed there is nothing to close.
    auto fail = [&](const char* what, int code) {
        text << what << alsa_pcm_setup::ErrText(code);
        if (ctx.pcm != nullptr) {
            snd_pcm_close(ctx.pcm);
            ctx.pcm = nullptr;
        }
        ei.StrError(std::string_view(text.str()));
        return ei;
    };

    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, name.c_str(), snd_pcm_stream_t(ctx.stream), ctx.openMode);
    if (rc < 0) {
        // The first failure goes into a temporary ErrInfo, not into `ei`, so a retry that succeeds
        // still returns OK.
        ErrInfo(ERR_LOCATION).StrError(std::string_view("First chance FAIL. alsa.snd_pcm_open. DeviceName=" + name));
        rc = snd_pcm_open(&pcm, name.c_str(), snd_pcm_stream_t(ctx.stream), ctx.openMode);
        if (rc < 0)
            return fail(" Fail: unable to open audio device: ", rc);
    }
    ctx.pcm = pcm;

    // The structure's size is known only at run time. Stack memory needs no release on the many
    // early returns, but it must not outlive this call.
    snd_pcm_hw_params_t* hw = static_cast<snd_pcm_hw_params_t*>(alloca(snd_pcm_hw_params_sizeof()));
    std::memset(hw, 0, snd_pcm_hw_params_sizeof());
    int dir = 0;
    snd_pcm_uframes_t buffer = ctx.bufferFrames;
    snd_pcm_uframes_t period = ctx.periodFrames;
    unsigned rate = ctx.rate;
    // Starts from everything the device can do; each call below narrows that range, so the order
    // matters. Access, format and channels must match exactly, while rate, buffer and period take
    // the nearest value still possible. The period is therefore chosen within what the buffer size
    // left open.
    if ((rc = snd_pcm_hw_params_any(pcm, hw)) < 0)
        return fail(" Fail: unable to initialize hardware parameter structure: ", rc);
    if ((rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return fail(" Fail: unable to set access type: ", rc);
    if ((rc = snd_pcm_hw_params_set_format(pcm, hw, snd_pcm_format_t(ctx.format))) < 0)
        return fail(" Fail: unable to set sample format: ", rc);
    if ((rc = snd_pcm_hw_params_set_channels(pcm, hw, ctx.channels)) < 0)
        return fail(" Fail: unable to set channel count: ", rc);
    if ((rc = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir)) < 0)
        return fail(" Fail: unable to set sample rate: ", rc);
    if ((rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0)
        return fail(" Fail: unable to set buffer size: ", rc);
    if ((rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0)
        return fail(" Fail: unable to set period size: ", rc);
    // Only this call applies the choice to the device; on success ALSA also leaves the PCM
    // prepared.
    if ((rc = snd_pcm_hw_params(pcm, hw)) < 0)
        return fail(" Fail: unable to set hw parameters: ", rc);
    if ((rc = snd_pcm_hw_params_get_rate(hw, &rate, &dir)) < 0)
        return fail(" Fail: unable to get sample rate: ", rc);
    if ((rc = snd_pcm_hw_params_get_buffer_size(hw, &buffer)) < 0)
        return fail(" Fail: unable to get buffer size: ", rc);
    if ((rc = snd_pcm_hw_params_get_period_size(hw, &period, &dir)) < 0)
        return fail(" Fail: unable to get period size: ", rc);

    ctx.bufferFrames = buffer;
    ctx.periodFrames = period;
    ctx.rate = rate;
    // With 44100 requested and 48000 granted the text ends in "44100->48000" and the call fails;
    // the context keeps the granted 48000, so a caller that tries again must set the rate anew.
    if (rate != wantRate) {
        // Playing at another rate than the programme's would change its speed and pitch.
        text << " Fail: sample rate not granted: " << wantRate << "->" << rate;
        snd_pcm_close(pcm);
        ctx.pcm = nullptr;
        ei.StrError(std::string_view(text.str()));
        return ei;
    }
    // A request of period 480 and buffer 1920 granted as 512 and 2048 still returns OK, so callers
    // must size their buffers from the context and not from their request.
    if (period == wantPeriod && buffer == wantBuffer)
        text << " OK";
    else
        text << " OK: Warn: Can not set required parameters:" << " period=" << wantPeriod << "->" << period
             << " buffer=" << wantBuffer << "->" << buffer << " freq=" << wantRate << "->" << rate;
    alsa_pcm_setup::LogNarrow(text.str());
    return ei;
}

ErrInfo DeinitPcm(PcmContext& ctx) {
    ErrInfo ei("DeinitPcm", __FILE__, __LINE__);
    if (ctx.pcm == nullptr)
        return ei;
    std::string text = "Deinit error(s):";
    bool failed = false;
    // Dropping discards frames not yet played instead of waiting for them. The close is tried even
    // when the drop failed, and both reasons are collected in one text.
    int rc = snd_pcm_drop(ctx.pcm);
    if (rc < 0) {
        text.append(" ").append(alsa_pcm_setup::ErrText(rc));
        failed = true;
    }
    rc = snd_pcm_close(ctx.pcm);
    if (rc < 0) {
        text.append(" ").append(alsa_pcm_setup::ErrText(rc));
        failed = true;
    }
    // The global configuration stays: other PCMs of the process still use it.
    if (!failed) {
        ctx.pcm = nullptr;
        return ei;
    }
    ei.StrError(std::string_view(text));
    return ei;
}

}  // namespace media
