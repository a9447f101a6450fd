#include "BurlixCore/runtime/RoviroFeatureExtractor.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "tests/BurlixCore/runtime/WhiteNoise.h"

namespace burlix {
namespace roviro_feature_extractor_tests {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

std::vector<float> tone(double frequency, double amplitude, std::size_t count = 480) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 16000.0));
    }
    return samples;
}

// A mixture with energy in every band.
std::vector<float> busyWindow() {
    std::vector<float> samples(480);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i);
        samples[i] = static_cast<float>(0.2 * std::sin(0.3 * t) + 0.1 * std::sin(2.9 * t) +
                                        0.05 * std::cos(1.3 * t * t / 480.0) + 0.01 * ((i * 7919) % 13 - 6));
    }
    return samples;
}

TEST(RoviroFeatureExtractor, UnusableWindowsGiveNothingFromBothOperations) {
    struct Case {
        const char* name;
        std::vector<float> window;
    };
    auto withValue = [](std::size_t index, float value) {
        auto window = busyWindow();
        window[index] = value;
        return window;
    };
    const Case cases[] = {
        {"479 samples", std::vector<float>(479, 0.1F)},
        {"481 samples", std::vector<float>(481, 0.1F)},
        {"empty", {}},
        {"NaN first", withValue(0, nan)},
        {"NaN in the last frame only", withValue(479, nan)},
        {"infinity", withValue(200, inf)},
        {"negative infinity", withValue(7, -inf)},
        {"finite but overflowing the scaled frame", withValue(300, 1.0e32F)},
    };
    RoviroFeatureExtractor extractor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(extractor.logMels(c.window).empty());
        EXPECT_TRUE(extractor.features(c.window).empty());
    }
    // An unusable window leaves nothing behind for the next one.
    RoviroFeatureExtractor fresh;
    EXPECT_EQ(extractor.logMels(busyWindow()), fresh.logMels(busyWindow()));
}

TEST(RoviroFeatureExtractor, SilenceGivesExactZeros) {
    RoviroFeatureExtractor extractor;
    const std::vector<float> silence(480, 0.0F);
    EXPECT_EQ(extractor.logMels(silence), std::vector<double>(160, 0.0));
    EXPECT_EQ(extractor.features(silence), std::vector<float>(160, 0.0F));
}

TEST(RoviroFeatureExtractor, PreEmphasisStartsEachFrameFromItsOwnFirstSample) {
    RoviroFeatureExtractor extractor;
    const float v = 0.001F;
    const float u = (v * 32768.0F) * 32768.0F;
    const auto& w = extractor.hammingWindow();
    std::vector<float> window(480, v);
    for (int start : {0, 80, 160, 240}) {
        SCOPED_TRACE(start);
        const auto frame = extractor.prepareFrame(window, start);
        ASSERT_EQ(frame.size(), 256U);
        EXPECT_FLOAT_EQ(frame[0], w[0] * 0.5F * u);
        EXPECT_FLOAT_EQ(frame[1], w[1] * 0.75F * u);  // u − 0.5·(0.5·u), not the raw previous sample
        EXPECT_FLOAT_EQ(frame[2], w[2] * 0.5F * u);
        EXPECT_FLOAT_EQ(frame[239], w[239] * 0.5F * u);
        for (int n = 240; n < 256; ++n) {
            EXPECT_EQ(frame[n], 0.0F) << n;  // zero padding
        }
    }
    // A step at the frame start: the sample before the frame is taken as equal to the first.
    std::vector<float> step(480, 0.0F);
    std::fill(step.begin() + 80, step.end(), v);
    const auto frame = extractor.prepareFrame(step, 80);
    EXPECT_FLOAT_EQ(frame[0], w[0] * 0.5F * u);
    EXPECT_TRUE(extractor.prepareFrame(step, 241).empty());
}

TEST(RoviroFeatureExtractor, HammingWindowIsSymmetric) {
    RoviroFeatureExtractor extractor;
    const auto& w = extractor.hammingWindow();
    EXPECT_FLOAT_EQ(w[0], 0.08F);
    EXPECT_FLOAT_EQ(w[239], 0.08F);
    for (int n = 0; n < 120; ++n) {
        EXPECT_FLOAT_EQ(w[n], w[239 - n]) << n;
    }
    EXPECT_NEAR(w[119], 1.0F, 1e-4F);
}

