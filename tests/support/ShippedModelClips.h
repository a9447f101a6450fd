#pragma once
// The held-out clips that ship with the tests (tests/fixtures/shipped-model-clips: "pop",
// "cluck", "silence", "speech", "pop-in-noise", "keyboards"), made by the model tool from another
// seed than the training sounds: 16 kHz mono floats, and written out as the FLAC clips the
// program saves.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/AudioFile.h"
#include "support/CheckoutPaths.h"
#include "support/TestSupport.h"

namespace burlix::test {

// The samples of the held-out clip `name`; a missing fixture fails the running test.
inline std::vector<float> shippedModelClip(const std::string& name) {
    const std::string bytes =
        readFile(test::fixturesFolder() / "shipped-model-clips" / (name + ".f32"));
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    EXPECT_FALSE(samples.empty()) << "no held-out clip " << name;
    return samples;
}

// The held-out clip `name` as a 16 kHz 24-bit FLAC file at `path` (its folder must exist).
inline void writeShippedModelClip(const std::string& name, const std::filesystem::path& path) {
    EXPECT_TRUE(AudioFile::write(path, shippedModelClip(name), 16000, 1, AudioFile::Format::flac24)) << path;
}

}  // namespace burlix::test
