#pragma once

// What tools/rds_decode.py reads from a multiplex recording: its "name value" lines and the
// groups ("W1 W2 W3 W4 C|C'", words in upper-case hexadecimal); and the radio receiver's view
// of those groups (programme service name, radio text, flags, alternative frequencies).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filter_test_tools.h"

namespace rds_reading {

struct RdsReading {
    std::map<std::string, double> values;
    std::vector<std::string> groups;
};

inline RdsReading DecodeRds(const std::string& file, uint32_t rate, const char* type) {
    const auto result = filter_test_tools::RunTool(std::string("/usr/bin/python3 '") + KARBIS_SOURCE_DIR +
                                                   "/tools/rds_decode.py' " + file + " " + std::to_string(rate) +
                                                   " " + type);
    EXPECT_EQ(result.status, 0) << result.output;
    RdsReading reading;
    std::istringstream in(result.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "G")
            reading.groups.push_back(line.substr(2));
        else
            fields >> reading.values[name];
    }
    return reading;
}

struct GroupWords {
    uint16_t w[4];
    bool cPrime;
};

inline GroupWords ParseGroup(const std::string& text) {
    GroupWords g{};
    std::istringstream in(text);
    std::string prime;
    in >> std::hex >> g.w[0] >> g.w[1] >> g.w[2] >> g.w[3] >> prime;
    g.cPrime = prime == "C'";
    return g;
}

// What a receiver assembles from the groups, in their order; a text is complete once every
// segment up to its end mark (or all 16) has been seen under one A/B flag.
struct Receiver {
    unsigned pi = 0x10000;  // none yet
    unsigned pty = 99;
    bool tp = false, ta = false, ms = false, stereo = false;
    std::string ps = std::string(8, '?');
    std::vector<uint8_t> afCodes;  // method A, the last whole list the 0A groups carried
    std::vector<std::string> radioTexts;  // each complete text when first complete
    std::vector<int> abFlags;            // the A/B flag of each text above
    unsigned errors = 0;                 // groups whose fields contradict the first ones

    void Take(const GroupWords& g) {
        if (pi == 0x10000)
            pi = g.w[0];
        const unsigned type = g.w[1] >> 11;
        tp = (g.w[1] >> 10) & 1;
        pty = (g.w[1] >> 5) & 31;
        if (type == 0) {  // 0A
            ta = (g.w[1] >> 4) & 1;
            ms = (g.w[1] >> 3) & 1;
            const unsigned seg = g.w[1] & 3;
            if (seg == 3)
                stereo = (g.w[1] >> 2) & 1;
            ps[2 * seg] = char(g.w[3] >> 8);
            ps[2 * seg + 1] = char(g.w[3] & 0xFF);
            const uint8_t a = uint8_t(g.w[2] >> 8), b = uint8_t(g.w[2] & 0xFF);
            if (a >= 224 && a <= 249) {
                afCount = a - 224;
                afStarted = true;
                afPending.clear();
                if (afCount > 0 && b != 205)
                    afPending.push_back(b);
            } else if (afStarted && afPending.size() < afCount) {
                afPending.push_back(a);
                if (b != 205)
                    afPending.push_back(b);
            }
            if (afStarted && afPending.size() == afCount)
                afCodes = afPending;
        } else if (type == 4) {  // 2A
            const int ab = (g.w[1] >> 4) & 1;
            if (ab != rtFlag) {
                rtFlag = ab;
                rt.assign(64, '\0');
                seen = 0;
            }
            const unsigned seg = g.w[1] & 15;
            const char c[4] = {char(g.w[2] >> 8), char(g.w[2] & 0xFF), char(g.w[3] >> 8), char(g.w[3] & 0xFF)};
            for (unsigned i = 0; i < 4; ++i)
                rt[4 * seg + i] = c[i];
            seen |= 1u << seg;
            const size_t end = rt.find('\r');
            const unsigned needed = end == std::string::npos ? 16 : unsigned(end / 4 + 1);
            const uint32_t mask = needed == 32 ? ~0u : (1u << needed) - 1;
            if ((seen & mask) == mask) {
                std::string text = rt.substr(0, end == std::string::npos ? 64 : end);
                if (radioTexts.empty() || radioTexts.back() != text || abFlags.back() != ab) {
                    radioTexts.push_back(text);
                    abFlags.push_back(ab);
                }
            }
        } else {
            ++errors;
        }
    }

private:
    unsigned afCount = 0;
    bool afStarted = false;
    std::vector<uint8_t> afPending;
    int rtFlag = -1;
    std::string rt = std::string(64, '\0');
    uint32_t seen = 0;
};

}  // namespace rds_reading
