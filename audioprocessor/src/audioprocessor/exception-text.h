#pragma once

// The texts of the processor's exceptions, one function per form, each cut at 2046 characters.

#include <cstdint>
#include <string>
#include <string_view>

namespace audioprocessor::exception_text {

// method " : Exception : " message " : " arranger ":" element
std::string ElementForm(const char* method, const char* message, const std::string& arranger,
                        const std::string& element);
// method " : Exception : " message " : " index " : " arranger ":" element
std::string ElementIndexForm(const char* method, const char* message, uint32_t index, const std::string& arranger,
                             const std::string& element);
// method " : Exception : " message " : " arranger
std::string ArrangerForm(const char* method, const char* message, const std::string& arranger);
// method " : Exception : " message " : " index " : " arranger
std::string ArrangerIndexForm(const char* method, const char* message, uint32_t index, const std::string& arranger);
// method " : Exception : " message " : " text " : " arranger
std::string ArrangerTextForm(const char* method, const char* message, std::string_view text,
                             const std::string& arranger);

}  // namespace audioprocessor::exception_text
