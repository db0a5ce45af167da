#pragma once

// The output ("source") and input ("destination") interfaces of elements over one sample type.
// Nobody deletes an element through them, so their destructors are not virtual.

#include <cstdint>

#include "audioprocessor/audio-block.h"

namespace audioprocessor {

class AElementBase;

template <class T>
class IElementSource {
public:
    virtual const AElementBase* GetSelfElement() const = 0;
    virtual AElementBase* GetSelfElement() = 0;
    // The output's number on its element.
    virtual uint32_t GetSourceIndex() const { return 0; }
    virtual uint32_t GetSourceNumChans() const = 0;
    // This cycle's block, produced on the first request of the cycle.
    virtual AudioBlock<T> GetAudioData() = 0;

protected:
    ~IElementSource() = default;
};

template <class T>
class IElementSources {
public:
    virtual uint32_t GetNumSources() const = 0;
    // Null when index is not below the count.
    virtual IElementSource<T>* GetSource(uint32_t index) = 0;

protected:
    ~IElementSources() = default;
};

template <class T>
class IElementDestination {
public:
    virtual uint32_t GetDestNumChans() const = 0;
    virtual void ConnectSource(IElementSource<T>* source) = 0;
    virtual IElementSource<T>* GetConnectedSource() = 0;

protected:
    ~IElementDestination() = default;
};

template <class T>
class IElementDestinations {
public:
    virtual uint32_t GetNumDestinations() const = 0;
    // One channel count for all inputs.
    virtual uint32_t GetDestNumChans() const = 0;
    virtual void ConnectSource(uint32_t index, IElementSource<T>* source) = 0;
    virtual IElementSource<T>* GetConnectedSource(uint32_t index) = 0;

protected:
    ~IElementDestinations() = default;
};

}  // namespace audioprocessor
