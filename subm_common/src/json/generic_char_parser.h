#pragma once

// A parser that is fed one character (a 32-bit code unit) at a time and keeps its whole state
// in the object.

namespace Parse {

class IGenericCharParser {
public:
    virtual ~IGenericCharParser() = default;

    // Back to the initial state.
    virtual void Reset() = 0;
    // Handles one unit; true while no error has been raised.
    virtual bool Parse(unsigned int unit) = 0;
    // Handles the end of the input; true while no error has been raised.
    virtual bool ParseEndStream() = 0;
    virtual bool IsError() const = 0;
    // True once a complete top-level item has been read.
    virtual bool IsFinalState() const = 0;
};

}  // namespace Parse
