#pragma once
// Generated clip stores for the duplicate-doubles tests: 24-bit FLAC clips carrying their
// "BURLIX_METADATA_JSON" comment, their sidecars, and a day that holds one horse-call double
// twice (the clip saved with both calls, and a separate capture of the second call).
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/DuplicateDoublesInternal.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "tests/support/TestSupport.h"

namespace burlix::test::duplicate_doubles_fixture {

namespace fs = std::filesystem;

inline constexpr const char* firstCall = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* secondCall = "22222222-2222-4222-8222-222222222222";
inline constexpr std::int64_t sampleRate = 8000;
inline const std::string keptName = "horse_call-20240105-101500-000-0A1B2C3D.flac";
inline const std::string retiredName = "horse_call-20240105-101501-000-0A1B2C3E.flac";

// Deterministic audio of `seconds`, differing by `seed`.
inline std::vector<float> audio(double seconds, std::uint32_t seed) {
    std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * sampleRate)));
    std::uint32_t state = seed;
    for (float& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.5f;
    }
    return samples;
}

// Writes a clip (and its sidecar, unless `sidecar` is null) into `folder`.
inline fs::path writeClip(const fs::path& folder, const std::string& name, const json::Value& sidecar,
                          const json::Value& embedded, double seconds, std::uint32_t seed = 7) {
    fs::create_directories(folder);
    const fs::path clip = folder / name;
    const fs::path plain = folder / ("." + name + ".plain");
    EXPECT_TRUE(FLACWriter::writeMono(audio(seconds, seed), sampleRate, plain).has_value());
    std::string bytes = readFile(plain);
    fs::remove(plain);
    if (!embedded.is_null()) {
        auto replaced = FLACMetadata::replacingVorbisComments(bytes, {"BURLIX_METADATA_JSON=" + embedded.dump()}, 1024);
        EXPECT_TRUE(replaced.has_value());
        bytes = replaced->data;
    }
    writeFile(clip, bytes);
    if (!sidecar.is_null()) {
        fs::create_directories(folder / ".metadata");
        writeFile(DuplicateDoubles::sidecarURL(clip), sidecar.dump(2));
    }
    return clip;
}

inline json::Value call(const char* id, double at, int position) {
    return {{"detectionID", id}, {"detectedAtSeconds", at}, {"position", position}};
}

// The sidecar of a horse call captured alone (position 2 of a completed double by default).
inline json::Value single(const char* id, double at, double pre, double post) {
    return {{"sound", "horse_call"},
            {"detectionID", id},
            {"detectedAtSeconds", at},
            {"preTriggerSeconds", pre},
            {"postTriggerSeconds", post},
            {"source", "live"},
            {"model", "standard"},
            {"inputDevice", {{"uid", "mic-1"}}},
            {"sequence", {{"position", 2}, {"of", 2}, {"outcome", "completed"}, {"gap", 1.0}}}};
}

// The sidecar of the clip saved for a double: both calls, 100.0 s and 101.0 s.
inline json::Value doubleClip() {
    json::Value sidecar = single(firstCall, 100.0, 0.5, 2.0);
    sidecar["sequence"] = {{"position", 2},
                           {"of", 2},
                           {"outcome", "completed"},
                           {"calls", json::Value::array({call(firstCall, 100.0, 1), call(secondCall, 101.0, 2)})}};
    return sidecar;
}

// A day "2024-01-05" under `clips` holding the double twice: the kept clip (2.5 s) and the
// separate capture of its second call (1.5 s).
struct DoubleDay {
    fs::path day, kept, retired;
};
inline DoubleDay writeDoubleDay(const fs::path& clips, const std::string& dayName = "2024-01-05") {
    DoubleDay result;
    result.day = clips / dayName;
    result.kept = writeClip(result.day, keptName, doubleClip(), {{"detectionID", firstCall}}, 2.5, 7);
    result.retired = writeClip(result.day, retiredName, single(secondCall, 101.0, 0.5, 1.0),
                               {{"detectionID", secondCall}}, 1.5, 9);
    return result;
}

inline json::Value sidecarOf(const fs::path& clip) {
    return json::Value::parse(readFile(DuplicateDoubles::sidecarURL(clip)));
}

inline void setTags(const fs::path& clip, const std::vector<FinderTags::Tag>& tags) {
    ASSERT_TRUE(FinderTags::write(tags, clip).has_value());
}

}  // namespace burlix::test::duplicate_doubles_fixture
