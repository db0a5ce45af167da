/*
 * Builds and runs the playing graph of a player: a timeline mixer, an optional processor, a common
 * gain and a level meter, then a splitter that feeds one branch of nodes per programme device.
 * Data is pulled, so a device asks its branch for a block and the request travels back to the
 * mixer; PFL devices pull a mixer of their own. Build makes the devices first, agrees formats
 * against the meter, moves the branches to the splitter, and starts the devices and then the
 * video. A device that fails on the way is dropped and the others go on.
 */
#include "render_wrappers/PlayerRender.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "LevelMeter.h"
#include "PlayerDefaultFormats.h"
#include "PlayerElement.h"
#include "_karbis/audio-processor-karbis.h"
#include "audio-format.h"
#include "audio-splitter.h"
#include "audiodevs/audio-system.h"
#include "errors/ErrInfo.h"
#include "errors/LogStream.h"
#include "gain-adjuster.h"
#include "levels/level_helpers.h"
#include "media-demultiplexer.h"
#include "media-format.h"
#include "mpx-encoder.h"
#include "pfl-mixer.h"
#include "playdevs/audio-device-render.h"
#include "playdevs/video-device-render.h"
#include "processing-chain-factories.h"
#include "records/PlayerInternalParameters.h"
#include "records/RenderDeviceParameters.h"
#include "render/WebSocketAudioRender.h"
#include "render_wrappers/InternetRenderWrapper.h"
#include "render_wrappers/MpxThreadRing.h"
#include "text/text_conv.h"
#include "timeline-mixer.h"
#include "video-format.h"

