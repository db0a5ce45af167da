/*
 * Builds the processing graph of one retransmission channel, from an internet receiver or a
 * capture device to a source in the mixer's format, and then controls it. Audio is pulled through
 * recorder, conversion chain, preloader, DTMF detector, level meter, output gain, an optional
 * splitter for the PFL buses, and the air gain. Build returns a channel even when the graph fails;
 * the channel then has no nodes, and the accessors answer with null, zero or false. A channel
 * starts with its air gain at zero, so it reaches the air only after FadeIn.
 */
#include "LiveChannel.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "LevelMeter.h"
#include "audio-format.h"
#include "audio-splitter.h"
#include "audiodevs/audio-system.h"
#include "audiodevs/common-audio-format-helpers.h"
#include "dtmf-detector.h"
#include "errors/ErrInfo.h"
#include "errors/LogStream.h"
#include "gain-adjuster.h"
#include "levels/level_helpers.h"
#include "players/common/buffer-preloader.h"
#include "playdevs/inet-audio-connect-info.h"
#include "processing-chain-factories.h"
#include "recdevs/audio-device-recorder.h"
#include "recdevs/inet-audio-device-recorder.h"
#include "text/text_conv.h"

namespace VexoPlayer {

namespace live_channel {

// Handed to the recorder factory in place of a device name when the record is an internet channel.
const wchar_t* const kInternetReceiver = L"internet-cast-receiver";
// The splitter's outputs: the master feeds the air gain.
const wchar_t* const kAirOutput = L"Air";
// The same constants name the outputs when the splitter is created and when its sources are
// fetched, so both uses must stay in step.
const wchar_t* const kPflOutput = L"Pfl";
const wchar_t* const kWebPflOutput = L"WebPfl";

std::wstring ChannelText(const RetransmissionChannel& record) {
    return L"channel " + std::to_wstring(record.Number) + L" \"" + record.UserName + L"\" (" + record.Device + L")";
}

std::wstring ErrText(ErrInfo& err) {
    std::wstring text = err.GetErrorText();
    err.Silent();
    return text;
}

}  // namespace live_channel

// Owns the whole graph. Members are destroyed in reverse order of declaration, so the downstream
// nodes go before the recorder and System goes last; keep that order when adding a node.
struct LiveChannel::Nodes {
    // First: the recorder made on it goes before it.
    media::IAudioSystemPtr System;
    std::shared_ptr<media::IAudioDeviceRecorder> Recorder;
    std::shared_ptr<media::IBufferPreloader> Preloader;
    std::shared_ptr<media::IDtmfDetector> Dtmf;
    std::shared_ptr<Core::LevelMeter> Meter;
    std::shared_ptr<media::IGainAdjuster> Gain;
    std::shared_ptr<media::IAudioSplitter> Split;  // only with a PFL bus
    std::shared_ptr<media::IMediaSource> Pfl;
    std::shared_ptr<media::IMediaSource> WebPfl;
    std::shared_ptr<media::IGainAdjuster> Air;

