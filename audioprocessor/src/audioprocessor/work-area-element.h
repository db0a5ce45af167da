#pragma once

// The base of the one-input, one-output elements that compute new samples: they ask the arranger
// for one cycle of work memory of their own sample type and publish it as their output block.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "audioprocessor/arranger.h"
#include "audioprocessor/typical-element-bases.h"

namespace audioprocessor {

template <class T>
class WorkAreaElement : public SingleDstSingleSrcBasicElement<T> {
    using Base = SingleDstSingleSrcBasicElement<T>;

public:
    WorkAreaElement(AArranger& arranger, std::string_view const& name, uint32_t numch) : Base(arranger, name, numch) {}

    size_t GetRequiredBuffer32Size() const override { return std::is_same_v<T, float> ? _AreaSamples() : 0; }
    size_t GetRequiredBuffer64Size() const override { return std::is_same_v<T, double> ? _AreaSamples() : 0; }
    bool CompleteSetup() override {
        if constexpr (std::is_same_v<T, float>)
            _outBegin = this->_buffer32;
        else
            _outBegin = this->_buffer64;
        _outEnd = _outBegin != nullptr ? _outBegin + _AreaSamples() : nullptr;
        return true;
    }
    bool CheckElementSetup() override { return Base::CheckElementSetup() && _outBegin != nullptr && _outEnd != nullptr; }

protected:
    size_t _AreaSamples() const { return size_t(this->GetArranger().GetCycleFrames()) * this->_numChans; }

    T* _outBegin = nullptr;
    T* _outEnd = nullptr;
};

}  // namespace audioprocessor