namespace VexoPlayer {

namespace player_render {

const wchar_t* const kProgrammeStream = L"Main";
const wchar_t* const kSplitterName = L"Main";
const wchar_t* const kMpxStream = L"Mpx";
const wchar_t* const kVideoStream = L"MainVideo";
const wchar_t* const kVideoWindow = L"OpenGL-Window";
// The processor node's settle and cross-fade times of a preset switch, ms.
constexpr uint32_t kSettleMs = 500;
constexpr uint32_t kFadeMs = 300;
// Encoder output block, frames.
constexpr int64_t kMpxBlockFrames = 1024;
// The "Null" device that paces a WebSocket output: periods of 20 ms (its sender sends every
// "SendAudioDataPeriodMs", 100 by default, so a shorter period only costs wake-ups), a buffer
// of four.
constexpr uint32_t kWebSocketPeriodsPerSecond = 50;
constexpr uint32_t kWebSocketBufferPeriods = 4;

// Gives both the user's name and the Id, so that two records on the same card can be told apart in
// the log.
std::wstring DeviceText(const RenderDeviceParameters& device) {
    return L"\"" + device.UserName + L"\" (" + device.AudioDeviceName + L", Id " + device.Id + L")";
}

}  // namespace player_render

// One device that plays, with the nodes in front of it.
struct PlayerRenderOutput {
    // Copied from the device's record; the splitter output, the gain calls and the video clock are
    // all found by it.
    std::wstring Id;
    // May differ from the record: an internet or WebSocket device with role Mpx is played as
    // Program.
    DeviceRole Role = DeviceRole::Program;
    // Not null once the output is in Graph::Outputs, which is why stopping and releasing use it
    // unchecked.
    std::shared_ptr<media::IAudioDeviceRender> Render;
    std::shared_ptr<media::IGainAdjuster> Gain;  // Program devices
    std::shared_ptr<media::IMpxEncoder> Mpx;     // Mpx devices
    std::shared_ptr<Core::LevelMeter> MpxMeter;
    std::shared_ptr<MpxThreadRing> Ring;
    // Roles Pfl and WebPfl: the PFL mixer is the device's source instead of the programme.
    std::shared_ptr<media::IPflMixer> Pfl;
    std::shared_ptr<InternetRenderWrapper> Inet;      // internet devices (Render is its transmitter)
    std::shared_ptr<Core::WebSocketAudioRender> Ws;   // WebSocket devices (Render is the pacing "Null")
    std::function<void()> WsUnwatch;                  // ends the wake-ups of Ws for a new receiver
    // What the chain converts to; null: the device's negotiated format.
    std::shared_ptr<media::AudioFormat> TargetFormat;
    // What Init is asked for; the format the device settled on is read back with QueryAudioFormat.
    std::shared_ptr<media::AudioFormat> DeviceFormat;
    // What a Program-path device pulls. It is connected only once the chain leads to the splitter
    // (or the PFL mixer): an internet device pulls as soon as it has a source, and two of them
    // pulling the meter straight would run the shared programme on two threads at once.
    std::shared_ptr<media::IMediaSource> Head;
    // Frames in one device period; the MPX ring takes the same number as its period.
    uint32_t BlockSize = 0;
    uint32_t BufferSize = 0;
};

// Holds all nodes of one player. Members are destroyed from the last to the first, so the outputs
// drop their branches before the shared nodes go.
struct PlayerRender::Graph {
    // First: the renders made on it go before it.
    media::IAudioSystemPtr System;
    media::MediaStreamID Stream{player_render::kProgrammeStream};
    // Stereo 32-bit float, whatever the settings name: Build replaces another format and keeps its
    // rate.
    std::shared_ptr<media::AudioFormat> MixerFormat;
    std::shared_ptr<media::ITimelineMixer> Mixer;
    std::shared_ptr<media::IAudioProcessorKarbisPresets> Presets;
    std::shared_ptr<media::IAudioProcessorKarbis> Processor;
    std::shared_ptr<media::IGainAdjuster> OutputGain;
    std::shared_ptr<Core::LevelMeter> Meter;
    // Null when all outputs are PFL devices.
    std::shared_ptr<media::IAudioSplitter> Splitter;
    std::shared_ptr<media::IPflMixer> Pfl;     // role Pfl
    std::shared_ptr<media::IPflMixer> WebPfl;  // role WebPfl
    // A video player's video output: mixer -> demultiplexer -> audio to the chain, frames here.
    std::shared_ptr<media::IMediaDemultiplexer> Demux;
    std::shared_ptr<media::IVideoDeviceRender> Video;
    std::shared_ptr<const media::VideoFormat> VideoFormat;
    media::MediaStreamID VideoStream{player_render::kVideoStream};
    std::wstring VideoDeviceId;
    // The render of the output that StartVideo picked to time the frames.
    std::shared_ptr<media::ISyncClock> VideoClock;
    std::vector<PlayerRenderOutput> Outputs;  // the master first
};

namespace player_render {

// Without an order the device is looked up by name alone. With one, the drivers are tried in turn
// and the first that gives a reference other than NullDevice wins, so of two drivers the second is
// asked only when the first yields NullDevice. The result is empty when the whole list fails, and
// the caller must check for that; there is no fall back to the search by name alone.
std::shared_ptr<media::IAudioDeviceRender> MakeRender(const std::wstring& name,
                                                       const std::vector<media::AudioDriverType>& order,
                                                       media::IAudioSystem& system) {
    if (order.empty())
        return media::CreateAudioDeviceRender(name, false, system);
    for (media::AudioDriverType driver : order) {
        const media::AudioDeviceRef ref =
            system.GetDeviceRefByName(name, media::AudioDeviceType::Playback, {driver}, false);
        if (ref.DriverType != media::AudioDriverType::NullDevice)
            return media::CreateAudioDeviceRender(ref, system);
    }
    return {};
}

// Ends the pulling of one output without releasing it. It can run twice on the same output, since
// the destructor calls it for all devices and ReleaseOutput calls it again.
void StopOutput(PlayerRenderOutput& out) {
    // The exchange empties WsUnwatch before the call, so a repeated stop does not end the same
    // watch twice.
    if (out.WsUnwatch)
        std::exchange(out.WsUnwatch, nullptr)();
    // The device stops before the ring or the WebSocket render behind it, so the puller is gone
    // before its source stops.
    out.Render->Stop();
    if (out.Ring)
        out.Ring->Stop();
    if (out.Ws)
        out.Ws->Stop();
}

// Stopped first; a device that fails later in the build is released here too.
void ReleaseOutput(PlayerRenderOutput& out) {
    StopOutput(out);
    // An internet device is released through its wrapper, which clears its own flag. Calling
    // Deinit on Render directly would make the wrapper's destructor release the transmitter a
    // second time.
    if (out.Inet)
        out.Inet->Deinit();
    else
        out.Render->Deinit();
}

void LogLeftOut(Dbg::LogHolder& log, const RenderDeviceParameters& device, ErrInfo& err) {
    log.LogRecord("Build", L"Can`t init render device " + DeviceText(device) + L": " + err.GetErrorText() +
                               L"; left out");
    err.Silent();
}

// The device of one record, initialised; false (logged) when it cannot be made or refuses Init.
bool MakeOutputDevice(PlayerRender::Graph& graph, PlayerRenderOutput& out, const RenderDeviceParameters& device,
                      const PlayerRenderSettings& settings, Dbg::LogHolder& log) {
    media::IAudioSystem& system = *graph.System.operator->();
    switch (device.GetDeviceType()) {
        case AudioDeviceType::SoundCardChannel: {
            // GetDeviceType must match the real class of the record, because static_cast checks
            // nothing; the same holds for the casts in the other cases.
            const auto& card = static_cast<const SoundCardDeviceParameters&>(device);
            out.BlockSize = card.SoundCardParams.AudioBlockSizeSmpl;
            out.BufferSize = card.SoundCardParams.AudioBufferSizeSmpl;
            // The format is copied, so the render does not share an object with the settings.
            out.DeviceFormat = card.SoundCardParams.AudioDeviceFormat
                                   ? std::make_shared<media::AudioFormat>(*card.SoundCardParams.AudioDeviceFormat)
                                   : CreateDefaultAudioDeviceFormat();
            // The driver order of the settings counts for sound cards only; the WebSocket case
            // names its own driver.
            out.Render = MakeRender(device.AudioDeviceName, settings.DriverOrder, system);
            break;
        }
        case AudioDeviceType::InternetChannel: {
            // BuildOutputNodes accepts the MPX signal only on a device of one float channel, so
            // this one plays the ordinary programme instead. Later steps read the role from out,
            // not from the record.
            if (out.Role == DeviceRole::Mpx)
                out.Role = DeviceRole::Program;
            ErrInfo err;
            out.Inet = InternetRenderWrapper::Create(static_cast<const InternetDeviceParameters&>(device), system, err);
            if (!out.Inet) {
                LogLeftOut(log, device, err);
                return false;
            }
            out.Render = out.Inet->GetRender();
            out.TargetFormat = out.Inet->GetStreamFormat();
            // Create has already run Init on the transmitter, so the common Init at the end must
            // not be reached.
            return true;
        }
        case AudioDeviceType::WebSocketChannel: {
            if (out.Role == DeviceRole::Mpx)
                out.Role = DeviceRole::Program;
            const auto& web = static_cast<const WebSocketDeviceParameters&>(device).WebSocketDeviceParams;
            ErrInfo err;
            if (settings.SendWebSocketData)
                out.Ws = Core::WebSocketAudioRender::Create(text::UTF16_UTF8(device.Id), web.AudioFormat,
                                                             web.SendAudioDataPeriodMs, settings.SendWebSocketData, err);
            else
                err.StrError(L"there is no WebSocket controller to send through");
            if (!out.Ws) {
                LogLeftOut(log, device, err);
                return false;
            }
            out.Ws->SetListening(settings.WebSocketListening);
            // Both callbacks are needed: without a way to end the watch, none is begun.
            if (settings.WatchWebSocketReceivers && settings.UnwatchWebSocketReceivers) {
                // Removed before the render stops, so the watcher never outlives it.
                Core::WebSocketAudioRender* ws = out.Ws.get();
                const uint64_t key = settings.WatchWebSocketReceivers([ws] { ws->WakeListening(); });
                // The closure keeps its own copies of the function and the key, so it does not
                // depend on how long the caller keeps the settings.
                out.WsUnwatch = [unwatch = settings.UnwatchWebSocketReceivers, key] { unwatch(key); };
            }
            out.DeviceFormat = out.Ws->GetPcmFormat();
            out.TargetFormat = out.DeviceFormat;
            // The rate divided by 50 gives 20 ms: 48000 Hz makes blocks of 960 frames and a buffer
            // of 3840, 44100 Hz makes 882 and 3528. The lower bound of one keeps a rate under 50
            // from giving a block of no frames.
            out.BlockSize = std::max<uint32_t>(web.AudioFormat.SampleRate / kWebSocketPeriodsPerSecond, 1);
            out.BufferSize = out.BlockSize * kWebSocketBufferPeriods;
            // Asked for by driver as well as by name, so a sound card that happens to have this
            // name is not taken.
            out.Render = MakeRender(L"Null", {media::AudioDriverType::Emulation}, system);
            break;
        }
        default:
            return false;
    }
    if (!out.Render) {
        log.LogRecord("Build", L"Can`t create render device " + DeviceText(device) + L"; left out");
        return false;
    }
    // Sound cards and WebSocket outputs share this last part; internet outputs have returned by
    // now.
    media::AudioDeviceRenderInfo info;
    info.InputFormat = out.DeviceFormat;
    info.BlockSizeSmpl = out.BlockSize;
    info.BufferSizeSmpl = out.BufferSize;
    if (ErrInfo err = out.Render->Init(info); !err.IsOk()) {
        LogLeftOut(log, device, err);
        return false;
    }
    return true;
}

// The nodes between the splitter and one device. They are agreed against the programme
// itself (the meter); the caller then connects them to the device's splitter output.
bool BuildOutputNodes(PlayerRender::Graph& graph, PlayerRenderOutput& out, const RenderDeviceParameters& device,
                      const PlayerInternalParameters& params, const PlayerRenderSettings& settings,
                      Dbg::LogHolder& log) {
    // Read after Init, so it is what the device agreed to and may differ from DeviceFormat.
    const std::shared_ptr<media::AudioFormat> format = out.Render->QueryAudioFormat();
    if (out.Role != DeviceRole::Mpx) {
        out.Gain = media::CreateGainAdjuster();
        // For a PFL device this is already the final source. For a programme device the meter
        // serves only while the formats are agreed, and Build then puts the splitter output in its
        // place.
        out.Gain->ConnectMediaSource(out.Pfl ? std::shared_ptr<media::IMediaSource>(out.Pfl)
                                             : std::shared_ptr<media::IMediaSource>(graph.Meter));
        out.Gain->SetGain(dsp::DbToValue(device.Common.OutputGain), 0.0);
        // The chain is built behind the gain, so changing the gain's source later leaves the
        // conversion as it is. Internet and WebSocket outputs convert to the format that is sent,
        // sound cards to the one the device reports.
        auto chain = media::CreateAudioProcessingChain(graph.MixerFormat, out.TargetFormat ? out.TargetFormat : format,
                                                       graph.Stream, out.Gain);
        if (!chain) {
            log.LogRecord("Build",
                          L"Can`t convert the programme to the format of " + DeviceText(device) + L"; left out");
            return false;
        }
        out.Head = *chain;
        return true;
    }
    // The settings are asked anew for each MPX device; without them the encoder gets the defaults
    // of its parameter struct.
    mpx::CreateMpxEncoderParamsBase pars = settings.Mpx ? settings.Mpx() : mpx::CreateMpxEncoderParamsBase();
    // The programme and the device set the rates; settings that name others are told of.
    const uint32_t inRate = graph.MixerFormat->GetSampleFrequency();
    const uint32_t outRate = format->GetSampleFrequency();
    // A mismatch is logged and does not drop the device, because the encoder has to match its
    // neighbours. If the settings name 44100 Hz in and the mixer runs at 48000, the record tells
    // of both and the encoder gets 48000.
    if (settings.Mpx && (pars.InSampleFreq != inRate || pars.OutSampleFreq != outRate))
        log.LogRecord("Build", L"The MPX encoder of " + DeviceText(device) + L" runs at " + std::to_wstring(inRate) +
                                   L" Hz in, " + std::to_wstring(outRate) + L" Hz out (the MPX settings name " +
                                   std::to_wstring(pars.InSampleFreq) + L" and " +
                                   std::to_wstring(pars.OutSampleFreq) + L")");
    pars.InSampleFreq = inRate;
    pars.OutSampleFreq = outRate;
    try {
        // The checks throw, so that they end in the same log record and the same false result as
        // an error thrown while the encoder is made.
        if (format->GetNumberOfChannels() != 1 || format->GetCodecType() != media::AudioCodecType::PCM32Float)
            throw std::invalid_argument("the MPX device takes one channel of 32-bit float");
        out.Mpx = media::CreateMpxEncoder(pars);
        out.Mpx->SelectStreamToProcess(graph.Stream, media::MediaType::Audio);
        // Gives the questions below the programme to be agreed against; Build moves the encoder to
        // its splitter output afterwards.
        out.Mpx->ConnectMediaSource(graph.Meter);
        if (out.Mpx->SuggestAudioFormat(media::AudioCodecType::PCM32Float, graph.Stream) ==
            media::AudioCodecType::Undefined)
            throw std::invalid_argument("the encoder refuses 32-bit float");
        // Only a suggestion: the answer is not looked at, so another block length does not drop
        // the device.
        out.Mpx->SuggestAudioBufferSampleSize(media::SampleCounter(kMpxBlockFrames), graph.Stream);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        log.LogRecord("Build", L"Can`t set up the MPX encoder of " + DeviceText(device) + L": " +
                                   std::wstring(what.begin(), what.end()) + L"; left out");
        return false;
    }
    out.MpxMeter = std::make_shared<Core::LevelMeter>();
    out.MpxMeter->ConnectMediaSource(out.Mpx);
    // With the ring, its own thread runs the encoder and the device only copies finished samples;
    // without it the encoding happens on the device's pull. The ring also gets the encoder itself,
    // to steer its ratio. At 192000 Hz a length of 20 ms would make 3840 frames, and the ring
    // raises its length to two device periods if that is more.
    if (params.Advanced.MpxThreadEnable) {
        out.Ring = std::make_shared<MpxThreadRing>(format, out.MpxMeter, out.Mpx, params.Advanced.MpxThreadBufferMs,
                                                   out.BlockSize, media::MediaStreamID(kMpxStream));
        // Only sound cards keep the role Mpx, so the render can be connected before the splitter
        // exists: it is started at the end of Build.
        out.Render->ConnectMediaSource(out.Ring);
    } else {
        out.Render->ConnectMediaSource(out.MpxMeter);
    }
    return true;
}

// The video device of a video player: the master when it is one, else the first in the map, of
// role Program; null on an audio player or without one. Others are told of: they play sound only.
const VideoDeviceParameters* FindVideoDevice(const PlayerInternalParameters& params, Dbg::LogHolder& log) {
    if (params.PlayerType != PlayerType::VideoPlayer)
        return nullptr;
    // Candidates with the master at the front and the others in map order, so that the loop below
    // can simply take the first usable one.
    std::vector<const VideoDeviceParameters*> found;
    for (const auto& [id, device] : params.RenderDevices) {
        // The cast gives null for an empty entry as well as for a device of another kind, so both
        // are passed over.
        const auto* video = dynamic_cast<const VideoDeviceParameters*>(device.get());
        if (video == nullptr || video->Role != DeviceRole::Program)
            continue;
        if (id == params.MasterRenderId)
            found.insert(found.begin(), video);
        else
            found.push_back(video);
    }
    const VideoDeviceParameters* chosen = nullptr;
    for (const VideoDeviceParameters* video : found) {
        const auto& format = video->VideoDeviceFormat;
        // This test comes first, so a later device is reported as a second one whatever its
        // format. A device without a usable format does not end the search: if the master has
        // none, the next candidate can still be chosen.
        if (chosen)
            log.LogRecord("Build", L"A second video device " + DeviceText(*video) + L" plays its sound only");
        else if (!format || !format->IsValidVideoFormat() || !format->IsRasterVideoFormat())
            log.LogRecord("Build", L"The video device " + DeviceText(*video) +
                                       L" has no raster video format; it plays its sound only");
        else
            chosen = video;
    }
    // Borrowed from params.RenderDevices, so it is valid only as long as that map holds the
    // device.
    return chosen;
}

// The video render of the chosen device, initialised; null (logged) when it refuses.
std::shared_ptr<media::IVideoDeviceRender> MakeVideoRender(const VideoDeviceParameters& device,
                                                            const PlayerRenderSettings& settings,
                                                            Dbg::LogHolder& log) {
    auto render = settings.VideoDevice ? media::CreateVideoDeviceRender(settings.VideoDevice)
                                       : media::CreateVideoDeviceRender();
    media::VideoDeviceRenderInfo info;
    info.Format = device.VideoDeviceFormat;
    info.DeviceName = kVideoWindow;
    info.FullScreen = device.FullScreenVideo;
    if (ErrInfo err = render->Init(info); !err.IsOk()) {
        log.LogRecord("Build", L"Can`t init the video output of " + DeviceText(device) + L": " + err.GetErrorText() +
                                   L"; it plays its sound only");
        err.Silent();
        // With null, Build goes on as for an audio player: the mixer gets no video stream and no
        // demultiplexer is put in.
        return nullptr;
    }
    return render;
}

// Starts the video output, timed by its own device's card or else by the first device that plays
// the programme. A video render that does not run would leave its frames in the demultiplexer.
void StartVideo(PlayerRender::Graph& graph, Dbg::LogHolder& log) {
    // Three choices in order: the output with the video device's Id, the first output that is not
    // PFL, then simply the first. If the video device's card was dropped and another device plays
    // the programme, that one becomes the clock. The last choice needs a list that is not empty,
    // which Build checks before the call.
    const PlayerRenderOutput* clock = nullptr;
    for (const PlayerRenderOutput& out : graph.Outputs)
        if (out.Id == graph.VideoDeviceId)
            clock = &out;
    for (const PlayerRenderOutput& out : graph.Outputs)
        if (!clock && !out.Pfl)
            clock = &out;
    if (!clock)
        clock = &graph.Outputs.front();
    if (clock->Id != graph.VideoDeviceId)
        log.LogRecord("Build", L"The video output is timed by device " + clock->Id + L" (its own card is left out)");
    // Kept in the graph so that GetVideoOutput hands out the same clock the video runs on.
    graph.VideoClock = clock->Render;
    graph.Video->ConnectMediaSource(graph.Demux->GetDemultiplexedSource(media::MediaType::Video));
    graph.Video->SelectStreamToProcess(graph.VideoStream, media::MediaType::Video);
    // Source, stream and clock are all set before Start, so the first frame can already be timed
    // by the device.
    graph.Video->SetSyncClockSource(graph.VideoClock);
    if (ErrInfo err = graph.Video->Start(); !err.IsOk()) {
        log.LogRecord("Build", L"Can`t start the video output: " + err.GetErrorText());
        err.Silent();
    }
}

}  // namespace player_render

// Takes a graph that Build has finished; the methods and the destructor use it without a null
// check.
PlayerRender::PlayerRender(std::unique_ptr<Graph> graph) : _graph(std::move(graph)) {}

PlayerRender::~PlayerRender() {
    // The video render goes first: it pulls the mixer through the demultiplexer and reads the
    // clock of a device stopped below.
    if (_graph->Video)
        _graph->Video->Deinit();
    // All devices are stopped before the first is released: the programme devices share one
    // splitter, and none should still pull through it while another is taken down.
    for (PlayerRenderOutput& out : _graph->Outputs)
        player_render::StopOutput(out);
    for (PlayerRenderOutput& out : _graph->Outputs)
        player_render::ReleaseOutput(out);
}

std::unique_ptr<PlayerRender> PlayerRender::Build(const PlayerRenderSettings& settings, Dbg::LogHolder& log) {
    using namespace player_render;
    // Params must be set, as it is read without a check.
    const PlayerInternalParameters& params = *settings.Params;
    auto graph = std::make_unique<Graph>();
    const MixerParameters& mixerPars = params.Advanced.MixerParameters;
    graph->MixerFormat = mixerPars.AudioFormat ? std::make_shared<media::AudioFormat>(*mixerPars.AudioFormat)
                                               : CreateDefaultAudioDeviceFormat();
    if (graph->MixerFormat->GetCodecType() != media::AudioCodecType::PCM32Float ||
        graph->MixerFormat->GetNumberOfChannels() != 2) {
        // The mixer sums in interleaved float, and the processor and the MPX encoder take stereo.
        const auto rate = graph->MixerFormat->GetSampleFrequency();
        // The rate is kept, so 16-bit mono at 44100 Hz becomes stereo float at 44100 Hz, and the
        // branches convert to what their devices take.
        graph->MixerFormat = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, rate, 2);
    }
    // A size of zero in the settings is raised to one frame. The same length goes to the mixers,
    // the processor and the splitter's silence, so that they work in equal blocks.
    const uint32_t block = std::max<uint32_t>(mixerPars.MixerBlockSizeSmpl, 1);
    media::TimelineMixerInfo mixerInfo;
    mixerInfo.AudioStreamId = graph->Stream;
    mixerInfo.AudioFormatPtr = graph->MixerFormat;
    mixerInfo.AudioBufferSampleSize = media::SampleCounter(int64_t(block));
    mixerInfo.OnSourceRemoved = settings.OnSourceRemoved;
    // The programme's mixer carries the video of a video player; the PFL mixers never do.
    media::TimelineMixerInfo programmeInfo = mixerInfo;
    // Settled before the mixer is made, because the mixer learns of its video stream from the info
    // it is created with.
    const VideoDeviceParameters* video = FindVideoDevice(params, log);
    if (video)
        graph->Video = MakeVideoRender(*video, settings, log);
    // Tested apart from the device above, since the render may have refused its settings.
    if (graph->Video) {
        graph->VideoDeviceId = video->Id;
        graph->VideoFormat = video->VideoDeviceFormat;
        programmeInfo.VideoStreamId = graph->VideoStream;
        programmeInfo.VideoFormatPtr = graph->VideoFormat;
    }
    graph->Mixer = media::CreateTimelineMixer(programmeInfo);
    if (!graph->Mixer) {
        log.LogRecord("Build", L"Can`t create the timeline mixer for the mixer format; no render");
        return nullptr;
    }
    // The end of the chain so far. Each optional stage below connects to it and then takes its
    // place, so the common gain joins whichever stage came last.
    std::shared_ptr<media::IMediaSource> programme = graph->Mixer;
    if (graph->Video) {
        graph->Demux = media::CreateMediaDemultiplexer();
        // The demultiplexer becomes the mixer's reader, and the sound chain and the video render
        // each take their own output from it; two direct readers would each pull blocks from the
        // mixer.
        graph->Demux->ConnectMediaSource(graph->Mixer);
        programme = graph->Demux->GetDemultiplexedSource(media::MediaType::Audio);
    }

