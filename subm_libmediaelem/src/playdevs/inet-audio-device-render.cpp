#include "playdevs/inet-audio-device-render.h"

#include <exception>

#include "errors/ErrInfo.h"

namespace media {

ErrInfo InternetStreamingUnavailable(const char* method) {
    ErrInfo ei(method, __FILE__, __LINE__);
    ei.StrError(L"internet streaming is not available");
    return ei;
}

std::shared_ptr<InetAudioDeviceRender> InetAudioDeviceRender::Create() {
    return std::shared_ptr<InetAudioDeviceRender>(new InetAudioDeviceRender());
}

ErrInfo InetAudioDeviceRender::Init(BaseParamStruct& params) {
    if (!static_cast<InetAudioDeviceRenderInfo*>(params))
        throw std::exception();
    return InternetStreamingUnavailable("Init");
}

ErrInfo InetAudioDeviceRender::Start() {
    return InternetStreamingUnavailable("Start");
}

ErrInfo InetAudioDeviceRender::SendMetaData(const std::string&, const std::string&) {
    return InternetStreamingUnavailable("SendMetaData");
}

}  // namespace media
