#pragma once

// One element as the player plays it: the element and the block it belongs to (either may be
// empty for elements from outside the schedule). Event 6 carries it when the element starts.

#include <memory>
#include <utility>

namespace media {
class MediaElem;
class MediaElemsBlock;
}  // namespace media

namespace VexoPlayer {

class PlayerElement {
public:
    PlayerElement(std::shared_ptr<media::MediaElemsBlock> block, std::shared_ptr<media::MediaElem> elem)
        : _block(std::move(block)), _elem(std::move(elem)) {}

    const std::shared_ptr<media::MediaElemsBlock>& GetBlock() const { return _block; }
    const std::shared_ptr<media::MediaElem>& GetElem() const { return _elem; }

private:
    std::shared_ptr<media::MediaElemsBlock> _block;
    std::shared_ptr<media::MediaElem> _elem;
};

}  // namespace VexoPlayer