    if (settings.WithProcessor) {
        graph->Presets = media::GetAudioProcessorKarbisPresets(settings.PresetFolder);
        graph->Processor = media::CreateAudioProcessorKarbis(graph->Presets);
        // Cycle, cross-fade, stream and format are set before the source is connected, so the
        // processor is ready when the programme reaches it.
        graph->Processor->SetupProcessingCycle(graph->MixerFormat->GetSampleFrequency(), block);
        graph->Processor->SetupCrossFade(kSettleMs, kFadeMs);
        graph->Processor->SelectStreamToProcess(graph->Stream, media::MediaType::Audio);
        graph->Processor->SuggestAudioFormat(media::AudioCodecType::PCM32Float, graph->Stream);
        graph->Processor->ConnectMediaSource(programme);
        if (!settings.PresetName.empty()) {
            auto [preset, fullName] = graph->Presets->GetPreset(settings.PresetName);
            // An empty full name counts as a preset that was not found, and the switch is then not
            // tried. Either failure leaves the processor in the chain, so a preset can still be
            // chosen later through GetProcessorNode.
            if (fullName.empty() || !graph->Processor->SwitchPreset(preset, false))
                log.LogRecord("Build", L"Can`t load the audio processor preset " + settings.PresetName +
                                           L"; the programme passes unprocessed");
        }
        programme = graph->Processor;
    }

