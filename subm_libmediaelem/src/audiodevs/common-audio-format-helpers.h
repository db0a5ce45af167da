#pragma once

// The one conversion from an internet stream's format description to the audio format that the
// media graph and the codecs work with.

#include <memory>

namespace media {

class AudioFormat;
struct StreamAudioFormat;

// A new format with the description's codec, rate and channels (never null, a new object on
// every call). A compressed codec gets its default parameter record with the description's bit
// rate. Nothing is validated: the caller asks the format whether it is usable.
std::shared_ptr<AudioFormat> GetAudioFormatPtrFromCommonStreamAudioFormat(const StreamAudioFormat& info);

}  // namespace media