TEST(RoviroFeatureExtractor, MelTrianglesSitOnTheMelEdges) {
    // Edge bins: 0, 0.710, 1.465, 2.268 … 111.899, 119.702, 128.
    struct Case {
        int band;
        int bin;
        float weight;
    };
    const Case cases[] = {
        {0, 0, 0.0F},
        {0, 1, 0.616F},   // falling side of the first triangle
        {0, 2, 0.0F},
        {1, 0, 0.0F},
        {1, 1, 0.384F},   // rising side of the second
        {1, 2, 0.334F},   // falling side of the second
        {39, 111, 0.0F},
        {39, 112, 0.0129F},
        {39, 120, 0.964F},
        {38, 111, 0.8776F},  // rising towards its centre at 111.899 from 104.560
    };
    RoviroFeatureExtractor extractor;
    for (const auto& c : cases) {
        EXPECT_NEAR(extractor.melWeight(c.band, c.bin), c.weight, 1e-3F) << "band " << c.band << ", bin " << c.bin;
    }
    EXPECT_LT(extractor.melWeight(39, 128), 1e-12F);
    for (int band = 0; band < 40; ++band) {
        EXPECT_EQ(extractor.melWeight(band, 0), 0.0F) << band;
        for (int bin = 0; bin < 129; ++bin) {
            ASSERT_GE(extractor.melWeight(band, bin), 0.0F);
            ASSERT_LE(extractor.melWeight(band, bin), 1.0F);
        }
    }
}

TEST(RoviroFeatureExtractor, LogMelsOfAnImpulseMatchTheTwoPointSpectrum) {
    // One sample of value a at position 100: frame 0 holds it at 100, frame 1 at 20, frames 2 and
    // 3 not at all. After pre-emphasis a frame is A at n0 and −B at n0 + 1, so
    // |X(k)| = √(A² + B² − 2AB·cos(2πk/256)) with A = w[n0]·u and B = 0.5·w[n0+1]·u.
    RoviroFeatureExtractor extractor;
    const float a = 0.002F;
    std::vector<float> window(480, 0.0F);
    window[100] = a;
    const auto logMels = extractor.logMels(window);
    ASSERT_EQ(logMels.size(), 160U);
    const double u = static_cast<double>((a * 32768.0F) * 32768.0F);
    const auto& w = extractor.hammingWindow();
    for (int frame = 0; frame < 4; ++frame) {
        for (int band = 0; band < 40; ++band) {
            double expected = 0.0;
            if (frame < 2) {
                const int n0 = 100 - 80 * frame;
                const double bigA = static_cast<double>(w[n0]) * u;
                const double bigB = 0.5 * static_cast<double>(w[n0 + 1]) * u;
                double energy = 0.0;
                for (int k = 0; k < 129; ++k) {
                    const double magnitude = std::sqrt(bigA * bigA + bigB * bigB -
                                                       2.0 * bigA * bigB * std::cos(2.0 * std::numbers::pi * k / 256.0));
                    energy += extractor.melWeight(band, k) * magnitude;
                }
                expected = std::log(std::max(energy, 1.0));
            }
            EXPECT_NEAR(logMels[frame * 40 + band], expected, 1e-5) << "frame " << frame << ", band " << band;
        }
    }
    for (int i = 80; i < 160; ++i) {
        EXPECT_EQ(logMels[i], 0.0) << i;
    }
}

TEST(RoviroFeatureExtractor, ScalingShiftsLogMelsAndLeavesFeatures) {
    RoviroFeatureExtractor extractor;
    const auto window = busyWindow();
    const auto baseLogMels = extractor.logMels(window);
    const auto baseFeatures = extractor.features(window);
    ASSERT_EQ(baseLogMels.size(), 160U);
    for (float k : {0.5F, 4.0F, 0.01F}) {
        SCOPED_TRACE(k);
        std::vector<float> scaled(window);
        for (auto& sample : scaled) {
            sample *= k;
        }
        const auto logMels = extractor.logMels(scaled);
        const auto features = extractor.features(scaled);
        ASSERT_EQ(logMels.size(), 160U);
        for (std::size_t i = 0; i < 160; ++i) {
            ASSERT_GT(baseLogMels[i] + std::log(k), 0.5) << "every band must stay above the floor";
            EXPECT_NEAR(logMels[i], baseLogMels[i] + std::log(static_cast<double>(k)), 1e-4) << i;
            EXPECT_NEAR(features[i], baseFeatures[i], 1e-4F) << i;
        }
    }
}