    graph->OutputGain = media::CreateGainAdjuster();
    graph->OutputGain->ConnectMediaSource(programme);
    graph->OutputGain->SetGain(dsp::DbToValue(params.Advanced.OutputGain), 0.0);
    // Behind the common gain and before the devices' own gains, so the measured level follows the
    // first and not the second.
    graph->Meter = std::make_shared<Core::LevelMeter>();
    graph->Meter->ConnectMediaSource(graph->OutputGain);

    // Devices first: only those that take their format join the splitter.
    std::vector<std::shared_ptr<const RenderDeviceParameters>> devices;
    // The master goes in first and is skipped in the loop, so it is not opened twice. An Id that
    // names no device leaves plain map order.
    if (auto master = params.RenderDevices.find(params.MasterRenderId); master != params.RenderDevices.end())
        devices.push_back(master->second);
    for (const auto& [id, device] : params.RenderDevices)
        if (id != params.MasterRenderId)
            devices.push_back(device);
    for (const auto& device : devices) {
        if (!device)
            continue;
        PlayerRenderOutput out;
        out.Id = device->Id;
        out.Role = device->Role;
        if (out.Role == DeviceRole::Pfl || out.Role == DeviceRole::WebPfl) {
            // Each PFL role has one place in the graph, and a place already taken marks this
            // device as a second one.
            std::shared_ptr<media::IPflMixer>& pfl = out.Role == DeviceRole::Pfl ? graph->Pfl : graph->WebPfl;
            if (pfl) {
                log.LogRecord("Build", L"A second PFL device of the same role " + DeviceText(*device) + L"; left out");
                continue;
            }
            // Made before the device, so that a failure here leaves no initialised device to
            // release.
            auto pflMixer = media::CreateTimelineMixer(mixerInfo);
            if (pflMixer)
                out.Pfl = media::CreatePflMixer(pflMixer);
            if (!out.Pfl) {
                log.LogRecord("Build", L"Can`t create the PFL mixer of " + DeviceText(*device) + L"; left out");
                continue;
            }
        }
        if (!MakeOutputDevice(*graph, out, *device, settings, log))
            continue;
        // The place is taken only now that the device has been made. One that failed above leaves
        // it free, and a later device of the same role can still use it.
        if (out.Role == DeviceRole::Pfl)
            graph->Pfl = out.Pfl;
        else if (out.Role == DeviceRole::WebPfl)
            graph->WebPfl = out.Pfl;
        graph->Outputs.push_back(std::move(out));
    }
    if (graph->Outputs.empty()) {
        log.LogRecord("Build", L"No render device could be started; no render");
        return nullptr;
    }

