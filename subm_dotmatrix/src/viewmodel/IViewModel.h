#pragma once

// What every front-panel view model offers the screen manager: draw what changed since the last
// drawing, draw everything, or clear (most view models have nothing to clear).

namespace DotMatrix::ViewModel {

class IViewModel {
public:
    virtual ~IViewModel() = default;
    virtual void Render() = 0;
    virtual void RenderForcibly() = 0;
    virtual void RenderAsClear() {}
};

}  // namespace DotMatrix::ViewModel
