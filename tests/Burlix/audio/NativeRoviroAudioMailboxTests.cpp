#include "Burlix/audio/NativeRoviroAudioMailbox.h"

#include <gtest/gtest.h>

#include <limits>

namespace burlix {
namespace native_roviro_audio_mailbox_tests {
namespace {

std::vector<float> samples(std::size_t count, float first = 0) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = first + float(i);
    return values;
}

TEST(NativeRoviroAudioMailbox, TheBoundIsSeventyFiveMillisecondsOfInputAndNeverBelowOne) {
    struct Case {
        double rate;
        std::int64_t bound;
    };
    const Case cases[] = {
        {48000, 3600}, {44100, 3307}, {16000, 1200}, {10, 1}, {0, 1}, {-48000, 1},
        {std::numeric_limits<double>::quiet_NaN(), 1}, {std::numeric_limits<double>::infinity(), 1}, {1e300, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        NativeRoviroAudioMailbox mailbox(1, true);
        mailbox.configure(c.rate);
        EXPECT_EQ(mailbox.maxBufferedSamples(), c.bound);
        EXPECT_FALSE(mailbox.enqueue(samples(10), 1.0));  // configuring closes it
    }
}

TEST(NativeRoviroAudioMailbox, OverloadDropsTheOldestAudioAndFlagsTheNextBatch) {
    struct Case {
        const char* name;
        std::vector<std::size_t> buffers;
        std::vector<std::size_t> kept;  // chunk lengths left
        bool dropped;
        std::int64_t droppedCount;
        double droppedFrom, droppedThrough;  // capture times; the bound stands for 48 kHz
    };
    const Case cases[] = {
        {"one buffer over the bound keeps its newest samples", {5000}, {3600}, true, 1400, 10 - 5000 / 48e3,
         10 - 3600 / 48e3},
        {"older chunks go whole", {2000, 2000, 2000}, {2000}, true, 4000, 10 - 2000 / 48e3, 11},
        {"a whole chunk goes even when part would do", {3000, 1000}, {1000}, true, 3000, 10 - 3000 / 48e3, 10},
        {"within the bound", {1000, 2600}, {1000, 2600}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeRoviroAudioMailbox mailbox(3600, true);
        double capturedAt = 10;
        for (const std::size_t length : c.buffers) {
            mailbox.enqueue(samples(length), capturedAt);
            capturedAt += 1;
        }
        auto batch = mailbox.takeBatch();
        ASSERT_TRUE(batch);
        std::vector<std::size_t> kept;
        for (const auto& chunk : batch->chunks) kept.push_back(chunk.samples.size());
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(batch->droppedSamples, c.dropped);
        EXPECT_EQ(batch->droppedSampleCount, c.droppedCount);
        EXPECT_NEAR(batch->droppedFrom, c.droppedFrom, 1e-9);
        EXPECT_NEAR(batch->droppedThrough, c.droppedThrough, 1e-9);
        // The newest chunk keeps the time it was offered with and its newest samples.
        EXPECT_EQ(batch->chunks.back().capturedAt, capturedAt - 1);
        EXPECT_EQ(batch->chunks.back().samples.back(), float(c.buffers.back() - 1));
        EXPECT_EQ(mailbox.pendingSampleCount(), 0);
        EXPECT_FALSE(mailbox.didDropSamples());
    }
}

TEST(NativeRoviroAudioMailbox, CopiedBuffersFollowTheSameBoundAndReuseHandedBackStorage) {
    // A buffer the caller keeps is trimmed like an owned one.
    NativeRoviroAudioMailbox mailbox(3600, true);
    const std::vector<float> large = samples(5000);
    EXPECT_TRUE(mailbox.enqueueCopy(std::span<const float>(large), 10.0));
    auto batch = mailbox.takeBatch();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->chunks.size(), 1u);
    EXPECT_EQ(batch->chunks[0].samples.size(), 3600u);
    EXPECT_EQ(batch->chunks[0].samples.back(), 4999.0f);
    EXPECT_TRUE(batch->droppedSamples);
    EXPECT_EQ(batch->droppedSampleCount, 1400);
    EXPECT_FALSE(mailbox.finishDraining());

    // Storage handed back is where the next copy goes.
    const float* storage = batch->chunks[0].samples.data();
    mailbox.recycle(batch->chunks);
    EXPECT_TRUE(batch->chunks.empty());
    const std::vector<float> small = samples(256, 7);
    EXPECT_TRUE(mailbox.enqueueCopy(std::span<const float>(small), 11.0));
    batch = mailbox.takeBatch();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->chunks[0].samples.data(), storage);
    EXPECT_EQ(batch->chunks[0].samples, small);
    EXPECT_FALSE(batch->droppedSamples);
    EXPECT_EQ(batch->droppedSampleCount, 0);

    // A closed mailbox copies nothing.
    mailbox.close();
    EXPECT_FALSE(mailbox.enqueueCopy(std::span<const float>(small), 12.0));
    EXPECT_EQ(mailbox.pendingSampleCount(), 0);
}

TEST(NativeRoviroAudioMailbox, OnlyTheFirstEnqueueAfterADrainEndsSchedulesADrain) {
    NativeRoviroAudioMailbox mailbox(3600, true);
    EXPECT_FALSE(mailbox.enqueue({}, 1.0));  // empty: nothing, not even a drain
    EXPECT_FALSE(mailbox.isDrainScheduled());
    EXPECT_TRUE(mailbox.enqueue(samples(100), 1.0));
    EXPECT_FALSE(mailbox.enqueue(samples(100), 2.0));
    ASSERT_TRUE(mailbox.takeBatch());
    EXPECT_FALSE(mailbox.enqueue(samples(100), 3.0));  // the drain still runs
    EXPECT_TRUE(mailbox.finishDraining());              // more audio: the drain goes on
    ASSERT_TRUE(mailbox.takeBatch());
    EXPECT_FALSE(mailbox.finishDraining());             // nothing left: over
    EXPECT_FALSE(mailbox.isDrainScheduled());
    EXPECT_TRUE(mailbox.enqueue(samples(100), 4.0));
}

TEST(NativeRoviroAudioMailbox, ResetsStartAGenerationAndMakeHeldWorkStale) {
    NativeRoviroAudioMailbox mailbox(3600, true);
    ASSERT_TRUE(mailbox.enqueue(samples(100), 1.0));
    auto batch = mailbox.takeBatch();
    ASSERT_TRUE(batch);
    const std::uint64_t generation = batch->chunks.front().generation;
    EXPECT_TRUE(mailbox.isCurrent(generation));

    // A reset during the drain: the drain's chunk is stale, and the drain ends itself.
    EXPECT_TRUE(mailbox.close());
    EXPECT_FALSE(mailbox.close());
    EXPECT_FALSE(mailbox.isCurrent(generation));
    EXPECT_TRUE(mailbox.isDrainScheduled());
    EXPECT_FALSE(mailbox.finishDraining());
    EXPECT_FALSE(mailbox.isDrainScheduled());

    // Closed: audio is discarded without a flag, and a chunk added before the reset is gone.
    EXPECT_FALSE(mailbox.enqueue(samples(100), 2.0));
    EXPECT_FALSE(mailbox.takeBatch());
    EXPECT_FALSE(mailbox.didDropSamples());

    EXPECT_TRUE(mailbox.open());
    EXPECT_FALSE(mailbox.open());
    EXPECT_FALSE(mailbox.isCurrent(generation));
    ASSERT_TRUE(mailbox.enqueue(samples(100), 3.0));
    EXPECT_TRUE(mailbox.close());
    EXPECT_FALSE(mailbox.takeBatch());
}

}  // namespace
}  // namespace native_roviro_audio_mailbox_tests
}  // namespace burlix