    auto& outputs = graph->Outputs;
    for (auto it = outputs.begin(); it != outputs.end();) {
        PlayerRenderOutput& out = *it;
        // The device's Id must also be its key in RenderDevices, because at() throws on a missing
        // key.
        if (BuildOutputNodes(*graph, out, *params.RenderDevices.at(out.Id), params, settings, log)) {
            ++it;
            continue;
        }
        // The device is initialised by now, so it is released before erase, which also ends the
        // life of the reference to it.
        ReleaseOutput(out);
        it = outputs.erase(it);
    }
    if (outputs.empty()) {
        log.LogRecord("Build", L"No render device could be started; no render");
        return nullptr;
    }
    // The first device left that plays the programme (the master when it plays) pulls it; the
    // PFL devices pull their own mixers.
    std::set<std::wstring> names;
    std::wstring master;
    for (const PlayerRenderOutput& out : outputs)
        if (!out.Pfl) {
            names.insert(out.Id);
            if (master.empty())
                master = out.Id;
        }
    // With PFL devices alone no splitter is made. The loop below passes over those outputs before
    // it touches Splitter, so it does not meet the null pointer.
    if (!names.empty()) {
        // Describes an empty buffer with the programme's format, block length and stream, so that
        // it has the shape of a mixer block.
        media::EmptySplitterBufferFmt silence;
        silence.Format = *graph->MixerFormat;
        silence.SampleCount = block;
        silence.StreamId = kProgrammeStream;
        graph->Splitter = media::CreateAudioSplitter(kSplitterName, names, master, silence);
        graph->Splitter->ConnectMediaSource(graph->Meter);
    }
    for (PlayerRenderOutput& out : outputs) {
        if (out.Pfl)
            continue;
        // Only the first node of the branch moves from the meter to the splitter; what was agreed
        // behind it stays. After this loop the splitter alone reads the meter. A built output has
        // either Gain or Mpx, so one test picks the node.
        std::shared_ptr<media::IMediaSource> source = graph->Splitter->GetAudioSplitterSource(out.Id);
        if (out.Gain)
            out.Gain->ConnectMediaSource(source);
        else
            out.Mpx->ConnectMediaSource(source);
    }
    for (PlayerRenderOutput& out : outputs) {
        // Empty for MPX devices, which BuildOutputNodes has connected. This is a loop of its own
        // so that all branches have left the meter before the first Head gets a reader.
        if (!out.Head)
            continue;
        // The WebSocket render sits between the chain and the pacing device, so the device's pulls
        // draw the programme through it.
        if (out.Ws) {
            out.Ws->ConnectMediaSource(out.Head);
            out.Render->ConnectMediaSource(out.Ws);
        } else {
            out.Render->ConnectMediaSource(out.Head);
        }
    }

