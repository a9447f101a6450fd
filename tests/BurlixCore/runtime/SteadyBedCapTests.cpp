#include "tools/models/SteadyBedCap.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "tests/BurlixCore/runtime/WhiteNoise.h"

namespace burlix {
namespace steady_bed_cap_tests {
namespace {

constexpr std::size_t kRate = SteadyBedCap::sampleRate;
constexpr std::size_t kDelay = SteadyBedCap::delaySamples;

using test::whiteNoise;

// Runs the stream through a fresh front end in blocks of `block` samples.
std::vector<float> capped(const std::vector<float>& input, std::size_t block,
                          SteadyBedCap::Floor floor = SteadyBedCap::Floor::lowestPower) {
    SteadyBedCap cap(floor);
    std::vector<float> output(input.size());
    for (std::size_t start = 0; start < input.size(); start += block) {
        const std::size_t count = std::min(block, input.size() - start);
        EXPECT_TRUE(cap.process(std::span(input).subspan(start, count), std::span(output).subspan(start, count)));
    }
    return output;
}

double rmsDb(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return 10.0 * std::log10(sum / static_cast<double>(to - from));
}

TEST(SteadyBedCap, ABedUnderTheCapComesOutUnchangedOneFrameLaterInBlocksOfAnySize) {
    // White noise 10 dB under the cap, with a louder stretch in it that passes as it is too.
    std::vector<float> input = whiteNoise(4 * kRate, -60.0, 7);
    for (std::size_t i = 2 * kRate; i < 2 * kRate + 400; ++i) {
        input[i] += 0.3F * static_cast<float>(std::sin(0.7 * static_cast<double>(i)));
    }
    for (const std::size_t block : {std::size_t{1}, std::size_t{37}, SteadyBedCap::hopSamples, std::size_t{240}, input.size()}) {
        SCOPED_TRACE(block);
        const std::vector<float> output = capped(input, block);
        float worst = 0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            worst = std::max(worst, std::abs(output[i] - (i < kDelay ? 0.0F : input[i - kDelay])));
        }
        EXPECT_LT(worst, 2e-6F);
    }
}

TEST(SteadyBedCap, ASteadyLoudBedIsPulledDownWhileAClickOverItKeepsItsOnset) {
    // A tone at -20 dBFS root mean square, steady from the start; a click (a 3 ms decaying burst
    // peaking at 0.5) at 3.5 s.
    const std::size_t length = 4 * kRate;
    std::vector<float> bed(length);
    for (std::size_t i = 0; i < length; ++i) {
        bed[i] = static_cast<float>(0.1 * std::numbers::sqrt2 *
                                    std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kRate));
    }
    const std::size_t onset = 3 * kRate + kRate / 2;
    std::vector<float> input = bed;
    const std::vector<float> burst = whiteNoise(48, 0.0, 11);
    for (std::size_t i = 0; i < burst.size(); ++i) {
        input[onset + i] += 0.5F * std::clamp(burst[i], -1.0F, 1.0F) * std::exp(-static_cast<float>(i) / 12.0F);
    }
    const std::vector<float> output = capped(input, 240);

    // After 3 s the tone's bins lie at the lowest gain (a -20 dBFS tone is far above the cap), 26 dB
    // down; what comes out is mostly what 20 ms frames cannot take off a tone that fills a few
    // bins: about 11 dB down in all.
    const double dropDb = rmsDb(input, 3 * kRate - kDelay, onset - kRate / 10 - kDelay) -
                          rmsDb(output, 3 * kRate, onset - kRate / 10);
    EXPECT_GT(dropDb, 10.0);
    EXPECT_LT(dropDb, 26.5);

    // The click: the first sample that passes a third of its peak lies where it lay in the input,
    // one frame later, and the burst keeps most of its level.
    auto firstAbove = [](const std::vector<float>& samples, std::size_t from, float level) {
        std::size_t i = from;
        while (i < samples.size() && std::abs(samples[i]) < level) ++i;
        return i;
    };
    float inputPeak = 0;
    float burstPeak = 0;
    float outputPeak = 0;
    for (std::size_t i = 0; i < burst.size(); ++i) {
        inputPeak = std::max(inputPeak, std::abs(input[onset + i]));
        burstPeak = std::max(burstPeak, std::abs(input[onset + i] - bed[onset + i]));
        outputPeak = std::max(outputPeak, std::abs(output[onset + kDelay + i]));
    }
    const std::size_t inputOnset = firstAbove(input, onset - 80, inputPeak / 3);
    const std::size_t outputOnset = firstAbove(output, onset + kDelay - 80, inputPeak / 3);
    EXPECT_LE(std::abs(static_cast<long>(outputOnset) - static_cast<long>(inputOnset + kDelay)), 8L);
    EXPECT_GT(outputPeak, 0.8F * burstPeak);
}

TEST(SteadyBedCap, ANoiseBedIsCappedOnlyByTheSmoothedFloor) {
    // The lowest of the frames' own powers lies about 25 dB under a noise bed's mean, so it leaves
    // noise as loud as -30 dBFS alone; the smoothed floor reads the mean and pulls loud noise down
    // towards the cap, and leaves noise under the cap alone.
    using Floor = SteadyBedCap::Floor;
    struct Case {
        Floor floor;
        double bedDbfs;
        double lowestDropDb, highestDropDb;
    };
    const Case cases[] = {
        {Floor::lowestPower, -30.0, -0.5, 0.5},
        {Floor::lowestSmoothedPower, -60.0, -0.5, 0.5},
        {Floor::lowestSmoothedPower, -40.0, 6.0, 12.0},
        {Floor::lowestSmoothedPower, -30.0, 10.0, 20.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bedDbfs);
        const std::vector<float> input = whiteNoise(5 * kRate, c.bedDbfs, 5);
        const std::vector<float> output = capped(input, 240, c.floor);
        const double dropDb = rmsDb(input, 4 * kRate - kDelay, 5 * kRate - kDelay) - rmsDb(output, 4 * kRate, 5 * kRate);
        EXPECT_GE(dropDb, c.lowestDropDb);
        EXPECT_LE(dropDb, c.highestDropDb);
    }
}

TEST(SteadyBedCap, ResetStartsANewStreamAndMismatchedSpansAreRefused) {
    const std::vector<float> input = whiteNoise(kRate, -10.0, 3);
    SteadyBedCap cap(SteadyBedCap::Floor::lowestSmoothedPower);
    std::vector<float> first(input.size());
    ASSERT_TRUE(cap.process(input, first));
    cap.reset();
    std::vector<float> second(input.size());
    ASSERT_TRUE(cap.process(input, second));
    EXPECT_EQ(first, second);

    std::vector<float> shorter(input.size() - 1, 9.0F);
    EXPECT_FALSE(cap.process(input, shorter));
    EXPECT_EQ(shorter.front(), 9.0F);
}

}  // namespace
}  // namespace steady_bed_cap_tests
}  // namespace burlix
