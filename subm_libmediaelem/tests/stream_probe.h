/*
 * Runs ffprobe on a URL and returns the codec, sample rate and channel count of the first stream,
 * with the raw output kept for failure messages.
 */
#pragma once

// Test support: what ffprobe finds in the first stream at a URL.

#include <string>
#include <string_view>

#include "child_program.h"
#include "json/json_value.h"

namespace stream_probe {

struct ProbedStream {
    // Check this first; while it is false the other fields may be unset or only partly filled.
    bool parsed = false;
    std::wstring codec;
    // Text, because ffprobe prints the rate as a JSON string but the channel count as a number.
    std::wstring sampleRate;
    int channels = 0;
    std::string output;  // what ffprobe said
};

inline ProbedStream ProbeFirstStream(const std::string& url) {
    ProbedStream result;
    // The time limit keeps a stream that never answers from hanging the test.
    result.output = karbis_test::RunCapturing("timeout 60 ffprobe -v error -show_streams -of json " + url).output;
    JSON::Value streams;
    try {
        result.parsed = JSON::Value::Parse(std::string_view(result.output), streams);
        if (result.parsed) {
            const JSON::Value& stream = streams[L"streams"][0];
            result.codec = stream.TryGet(L"codec_name", std::wstring());
            result.sampleRate = stream.TryGet(L"sample_rate", std::wstring());
            result.channels = stream.TryGet(L"channels", 0);
        }
    } catch (const JSON::Exception&) {
        // Valid JSON without the expected shape counts as not parsed.
        result.parsed = false;
    }
    return result;
}

}  // namespace stream_probe
