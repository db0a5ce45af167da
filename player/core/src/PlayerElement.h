#pragma once

// What the player plays: one element of a block (or a media element from outside the schedule),
// held by shared pointer and carried by the element events (6, 7). The playback engine adds its
// schedule position, times and play-log record to this class.

#include <memory>

namespace media {
class MediaElem;
class MediaElemsBlock;
}  // namespace media

namespace VexoPlayer {

class PlayerElement {
public:
    PlayerElement(std::shared_ptr<media::MediaElemsBlock> block, std::shared_ptr<media::MediaElem> elem)
        : _block(std::move(block)), _elem(std::move(elem)) {}
    // Either may be empty.
    std::shared_ptr<media::MediaElemsBlock> GetBlock() const { return _block; }
    std::shared_ptr<media::MediaElem> GetElem() const { return _elem; }

private:
    std::shared_ptr<media::MediaElemsBlock> _block;
    std::shared_ptr<media::MediaElem> _elem;
};

}  // namespace VexoPlayer
