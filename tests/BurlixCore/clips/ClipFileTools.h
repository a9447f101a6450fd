#pragma once
// The outside tools that judge the clip files this program writes (`flac`, `metaflac`, package
// flac), run through the shell, and a few small sample blocks.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace burlix::test {

struct ToolResult {
    int exitCode = -1;
    std::string output;  // standard output only
};

// Runs `command` through /bin/sh and gathers its standard output.
inline ToolResult runTool(const std::string& command) {
    ToolResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// Whether `flac -t` accepts the file (decodes it completely and checks its MD5 signature).
inline bool flacAccepts(const std::filesystem::path& file) {
    return runTool("flac -s -t " + quoted(file) + " 2>/dev/null").exitCode == 0;
}

// The tags as `metaflac --export-tags-to=-` prints them, one per line.
inline std::vector<std::string> metaflacTags(const std::filesystem::path& file) {
    const ToolResult result = runTool("metaflac --export-tags-to=- " + quoted(file));
    EXPECT_EQ(result.exitCode, 0) << "metaflac (package flac) is needed";
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < result.output.size()) {
        const std::size_t end = result.output.find('\n', start);
        lines.push_back(result.output.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A pop-like block: a decaying click over faint noise, deterministic, with exact extremes.
inline std::vector<float> clickSamples(std::size_t count) {
    std::vector<float> samples(count);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.01f;
        const float click = 0.8f * std::exp(-static_cast<float>(i % 4410) / 200.0f) *
                            std::sin(static_cast<float>(i) * 0.7f);
        samples[i] = click + noise;
    }
    if (count > 2) {
        samples[0] = 1.0f;
        samples[1] = -1.0f;
        samples[2] = 1.5f;  // clamps to the largest value
    }
    return samples;
}

}  // namespace burlix::test
