#include "Burlix/audio/OutputReferenceProcessor.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/Burlix/audio/EchoTestModels.h"

namespace burlix {
namespace output_reference_processor_tests {
namespace {

constexpr double rate = 16000;  // the recogniser's own rate: chunks pass unresampled
constexpr double start = 2000;  // uptime of the stream's first sample

TEST(OutputReferenceProcessor, TheTailFitsTheModelsContext) {
    const auto withContext = test::popModel(test::contextOf(4, 0));
    const auto without = test::popModel();
    ASSERT_TRUE(withContext && without);
    EXPECT_EQ(OutputReferenceProcessor(withContext, RoviroModelChoice::standard, rate).retainedSamples(), 1920);
    EXPECT_EQ(OutputReferenceProcessor(without, RoviroModelChoice::standard, rate).retainedSamples(), 960);
}

TEST(OutputReferenceProcessor, PrimingStartsOnTheFrameGrid) {
    struct Case {
        std::int64_t tailEnd, tailCount, dropped, start;
    };
    for (const auto& c : std::vector<Case>{{10000, 2160, 80, 7920},  // tail from 7,840
                                           {10000, 2080, 0, 7920},   // tail exactly on the grid
                                           {10000, 0, 0, 10080},     // nothing kept
                                           {100, 100, 0, 0},         // the stream's first samples
                                           {300, 50, 50, 480}}) {    // less tail than the way to the grid
        const auto plan = OutputReferenceProcessor::priming(c.tailEnd, c.tailCount);
        EXPECT_EQ(plan.dropped, c.dropped) << c.tailEnd << "/" << c.tailCount;
        EXPECT_EQ(plan.start, c.start) << c.tailEnd << "/" << c.tailCount;
    }
}

// Feeds chunks of `size` samples at the stream's pace, each with the given level.
struct Stream {
    OutputReferenceProcessor processor;
    std::int64_t fed = 0;

    std::vector<NativeRoviroRecognizer::RawFrame> feed(const std::vector<float>& samples, double dbfs,
                                                       double floor = -80) {
        fed += std::int64_t(samples.size());
        return processor.process(samples, start + double(fed) / rate, dbfs, floor);
    }
};

TEST(OutputReferenceProcessor, QuietOutputIsSkippedAndTheFloorItselfCountsAsQuiet) {
    Stream stream{OutputReferenceProcessor(test::popModel(), RoviroModelChoice::standard, rate)};
    const std::vector<float> chunk(160, 0.0f);  // 10 ms
    for (int i = 0; i < 49; ++i) stream.feed(chunk, -80);  // 0.49 s at the floor: still recognised
    EXPECT_FALSE(stream.processor.isQuiet());
    EXPECT_EQ(stream.processor.inferredSamples(), 49 * 160);
    for (int i = 0; i < 11; ++i) stream.feed(chunk, -80);
    ASSERT_TRUE(stream.processor.isQuiet());
    const auto inferred = stream.processor.inferredSamples();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(stream.feed(chunk, -80).empty());
    EXPECT_EQ(stream.processor.inferredSamples(), inferred) << "silence never reaches the recogniser again";
    EXPECT_EQ(stream.processor.skippedSamples() + inferred, stream.processor.totalSamples());
    stream.feed(chunk, -79.9);  // 0.1 dB above the floor ends the quiet run
    EXPECT_FALSE(stream.processor.isQuiet());
    EXPECT_GT(stream.processor.primedSamples(), 0);
    EXPECT_EQ(stream.processor.inferredSamples(), inferred + 160);
    stream.feed(chunk, std::nan(""));  // a level that is not a number is not quiet
    EXPECT_FALSE(stream.processor.isQuiet());
}

TEST(OutputReferenceProcessor, FramesAfterAPauseContinueTheStreamsClock) {
    Stream stream{OutputReferenceProcessor(test::popModel(test::contextOf(4, 0)), RoviroModelChoice::standard, rate)};
    const auto loud = test::loudNoise(480);
    const double loudLevel = test::levelOf(loud);
    std::int64_t lastIndex = 0;
    for (int i = 0; i < 10; ++i) {
        const auto frames = stream.feed(loud, loudLevel);
        if (!frames.empty()) lastIndex = frames.back().frameIndex;
    }
    ASSERT_GT(lastIndex, 0);
    ASSERT_TRUE(stream.processor.origin());
    EXPECT_DOUBLE_EQ(*stream.processor.origin(), start);
    const std::vector<float> silence(480, 0.0f);
    for (int i = 0; i < 100; ++i) stream.feed(silence, -200);  // 3 s of pause
    ASSERT_TRUE(stream.processor.isQuiet());
    const auto frames = stream.feed(loud, loudLevel);
    ASSERT_FALSE(frames.empty());
    const double end = start + double(stream.fed) / rate;
    for (const auto& frame : frames) {
        ASSERT_TRUE(frame.at);
        EXPECT_GT(frame.frameIndex, lastIndex + 180) << "the grid counted the skipped samples";
        EXPECT_NEAR(*frame.at, start + double(frame.frameIndex) * 240 / rate, 1e-9);
        EXPECT_LE(*frame.at, end);
        EXPECT_GT(*frame.at, end - 0.1);
    }
    EXPECT_GT(frames.front().probabilities.at("pop"), 0.6f);
}

TEST(OutputReferenceProcessor, TheTailStaysBoundedWhateverTheChunkSizes) {
    Stream stream{OutputReferenceProcessor(test::popModel(), RoviroModelChoice::standard, 44100)};
    std::mt19937 engine(3);
    std::uniform_int_distribution<int> size(0, 3000);
    std::uniform_int_distribution<int> loudness(0, 3);
    std::int64_t fed = 0;
    for (int i = 0; i < 300; ++i) {
        const auto samples = test::loudNoise(std::size_t(size(engine)), unsigned(i));
        fed += std::int64_t(samples.size());
        const bool quiet = loudness(engine) != 0;
        stream.processor.process(samples, start + double(fed) / 44100, quiet ? -100 : test::levelOf(samples), -80);
        ASSERT_LE(std::int64_t(stream.processor.tailCount()), stream.processor.retainedSamples());
        ASSERT_EQ(std::int64_t(stream.processor.tailCount()),
                  std::min(stream.processor.totalSamples(), stream.processor.retainedSamples()));
    }
}

}  // namespace
}  // namespace output_reference_processor_tests
}  // namespace burlix
