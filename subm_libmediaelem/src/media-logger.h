#pragma once

// A pass-through processor that measures how long each pull of its source takes. Buffers and
// answers of the source pass unchanged. While its statistics are on, every upstream pull is a
// step of a duration statistic in microseconds; CollectStatistic writes the figures gathered
// since the previous collection, and a logger destroyed with statistics on writes its last
// figures to the debug log.
//
// Threads: one thread pulls; CollectStatistic may come from another meanwhile. Connect and Reset
// only while the chain is not pulled.

#include <memory>
#include <string>

#include "media-graph-interfaces.h"

namespace media {

class IMediaLogger : public IMediaProcessor, public IMediaStreamStatistics {};

std::shared_ptr<IMediaLogger> CreateMediaLogger(const std::wstring& name);

}  // namespace media