TEST(RoviroFeatureExtractor, FeaturesAreTheWindowsStandardisedLogMels) {
    RoviroFeatureExtractor extractor;
    const auto window = tone(1000.0, 0.3);
    const auto logMels = extractor.logMels(window);
    const auto features = extractor.features(window);
    ASSERT_EQ(features.size(), 160U);
    double mean = 0.0;
    for (double v : logMels) mean += v;
    mean /= 160.0;
    double variance = 0.0;
    for (double v : logMels) variance += (v - mean) * (v - mean);
    const double sd = std::sqrt(variance / 160.0);
    for (std::size_t i = 0; i < 160; ++i) {
        EXPECT_EQ(features[i], static_cast<float>((logMels[i] - mean) / sd)) << i;
    }
    // A 1 kHz tone peaks in the band whose centre is nearest to bin 16 in every frame.
    for (int frame = 0; frame < 4; ++frame) {
        const auto begin = logMels.begin() + frame * 40;
        const auto loudest = std::max_element(begin, begin + 40) - begin;
        EXPECT_NEAR(static_cast<double>(loudest), 14.0, 1.0) << frame;
    }
}

TEST(RoviroFeatureExtractor, StandardizeWithoutSpreadOnlyCentres) {
    const std::vector<double> values{2.5, 2.5, 2.5};
    std::vector<float> out(3, 9.0F);
    RoviroFeatureExtractor::standardize(values, out);
    EXPECT_EQ(out, std::vector<float>(3, 0.0F));
    const std::vector<double> spread{1.0, 3.0};
    std::vector<float> twoOut(2);
    RoviroFeatureExtractor::standardize(spread, twoOut);
    EXPECT_EQ(twoOut, (std::vector<float>{-1.0F, 1.0F}));
}

TEST(RoviroFeatureExtractor, SilentFirstFrameStaysAtTheFloor) {
    std::vector<float> window(480, 0.0F);
    const auto loud = tone(440.0, 0.5, 240);
    std::copy(loud.begin(), loud.end(), window.begin() + 240);
    RoviroFeatureExtractor extractor;
    const auto logMels = extractor.logMels(window);
    ASSERT_EQ(logMels.size(), 160U);
    for (int band = 0; band < 40; ++band) {
        EXPECT_EQ(logMels[band], 0.0) << band;
        EXPECT_GT(logMels[120 + band], 0.0) << band;
    }
}

TEST(RoviroFeatureExtractor, TwoInstancesAgreeBitForBit) {
    RoviroFeatureExtractor first;
    RoviroFeatureExtractor second;
    const auto window = busyWindow();
    second.features(tone(3000.0, 0.9));  // earlier use leaves nothing behind
    EXPECT_EQ(first.features(window), second.features(window));
    EXPECT_EQ(first.logMels(window), second.logMels(window));
}

// --- the bed cap ---------------------------------------------------------------------------

using test::whiteNoise;

constexpr std::size_t kHop = RoviroFeatureExtractor::windowSamples / 2;

// The log-mel values of every window of `stream` (15 ms hops), through one extractor in order.
std::vector<std::vector<double>> streamLogMels(RoviroFeatureExtractor& extractor, const std::vector<float>& stream) {
    std::vector<std::vector<double>> windows;
    for (std::size_t start = 0; start + RoviroFeatureExtractor::windowSamples <= stream.size(); start += kHop) {
        windows.push_back(extractor.logMels(std::span(stream).subspan(start, RoviroFeatureExtractor::windowSamples)));
    }
    return windows;
}

std::vector<double> uncappedLogMels(std::span<const float> window) {
    RoviroFeatureExtractor plain;
    return plain.logMels(window);
}

TEST(RoviroFeatureExtractorBedCap, OffGivesTheSameBitsAsAnExtractorThatNeverHadIt) {
    const std::vector<float> stream = whiteNoise(16000, -30.0, 3);
    RoviroFeatureExtractor switched;
    switched.setBedCap(true);
    streamLogMels(switched, stream);
    switched.setBedCap(false);
    RoviroFeatureExtractor plain;
    EXPECT_EQ(streamLogMels(switched, stream), streamLogMels(plain, stream));
    const auto window = busyWindow();
    EXPECT_EQ(switched.features(window), plain.features(window));
}