    for (auto it = outputs.begin(); it != outputs.end();) {
        // Starting the ring sets its positions and makes it half full of silence, so it must come
        // before the device, which begins to take periods once it runs.
        if (it->Ring)
            it->Ring->Start();
        if (it->Ws)
            it->Ws->Start();
        if (ErrInfo err = it->Render->Start(); !err.IsOk()) {
            log.LogRecord("Build", L"Can`t start render device " + it->Id + L": " + err.GetErrorText() + L"; left out");
            err.Silent();
            // Also stops the ring or the WebSocket render started just above.
            ReleaseOutput(*it);
            // For a failed PFL device this empties its place, so HasPflMixer stops reporting it.
            // For a programme device the pointers are equal only when both are null, and the reset
            // then changes nothing.
            if (it->Pfl == graph->Pfl)
                graph->Pfl.reset();
            if (it->Pfl == graph->WebPfl)
                graph->WebPfl.reset();
            it = outputs.erase(it);
            continue;
        }
        ++it;
    }
    if (outputs.empty()) {
        log.LogRecord("Build", L"No render device could be started; no render");
        return nullptr;
    }
    // Last, because the clock has to be a device that has started.
    if (graph->Video)
        StartVideo(*graph, log);
    // From here the PlayerRender owns the graph, and its destructor stops and releases the
    // devices.
    return std::unique_ptr<PlayerRender>(new PlayerRender(std::move(graph)));
}