    // Also runs for a half-built graph, hence the null checks. After a failed Init or Start the
    // recorder exists, so Stop and Deinit are called on it too.
    ~Nodes() {
        // The refill job pulls the recorder on the preloaders' worker: it ends first.
        if (Preloader)
            Preloader->Reset();
        if (Recorder) {
            Recorder->Stop();
            Recorder->Deinit();
        }
    }
};

// Defaulted here, where Nodes is a complete type, because the unique_ptr holding it needs the full
// definition to delete it.
LiveChannel::~LiveChannel() = default;

// Never returns null: a failed channel stays listed but silent. The record must not be null, since
// _BuildGraph and PflId dereference it unchecked.
std::shared_ptr<LiveChannel> LiveChannel::Build(std::shared_ptr<const RetransmissionChannel> record, uint32_t index,
                                                const LiveChannelSettings& settings,
                                                const LiveChannelCallbacks& callbacks, Dbg::LogHolder& log) {
    std::shared_ptr<LiveChannel> channel(new LiveChannel());
    channel->_record = std::move(record);
    // _BuildGraph may leave nodes behind when it returns false. Dropping them stops a recorder
    // that was already started and makes the null test on _nodes the one sign of a silent channel.
    if (!channel->_BuildGraph(settings, callbacks, index, log))
        channel->_nodes.reset();
    return channel;
}

// Opens the recorder first, because the conversion chain needs the format it delivers, then
// connects each node to the one before it. Every failure leaves through the silent lambda, which
// logs the reason and returns false.
bool LiveChannel::_BuildGraph(const LiveChannelSettings& settings, const LiveChannelCallbacks& callbacks,
                              uint32_t index, Dbg::LogHolder& log) {
    using live_channel::ChannelText;
    const RetransmissionChannel& record = *_record;
    const auto silent = [&](const std::wstring& why) {
        log.LogRecord("BuildChannel", L"Can`t start " + ChannelText(record) + L": " + why + L"; listed, silent");
        return false;
    };
    _nodes = std::make_unique<Nodes>();
    Nodes& n = *_nodes;
    const auto& mixer = settings.MixerFormat;
    std::shared_ptr<const media::AudioFormat> recordFormat;
    media::MediaStreamID stream;  // what the recorder's buffers carry

    if (record.Type == AudioDeviceType::InternetChannel) {
        const auto* inet = dynamic_cast<const InternetRetransmissionChannel*>(&record);
        if (!inet || !inet->ConnectInfo)
            return silent(L"no connection information");
        n.Recorder = media::CreateAudioDeviceRecorder(live_channel::kInternetReceiver, *n.System.operator->());
        if (!n.Recorder)
            return silent(L"internet streaming is not available");
        media::InetAudioDeviceRecorderInfo info;
        static_cast<media::InetAudioConnectInfo&>(info) = *inet->ConnectInfo;
        // Init may report failure by its result or by throwing; both end in a silent channel
        // instead of an exception leaving Build.
        try {
            if (ErrInfo err = n.Recorder->Init(info); !err.IsOk())
                return silent(live_channel::ErrText(err));
        } catch (const std::exception&) {
            return silent(L"the receiver refuses the connection record");
        }
        if (ErrInfo err = n.Recorder->Start(); !err.IsOk())
            return silent(live_channel::ErrText(err));
        // The receiver knows the format once a transfer has begun; until then the stream's
        // configured format stands for it.
        recordFormat = n.Recorder->QueryAudioRecordFormat();
        // Null when no stream is configured; the format and the stream name below then do without
        // it.
        const auto& first = inet->ConnectInfo->Streams.empty() ? nullptr : inet->ConnectInfo->Streams.front();
        if (!recordFormat && first)
            recordFormat = media::GetAudioFormatPtrFromCommonStreamAudioFormat(first->AudioFormat);
        if (!recordFormat)
            return silent(L"the stream's format is not known");
        // The chain is told which stream to take: the first configured one, or "internet-stream-1"
        // when there is none or its name is empty.
        stream = media::MediaStreamID(text::UTF8_UTF16(first && !first->StreamName.empty() ? first->StreamName
                                                                                            : "internet-stream-1"));
    } else {
        if (settings.DriverOrder.empty()) {
            n.Recorder = media::CreateAudioDeviceRecorder(record.Device, *n.System.operator->());
        } else {
            // The first driver family that knows the device name wins, and later ones are not
            // tried, even if the recorder cannot be created. A NullDevice reference counts as not
            // found.
            for (media::AudioDriverType driver : settings.DriverOrder) {
                const media::AudioDeviceRef ref =
                    n.System->GetDeviceRefByName(record.Device, media::AudioDeviceType::Capture, {driver}, false);
                if (ref.DriverType != media::AudioDriverType::NullDevice) {
                    n.Recorder = media::CreateAudioDeviceRecorder(ref, *n.System.operator->());
                    break;
                }
            }
        }
        if (!n.Recorder)
            return silent(L"no such capture device");
        // The mixer's own format first (no conversion), else 16-bit at its rate.
        const auto rate = mixer->GetSampleFrequency();
        const std::shared_ptr<media::AudioFormat> candidates[] = {
            std::make_shared<media::AudioFormat>(*mixer),
            std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, rate, 2)};
        std::wstring why;
        // Init is tried on the same recorder with each format until one is accepted. When both are
        // refused, the log shows the error of the last attempt only.
        for (const auto& format : candidates) {
            media::AudioDeviceRecorderInfo info;
            info.RecordFormat = format;
            // Keeps the block at one sample or more and the buffer no smaller than a block: a
            // block of 480 with a buffer of 100 gives a buffer of 480.
            info.BlockSizeSmpl = std::max<uint32_t>(record.AudioBlockSizeSmpl, 1);
            info.BufferSizeSmpl = std::max(record.AudioBufferSizeSmpl, info.BlockSizeSmpl);
            ErrInfo err = n.Recorder->Init(info);
            if (err.IsOk()) {
                recordFormat = format;
                break;
            }
            why = live_channel::ErrText(err);
        }
        if (!recordFormat)
            return silent(why);
        if (ErrInfo err = n.Recorder->Start(); !err.IsOk())
            return silent(live_channel::ErrText(err));
    }

