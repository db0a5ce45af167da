#pragma once

// The PFL (pre-fade listen) mixer: a monitoring mix over a timeline mixer of its own. Every
// source added to it is placed on that mixer behind a gain adjuster that serves as its switch,
// muted when added; turning a source on sets its gain to 1.0, off to 0.0, heard from the next
// mixed buffer. Pulling the PFL mixer pulls the timeline mixer.
//
// Threads: the control operations are serialised by the PFL mixer's mutex; the pull and the
// suggestions never take it.

#include <map>
#include <memory>
#include <string>

#include "media-graph-interfaces.h"
#include "timeline-mixer.h"

namespace media {

// The state of one PFL source as reported.
struct PflSource {
    std::wstring Id;
    std::wstring Name;
    bool On = false;
};

class IPflMixer : public IMediaSource {
public:
    // Places the source behind a muted gain adjuster at the mixer's playback position. A source
    // already present under the identifier is first taken off the mixer.
    virtual void AddMediaSource(const std::wstring& id, const std::wstring& name, std::shared_ptr<IMediaSource> source,
                                MediaStreamMode mode) = 0;
    // Takes the source off the mixer at once; an unknown identifier is ignored.
    virtual void DelMediaSource(const std::wstring& id) = 0;
    // False for an unknown identifier.
    virtual bool TurnPfl(const std::wstring& id, bool on) = 0;
    virtual AudioPosition GetPlaybackAudioPosition() const = 0;
    virtual VideoPosition GetPlaybackVideoPosition() const = 0;
    virtual AudioPosition GetItemAudioPosition(const std::shared_ptr<IMediaSource>& source) const = 0;
    // Ordered by identifier; a source is on while its gain is not 0.
    virtual std::map<std::wstring, PflSource> GetPflStates() const = 0;
};

std::shared_ptr<IPflMixer> CreatePflMixer(std::shared_ptr<ITimelineMixer> mixer);

}  // namespace media