TEST(RoviroFeatureExtractorBedCap, TheFloorReadsANoiseBedsMeanFromPastWindowsOnly) {
    RoviroFeatureExtractor extractor;
    extractor.setBedCap(true);
    const std::vector<float> bed = whiteNoise(4 * 16000, -30.0, 5);
    // Before any window the floor is empty, so the first window passes untouched.
    const auto first = streamLogMels(extractor, std::vector<float>(bed.begin(), bed.begin() + 480));
    EXPECT_EQ(first.front(), uncappedLogMels(std::span(bed).first(480)));
    streamLogMels(extractor, bed);
    // White noise at -30 dBFS gives each bin 20 dB more than the cap's -50 dBFS.
    double sumDb = 0;
    int bins = 0;
    for (int bin = 4; bin < RoviroFeatureExtractor::binCount - 4; ++bin) {
        sumDb += 10.0 * std::log10(extractor.bedFloor()[static_cast<std::size_t>(bin)] / extractor.bedCapPower(bin));
        ++bins;
    }
    EXPECT_NEAR(sumDb / bins, 20.0, 1.5);
    extractor.resetBedCap();
    for (double floor : extractor.bedFloor()) {
        EXPECT_EQ(floor, 0.0);
    }
}

TEST(RoviroFeatureExtractorBedCap, AQuietBedPassesAndALoudOneIsPulledDownToAboutTheCap) {
    struct Case {
        double bedDbfs;
        double lowest, highest;  // the mean change of the log band energies, once settled
    };
    // The values are logs of magnitude sums: a bed 20 dB over the cap capped exactly would move
    // by ln 0.1 = −2.3, one 30 dB over it by ln 0.05 = −3.0 (the lowest gain); the bed's own peaks
    // over twice its floor are only partly subtracted, which keeps both a little higher. A bed
    // under the cap keeps its values.
    const Case cases[] = {{-70.0, -0.05, 0.0}, {-30.0, -2.3, -1.6}, {-20.0, -3.0, -2.1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bedDbfs);
        const std::vector<float> bed = whiteNoise(4 * 16000, c.bedDbfs, 11);
        RoviroFeatureExtractor extractor;
        extractor.setBedCap(true);
        const auto capped = streamLogMels(extractor, bed);
        RoviroFeatureExtractor plain;
        const auto uncapped = streamLogMels(plain, bed);
        double change = 0;
        int count = 0;
        for (std::size_t w = capped.size() - 50; w < capped.size(); ++w) {
            for (std::size_t v = 0; v < capped[w].size(); ++v) {
                change += capped[w][v] - uncapped[w][v];
                ++count;
            }
        }
        change /= count;
        EXPECT_GE(change, c.lowest);
        EXPECT_LE(change, c.highest);
    }
}

TEST(RoviroFeatureExtractorBedCap, AClickOverALoudBedKeepsItsBandEnergiesInItsOwnWindow) {
    // A bed 10 dB over the cap, and a click (a burst of noise that dies away in about 5 ms) that
    // starts in the first frame of the window that starts here.
    std::vector<float> stream = whiteNoise(3 * 16000, -40.0, 13);
    const std::size_t windowStart = 2 * 16000 / kHop * kHop;
    const std::vector<float> burst = whiteNoise(200, 0.0, 17);
    for (std::size_t i = 0; i < burst.size(); ++i) {
        stream[windowStart + 20 + i] += static_cast<float>(0.8 * std::exp(-static_cast<double>(i) / 40.0)) * burst[i];
    }
    RoviroFeatureExtractor extractor;
    extractor.setBedCap(true);
    const auto capped = streamLogMels(extractor, stream);
    const auto uncapped = [&] { RoviroFeatureExtractor plain; return streamLogMels(plain, stream); }();
    const std::size_t w = windowStart / kHop;
    // Two windows before (the one just before holds the click in its last frames), the bed alone
    // is pulled down; in the click's window the click's bands (those 20 dB or more over the bed)
    // keep their energies.
    EXPECT_LT(capped[w - 2][60] - uncapped[w - 2][60], -0.7);  // about ln √0.1 = −1.15
    int loudBands = 0;
    for (int band = 0; band < RoviroFeatureExtractor::melFilterCount; ++band) {
        const auto v = static_cast<std::size_t>(band);  // the first frame, where the click starts
        if (uncapped[w][v] - uncapped[w - 2][v] < std::log(10.0)) {  // magnitudes: 20 dB of power
            continue;
        }
        ++loudBands;
        EXPECT_NEAR(capped[w][v], uncapped[w][v], 0.05) << "band " << band;
    }
    EXPECT_GE(loudBands, 10);
}

}  // namespace
}  // namespace roviro_feature_extractor_tests
}  // namespace burlix