    auto chain = media::CreateAudioProcessingChain(recordFormat, mixer, stream, n.Recorder);
    if (!chain)
        return silent(L"its audio cannot be converted to the mixer format");
    media::BufferPreloaderInfo preload;
    // Internet buffers are stored in milliseconds, device buffers in samples. At 44100 Hz, 4410
    // samples give 0.1 s, while 441 samples give 0.01 s and are raised to the 0.02 s floor below.
    const double bufferSec = record.Type == AudioDeviceType::InternetChannel
                                 ? record.InetAudioBufferSizeMs / 1000.0
                                 : double(record.AudioBufferSizeSmpl) / mixer->GetSampleFrequency();
    preload.AudioQueueThresholdSec = std::max(bufferSec, 0.02);
    preload.QueueMode = 1;
    n.Preloader = media::CreateBufferPreloader(preload);
    n.Preloader->ConnectMediaSource(*chain);
    n.Dtmf = media::CreateDtmfDetector(record.DtmfConfig.ToDspConfig(), mixer->GetSampleFrequency());
    // Copied into the callback by value, so the callback holds no reference to the channel or its
    // record.
    const int32_t number = record.Number;
    if (callbacks.OnDtmf)
        n.Dtmf->SetRecognitionDtmfCallback(
            [number, fn = callbacks.OnDtmf](const std::string& text) { fn(number, text); });
    n.Dtmf->ConnectMediaSource(n.Preloader);
    n.Meter = std::make_shared<Core::LevelMeter>(record.SilenceThresholds);
    // Silence is reported with the caller's index, whereas DTMF above is reported with the
    // record's Number; the two need not be equal.
    if (callbacks.OnSilent)
        n.Meter->SetSilentCallback([index, fn = callbacks.OnSilent](bool isSilent) { fn(index, isSilent); });
    // The meter sits before the output gain, so levels and silence detection do not change when
    // that gain is moved.
    n.Meter->ConnectMediaSource(n.Dtmf);
    n.Gain = media::CreateGainAdjuster();
    n.Gain->ConnectMediaSource(n.Meter);
    n.Gain->SetGain(dsp::DbToValue(record.OutputGain), 0.0);
    n.Air = media::CreateGainAdjuster();
    // The PFL outputs branch off after the output gain but before the air gain, so a channel can
    // be heard on PFL while it is faded out on air. Without a PFL bus the splitter is left out
    // altogether.
    if (settings.Pfl || settings.WebPfl) {
        std::set<std::wstring> outputs{live_channel::kAirOutput};
        if (settings.Pfl)
            outputs.insert(live_channel::kPflOutput);
        if (settings.WebPfl)
            outputs.insert(live_channel::kWebPflOutput);
        // A PFL bus whose queue is empty hears 10 ms of silence at a time.
        media::EmptySplitterBufferFmt silence;
        silence.Format = *mixer;
        // 10 ms is a hundredth of the rate: 480 samples at 48000 Hz.
        silence.SampleCount = std::max<uint32_t>(mixer->GetSampleFrequency() / 100, 1);
        n.Split = media::CreateAudioSplitter(L"Live " + std::to_wstring(number), outputs, live_channel::kAirOutput,
                                             silence);
        n.Split->ConnectMediaSource(n.Gain);
        n.Pfl = n.Split->GetAudioSplitterSource(live_channel::kPflOutput);
        n.WebPfl = n.Split->GetAudioSplitterSource(live_channel::kWebPflOutput);
        n.Air->ConnectMediaSource(n.Split->GetAudioSplitterSource(live_channel::kAirOutput));
    } else {
        n.Air->ConnectMediaSource(n.Gain);
    }
    // Closes the air until FadeIn; the recorder is already running, but Build has not yet handed
    // the channel out.
    n.Air->SetGain(0.0, 0.0);
    log.LogRecord("BuildChannel", ChannelText(record) + L" started");
    return true;
}

