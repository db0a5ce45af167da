#pragma once

// Listens to an audio stream for DTMF tones without changing it: every pulled buffer passes on
// unchanged, and its audio, when it is 32-bit float PCM at the rate given at creation, feeds the
// detector; recognised keys go to the callback as text, on the pulling thread. Other buffers
// pass undetected.
//
// Threads: one thread pulls; Connect, Query and Reset may come from another and wait for a pull
// in progress. The callback is set before pulls start.

#include <functional>
#include <memory>
#include <string>

#include "dtmf/dtmf.h"
#include "media-graph-interfaces.h"

namespace media {

class IDtmfDetector : public IMediaProcessor {
public:
    virtual void SetRecognitionDtmfCallback(std::function<void(const std::string&)> callback) = 0;
};

std::shared_ptr<IDtmfDetector> CreateDtmfDetector(const dsp::DtmfConfig& config, unsigned sampleRate);

}  // namespace media
