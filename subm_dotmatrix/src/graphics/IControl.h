#pragma once

// What every front-panel widget offers its view model: paint itself on the screen it was made
// for, and tell where it lies.

#include "graphics/QmScreen.h"

namespace DotMatrix::Graphics {

class IControl {
public:
    virtual ~IControl() = default;
    virtual void Draw() = 0;
    virtual Rectangle GetRect() const = 0;
};

}  // namespace DotMatrix::Graphics
