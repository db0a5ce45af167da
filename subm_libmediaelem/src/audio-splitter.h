#pragma once

// The audio splitter: one input, several named outputs, so that several consumers (the device
// threads of several renders) take the one programme in a graph where only one consumer may
// pull a source. The master output pulls the input and hands every buffer on unchanged; each
// other output (a slave) gets a copy of its audio in a bounded queue of its own and takes from
// it at its own pace. A slave with an empty queue gets silence of a fixed format and length, and
// one that falls behind loses its oldest copies. A slave also lends (LendMediaData): a consumer
// that takes no handle of the lent buffer lets the slave copy into it again after its next pull,
// with no reference count touched on the way.
//
// Threads: each output may be pulled on a thread of its own. The source is connected before the
// outputs are pulled; statistics may be switched and collected from any thread.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "audio-format.h"
#include "media-graph-interfaces.h"

namespace media {

// The silence that slaves hand out when their queue is empty.
struct EmptySplitterBufferFmt {
    AudioFormat Format;
    uint32_t SampleCount = 0;
    // Stream id text of the silence; empty: a cleared stream id.
    std::wstring StreamId;
};

class IAudioSplitter : public IMediaConnPoint, public IMediaStreamStatistics {
public:
    operator IAudioSplitter*() override { return this; }

    // The output of exactly that name (case matters); empty when there is none. The output shares
    // the splitter's ownership.
    virtual std::shared_ptr<IMediaSource> GetAudioSplitterSource(const std::wstring& name) = 0;
};

// The master name must be one of the output names for the source ever to be pulled; without a
// master every output gives silence.
std::shared_ptr<IAudioSplitter> CreateAudioSplitter(std::wstring_view name, const std::set<std::wstring>& outputs,
                                                    std::wstring_view master, const EmptySplitterBufferFmt& silence);

}  // namespace media
