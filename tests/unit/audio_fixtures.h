// Small fixtures for the audio tests: a private folder, WAV files built byte by
// byte, synthetic signals and numbers read back from a report line.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_data.h"
#include "tests/support/test_folder.h"

namespace fixtures {

// A private folder, also the TMPDIR of the test so the log lands there.
inline std::string private_folder() {
    static std::string dir;
    if (dir.empty()) {
        dir = process_test_folder("plivetfl-audio");
        setenv("TMPDIR", dir.c_str(), 1);
    }
    return dir;
}

inline std::string path_in_folder(const std::string& name) { return private_folder() + "/" + name; }

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline std::string read_bytes(const std::string& path) {
    std::string out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

inline std::string le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string chunk(const std::string& id, const std::string& body, uint32_t claimed_size = 0xFFFFFFFE) {
    std::string s = id + le(claimed_size == 0xFFFFFFFE ? body.size() : claimed_size, 4) + body;
    if (body.size() % 2) s += '\0';
    return s;
}

inline std::string fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t align = 0) {
    if (!align) align = channels * (bits / 8);
    return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) + le(align, 2) + le(bits, 2);
}

// WAVE_FORMAT_EXTENSIBLE: 40 bytes, the sub-format GUID starting with `sub_tag`.
inline std::string extensible_fmt_body(uint32_t sub_tag, uint32_t channels, uint32_t rate, uint32_t bits) {
    return fmt_body(0xFFFE, channels, rate, bits) + le(22, 2) + le(bits, 2) + le(3, 4) + le(sub_tag, 2) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
}

inline std::string riff(const std::string& chunks) { return "RIFF" + le(chunks.size() + 4, 4) + "WAVE" + chunks; }

inline std::string pcm16(const std::vector<int16_t>& samples) {
    std::string s;
    for (int16_t v : samples) s += le(uint16_t(v), 2);
    return s;
}

inline std::string float32(const std::vector<float>& samples) {
    std::string s(samples.size() * 4, '\0');
    std::memcpy(s.data(), samples.data(), s.size());
    return s;
}

inline std::vector<float> sine(double freq, double rate, size_t frames, double amplitude = 1.0, double phase = 0) {
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = float(amplitude * std::sin(2 * M_PI * freq * double(i) / rate + phase));
    return out;
}

inline AudioData audio_of(double rate, std::vector<float> left, std::vector<float> right = {}) {
    AudioData a;
    a.rate = rate;
    a.channels = right.empty() ? 1 : 2;
    a.left = std::move(left);
    a.right = std::move(right);
    a.format = "wav-float32";
    return a;
}

// The number after the first `"key": ` at or after `from`; NaN when absent.
inline double number(const std::string& report, const std::string& key, size_t from = 0) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = report.find(tag, from);
    if (at == std::string::npos) return std::nan("");
    return std::strtod(report.c_str() + at + tag.size(), nullptr);
}

// The raw text of the member's value up to the next comma or closing brace.
inline std::string member(const std::string& report, const std::string& key, size_t from = 0) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = report.find(tag, from);
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + tag.size();
    return report.substr(start, report.find_first_of(",}", start) - start);
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

// True when Debian's Python reads the text as one JSON document.
inline bool is_valid_json(const std::string& text) {
    const std::string path = path_in_folder("report.json");
    write_bytes(path, text);
    return run("/usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + path + "'") == 0;
}

}  // namespace fixtures