// Acts ahead of the meter and the splitter, so it changes all programme and MPX devices and the
// measured level. PFL devices pull their own mixers and are not affected.
void PlayerRender::SetOutputGainCommon(double db) {
    _graph->OutputGain->SetGain(dsp::DbToValue(db), 0.0);
}

// Changes one device behind the splitter and leaves the others and the meter alone. It works for
// PFL devices too, which have a gain of their own. The result is false for an unknown Id and for
// an MPX device, which has no gain node.
bool PlayerRender::SetOutputGain(const std::wstring& deviceId, double db) {
    for (PlayerRenderOutput& out : _graph->Outputs)
        if (out.Id == deviceId && out.Gain) {
            out.Gain->SetGain(dsp::DbToValue(db), 0.0);
            return true;
        }
    return false;
}

// The level of the programme after the common gain, before it is split.
Core::StereoLevels PlayerRender::GetOutputLevel() const {
    return _graph->Meter->GetStereoLevels();
}

std::shared_ptr<media::ITimelineMixer> PlayerRender::GetTimelineMixer() const {
    return _graph->Mixer;
}

// The format in use, which may differ from the one in the settings.
std::shared_ptr<const media::AudioFormat> PlayerRender::GetMixerFormat() const {
    return _graph->MixerFormat;
}

