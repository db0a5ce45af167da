/*
 * Builds the element graph inside the constructor, once the arranger base exists, and keeps the
 * builder's result in created instead of throwing when it is false.
 */
#include "audioprocessor/dorv-flexy.h"

namespace audioprocessor {

DorvFlexy::DorvFlexy(std::string_view const& name, uint32_t sampleRate, uint32_t cycleFrames,
                     const JSON::Value& structure, std::string_view const& workFolder, bool insertTestElements)
    : AArranger(name, sampleRate, cycleFrames, workFolder), insertTestElements(insertTestElements), created(false) {
    created = _CreateElementsFromJson(structure, insertTestElements);
}

DorvFlexy::~DorvFlexy() = default;

}  // namespace audioprocessor
