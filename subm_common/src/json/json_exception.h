#pragma once

// The exception of the JSON layer: kind mismatches of the document model, syntax errors of the
// parsers and undefined values met by the writer. The message lives in a fixed buffer so that
// throwing never allocates.

#include <exception>

namespace JSON {

class Exception : public std::exception {
public:
    // A message longer than 255 characters is cut to its first 255; null gives an empty message.
    explicit Exception(const char* message) noexcept;

    const char* what() const noexcept override { return m_message; }

private:
    char m_message[256];
};

}  // namespace JSON