// Null when the player was built without a processor; the same goes for GetPresets.
std::shared_ptr<media::IAudioProcessorKarbis> PlayerRender::GetProcessorNode() const {
    return _graph->Processor;
}

std::shared_ptr<media::IAudioProcessorKarbisPresets> PlayerRender::GetPresets() const {
    return _graph->Presets;
}

// With several MPX devices this is the one of the first output, and null when there is none.
std::shared_ptr<media::IMpxEncoder> PlayerRender::GetMpxEncoder() const {
    for (const PlayerRenderOutput& out : _graph->Outputs)
        if (out.Mpx)
            return out.Mpx;
    return {};
}

// Belongs to the same device as GetMpxEncoder, since an output that stays in the list got both
// nodes together.
std::shared_ptr<Core::LevelMeter> PlayerRender::GetMpxLevelMeter() const {
    for (const PlayerRenderOutput& out : _graph->Outputs)
        if (out.MpxMeter)
            return out.MpxMeter;
    return {};
}

std::shared_ptr<const media::VideoFormat> PlayerRender::GetVideoFormat() const {
    return _graph->VideoFormat;
}

// Empty without a video render. The pointers are shared, so the render and its clock live on while
// the caller keeps the result.
PlayerRender::VideoOutput PlayerRender::GetVideoOutput() const {
    if (!_graph->Video)
        return {};
    return VideoOutput{_graph->VideoDeviceId, _graph->Video, _graph->VideoClock};
}

// The devices that started, in playing order; those left out during Build are missing.
std::vector<std::wstring> PlayerRender::GetPlayingDeviceIds() const {
    std::vector<std::wstring> ids;
    for (const PlayerRenderOutput& out : _graph->Outputs)
        ids.push_back(out.Id);
    return ids;
}

// Figures of the first output with a ring. The fills are fractions of the ring's length, so 0.5 is
// half full, the level the ring steers for. Without a ring the defaults of RingStats come back.
PlayerRender::RingStats PlayerRender::GetMpxRingStats() const {
    RingStats stats;
    for (const PlayerRenderOutput& out : _graph->Outputs)
        if (out.Ring) {
            stats.Now = out.Ring->GetFill();
            stats.Min = out.Ring->GetMinFill();
            stats.Max = out.Ring->GetMaxFill();
            stats.Underruns = out.Ring->GetUnderruns();
            break;
        }
    return stats;
}

bool PlayerRender::HasPflMixer(bool web) const {
    return (web ? _graph->WebPfl : _graph->Pfl) != nullptr;
}

// Copies the states into the player's own type, so later changes in the mixer do not show in the
// result. The map is empty when that PFL mixer does not exist.
std::map<std::wstring, PflSourceState> PlayerRender::GetPflStates(bool web) const {
    std::map<std::wstring, PflSourceState> states;
    const std::shared_ptr<media::IPflMixer>& pfl = web ? _graph->WebPfl : _graph->Pfl;
    if (pfl)
        for (const auto& [id, source] : pfl->GetPflStates())
            states[id] = PflSourceState{source.Name, source.On};
    return states;
}

// A missing mixer is logged and gives false; otherwise the result is the mixer's own answer.
bool PlayerRender::SetPflOn(const std::wstring& sourceId, bool on, bool web, Dbg::LogHolder& log) {
    const std::shared_ptr<media::IPflMixer>& pfl = web ? _graph->WebPfl : _graph->Pfl;
    if (!pfl) {
        log.LogRecord("SetPflOn", web ? L"_webPflMixerPtr=null" : L"_pflMixerPtr=null");
        return false;
    }
    return pfl->TurnPfl(sourceId, on);
}

// Gives false, without a log record, when the mixer or the source is missing. The source joins in
// Live mode.
bool PlayerRender::AddPflSource(bool web, const std::wstring& id, const std::wstring& userName,
                                std::shared_ptr<media::IMediaSource> source) {
    const std::shared_ptr<media::IPflMixer>& pfl = web ? _graph->WebPfl : _graph->Pfl;
    if (!pfl || !source)
        return false;
    pfl->AddMediaSource(id, userName, std::move(source), media::MediaStreamMode::Live);
    return true;
}

// Does nothing when the mixer does not exist, so a caller need not ask HasPflMixer first.
void PlayerRender::DelPflSource(bool web, const std::wstring& id) {
    if (const std::shared_ptr<media::IPflMixer>& pfl = web ? _graph->WebPfl : _graph->Pfl)
        pfl->DelMediaSource(id);
}

// Goes to all WebSocket outputs whatever their role. The Id is converted to UTF-8 once, before the
// loop.
void PlayerRender::OnWebPfl(const std::wstring& sourceId, bool on) {
    const std::string id = text::UTF16_UTF8(sourceId);
    for (PlayerRenderOutput& out : _graph->Outputs)
        if (out.Ws)
            out.Ws->OnWebPfl(id, on);
}

// Only internet outputs pass a title on, so for the other devices this call has no effect.
void PlayerRender::OnElemToPlayer(const PlayerElement& elem, Dbg::LogHolder& log) {
    for (PlayerRenderOutput& out : _graph->Outputs)
        if (out.Inet)
            out.Inet->OnElemToPlayer(elem, log);
}

}  // namespace VexoPlayer