std::shared_ptr<media::IMediaSource> LiveChannel::Output() const {
    return _nodes ? _nodes->Air : nullptr;
}

// Null for a silent channel, and also when the channel was built without any PFL bus, so callers
// must check.
std::shared_ptr<media::IMediaSource> LiveChannel::PflOutput(bool web) const {
    if (!_nodes)
        return nullptr;
    return web ? _nodes->WebPfl : _nodes->Pfl;
}

// Falls back to the channel number as text: an empty Id with Number 3 gives "3". Works for a
// silent channel too, as it reads only the record.
std::wstring LiveChannel::PflId() const {
    return _record->Id.empty() ? std::to_wstring(_record->Number) : _record->Id;
}

// Changes the running gain node only; the stored record keeps its OutputGain. Does nothing on a
// silent channel.
void LiveChannel::SetOutputGainDb(double gainDb) {
    if (_nodes)
        _nodes->Gain->SetGain(dsp::DbToValue(gainDb), 0.0);
}

// Reads the gain back from the node, not from the record. The 0.0 of a silent channel is a
// placeholder and looks the same as unity gain.
double LiveChannel::GetOutputGainDb() const {
    return _nodes ? dsp::ValueToDb(_nodes->Gain->GetCurrentGain()) : 0.0;
}

void LiveChannel::SetThresholds(const Core::SilenceAnalyzerThresholds& thresholds) {
    if (_nodes)
        _nodes->Meter->UpdateThresholds(thresholds);
}

// False both while the meter reports silence and when the channel has no graph.
bool LiveChannel::IsSignal() const {
    return _nodes && !_nodes->Meter->IsSilent();
}

Core::StereoLevels LiveChannel::GetLevels() const {
    return _nodes ? _nodes->Meter->GetStereoLevels() : Core::StereoLevels{};
}

void LiveChannel::FadeIn(double minGain, double seconds) {
    if (!_nodes)
        return;
    // From the gain in force: a channel switched back during its fade-out turns around there.
    _nodes->Air->FadeIn(minGain, 1.0, 0.0, seconds);
}

// Starts at once, as the delay is zero, and ends at gain 0.0. The output gain and the PFL outputs
// are untouched.
void LiveChannel::FadeOut(double minGain, double seconds) {
    if (_nodes)
        _nodes->Air->FadeOut(minGain, 0.0, 0.0, seconds);
}

// Linear, not in dB: 0.0 is closed and 1.0 fully open.
double LiveChannel::GetAirGain() const {
    return _nodes ? _nodes->Air->GetCurrentGain() : 0.0;
}

// Schedules a fade-out after a delay, but only for a channel fully on air. At a gain of 0.6,
// midway through a fade, it returns false and leaves that fade alone. True means the fade was
// handed to the air gain, not that it has finished.
bool LiveChannel::FadeOutAhead(double minGain, double delaySeconds, double seconds) {
    if (!_nodes || _nodes->Air->GetCurrentGain() < 1.0)
        return false;
    // A negative delay, such as -0.2 when the moment has passed, becomes 0 and the fade begins
    // immediately.
    _nodes->Air->FadeOut(minGain, 0.0, std::max(0.0, delaySeconds), seconds);
    return true;
}

}  // namespace VexoPlayer
