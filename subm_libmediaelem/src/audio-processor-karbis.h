#pragma once

// How the audio processor enters the media graph: a preset store on a base folder, and the
// processing node that uses it. The store is shared: the caller keeps one reference and every
// node made from it another, for the node's whole life.
//
// Until the processor itself is built, the node passes its source's audio through unchanged
// (measuring each pull while its statistics are on), and the store only prepares its folders.

#include <memory>
#include <string>
#include <string_view>

#include "media-graph-interfaces.h"

namespace media {

class IAudioProcessorKarbisPresets {
public:
    virtual ~IAudioProcessorKarbisPresets() = default;
    // The processor's working folder, ending in a separator.
    virtual std::wstring GetProcWorkDirPath() const = 0;
};

class IAudioProcessorKarbis : public IMediaProcessor, public IMediaStreamStatistics {};

// A new store on the folder (normalised, with a trailing separator); its "customer" and
// "elements" subfolders are created with any missing parents. Every call makes a new store.
std::shared_ptr<IAudioProcessorKarbisPresets> GetAudioProcessorKarbisPresets(const std::wstring_view& baseFolder);

// A new node holding the store as given (an empty one included).
std::shared_ptr<IAudioProcessorKarbis> CreateAudioProcessorKarbis(std::shared_ptr<IAudioProcessorKarbisPresets> presets);

}  // namespace media
