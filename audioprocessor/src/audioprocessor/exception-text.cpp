/*
 * Formats exception messages with printf-style patterns, from the method name through to the
 * arranger or element concerned. For example, method "M", message "bad", index 3, arranger "A" and
 * element "E" give "M : Exception : bad : 3 : A:E". The strings go in as c_str() because the
 * patterns take C strings.
 */
#include "audioprocessor/exception-text.h"

#include "text/string_format.h"

namespace audioprocessor::exception_text {

std::string ElementForm(const char* method, const char* message, const std::string& arranger,
                        const std::string& element) {
    return string_format("%s : Exception : %s : %s:%s", method, message, arranger.c_str(), element.c_str());
}

std::string ElementIndexForm(const char* method, const char* message, uint32_t index, const std::string& arranger,
                             const std::string& element) {
    return string_format("%s : Exception : %s : %u : %s:%s", method, message, index, arranger.c_str(),
                         element.c_str());
}

std::string ArrangerForm(const char* method, const char* message, const std::string& arranger) {
    return string_format("%s : Exception : %s : %s", method, message, arranger.c_str());
}

std::string ArrangerIndexForm(const char* method, const char* message, uint32_t index, const std::string& arranger) {
    return string_format("%s : Exception : %s : %u : %s", method, message, index, arranger.c_str());
}

std::string ArrangerTextForm(const char* method, const char* message, std::string_view text,
                             const std::string& arranger) {
    // A string_view need not end in a null character, which %s relies on, so the text is copied
    // into a string first.
    const std::string t(text);
    return string_format("%s : Exception : %s : %s : %s", method, message, t.c_str(), arranger.c_str());
}

}  // namespace audioprocessor::exception_text
