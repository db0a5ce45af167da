#pragma once

// A processor without effect: every pull and every suggestion goes to its source unchanged.

#include <memory>

#include "media-graph-interfaces.h"

namespace media {

std::shared_ptr<IMediaProcessor> CreateTransparentMediaProcessor();

}  // namespace media
