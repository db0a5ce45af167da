/*
 * Wraps the cast transmitter so that PlayerRender can treat an internet channel like its other
 * devices. Create makes the render, passes it the connection settings and settles the stream
 * format, and hands out a wrapper only after Init succeeds. The other calls go straight to that
 * render, and Deinit runs at most once for each successful Init.
 */
#include "render_wrappers/InternetRenderWrapper.h"

#include "PlayerElement.h"
#include "audio-format.h"
#include "audiodevs/common-audio-format-helpers.h"
#include "errors/LogStream.h"
#include "media-elem.h"
#include "media-metadata.h"
#include "playdevs/audio-device-render.h"
#include "playdevs/inet-audio-device-render.h"
#include "records/RenderDeviceParameters.h"
#include "text/text_conv.h"

namespace VexoPlayer {

namespace internet_render_wrapper {

const wchar_t* const kTransmitter = L"internet-cast-transmitter";

}  // namespace internet_render_wrapper

std::shared_ptr<InternetRenderWrapper> InternetRenderWrapper::Create(const InternetDeviceParameters& device,
                                                                     media::IAudioSystem& system, ErrInfo& error) {
    std::shared_ptr<InternetRenderWrapper> wrapper(new InternetRenderWrapper());
    // The cast also gives null when the factory returns a render without the internet interface,
    // so one check covers both failures.
    wrapper->_render = std::dynamic_pointer_cast<media::IInternetAudioDeviceRender>(
        media::CreateAudioDeviceRender(internet_render_wrapper::kTransmitter, false, system));
    if (!wrapper->_render) {
        error = ErrInfo(ERR_LOCATION);
        error.StrError(L"there is no internet cast transmitter");
        return nullptr;
    }
    media::InetAudioDeviceRenderInfo info;
    // Only the connection part of info is overwritten; without ConnectInfo, Init gets the defaults
    // and decides.
    if (device.ConnectInfo)
        static_cast<media::InetAudioConnectInfo&>(info) = *device.ConnectInfo;
    if (!info.Streams.empty() && info.Streams.front())
        wrapper->_format = media::GetAudioFormatPtrFromCommonStreamAudioFormat(info.Streams.front()->AudioFormat);
    if (ErrInfo err = wrapper->_render->Init(info); !err.IsOk()) {
        error = std::move(err);
        return nullptr;
    }
    // Set only after Init succeeds, so a wrapper dropped on the error path above does not stop or
    // release a render that was not set up.
    wrapper->_initialised = true;
    if (!wrapper->_format)
        wrapper->_format = wrapper->_render->QueryAudioFormat();
    return wrapper;
}

InternetRenderWrapper::~InternetRenderWrapper() {
    Deinit();
}

std::shared_ptr<media::IAudioDeviceRender> InternetRenderWrapper::GetRender() const {
    return _render;
}

ErrInfo InternetRenderWrapper::Start() {
    return _render->Start();
}

void InternetRenderWrapper::Stop() {
    _render->Stop();
}

bool InternetRenderWrapper::IsStarted() const {
    return _render->IsStarted();
}

// A second call does nothing, which lets the destructor follow an explicit Deinit.
void InternetRenderWrapper::Deinit() {
    if (!_initialised)
        return;
    _render->Stop();
    _render->Deinit();
    _initialised = false;
}

void InternetRenderWrapper::OnElemToPlayer(const PlayerElement& elem, Dbg::LogHolder& log) {
    const std::shared_ptr<media::MediaElem> media = elem.GetElem();
    const std::shared_ptr<media::IMediaMetadata> metadata = media ? media->GetMetadata() : nullptr;
    if (!metadata)
        return;
    ErrInfo err = _render->SendMetaData(text::UTF16_UTF8(metadata->GetArtist()), text::UTF16_UTF8(metadata->GetName()));
    if (!err.IsOk()) {
        log.LogRecord("OnElemToPlayer", L"Can`t send metadata. Error: " + err.GetErrorText());
        err.Silent();
    }
}

}  // namespace VexoPlayer
