#pragma once

// The processor's concrete arranger: it builds its whole element graph from a structure JSON
// document while it is being constructed. A structure that fails to build does not make the
// constructor fail; `created` says whether it built, and the owner decides.

#include <cstdint>
#include <string_view>

#include "audioprocessor/arranger.h"

namespace audioprocessor {

class DorvFlexy : public AArranger {
public:
    DorvFlexy(std::string_view const& name, uint32_t sampleRate, uint32_t cycleFrames, const JSON::Value& structure,
              std::string_view const& workFolder, bool insertTestElements);
    ~DorvFlexy() override;

    bool insertTestElements;
    // The owner may clear it when the graph does not suit it.
    bool created;
};

}  // namespace audioprocessor
