// The pool of microphone buffers: it grows rather than drop audio while the worker is behind, and
// once the worker has caught up it keeps only a bounded number of free blocks.
#include <gtest/gtest.h>

#include <vector>

#include "Burlix/audio/AudioBlockPool.h"

namespace burlix {
namespace audio_block_pool_tests {
namespace {

TEST(AudioBlockPool, ABacklogGrowsThePoolAndCatchingUpFreesAllButTheRetainedBlocks) {
    AudioBlockPool pool(4, 8, 16);
    const std::vector<float> buffer(480, 0.25f);

    // A worker 100 buffers behind: every buffer gets its block, none is dropped.
    std::vector<AudioBlockPool::Block*> backlog;
    for (int index = 0; index < 100; ++index) backlog.push_back(pool.take(buffer, index));
    EXPECT_EQ(pool.blockCount(), 100u);
    EXPECT_EQ(pool.freeCount(), 0u);
    EXPECT_EQ(backlog.back()->samples, buffer);
    EXPECT_EQ(backlog.back()->capturedAt, 99);

    for (AudioBlockPool::Block* block : backlog) pool.give(block);
    EXPECT_EQ(pool.blockCount(), 16u);
    EXPECT_EQ(pool.freeCount(), 16u);

    // The retained blocks serve the next buffers without new ones.
    std::vector<AudioBlockPool::Block*> next;
    for (int index = 0; index < 16; ++index) next.push_back(pool.take(buffer, index));
    EXPECT_EQ(pool.blockCount(), 16u);
    for (AudioBlockPool::Block* block : next) pool.give(block);
    EXPECT_EQ(pool.freeCount(), 16u);
}

TEST(AudioBlockPool, NeverRetainsFewerBlocksThanItStartsWith) {
    AudioBlockPool pool(8, 8, 2);
    std::vector<AudioBlockPool::Block*> taken;
    for (int index = 0; index < 12; ++index) taken.push_back(pool.take(std::vector<float>(4, 0.0f), index));
    for (AudioBlockPool::Block* block : taken) pool.give(block);
    EXPECT_EQ(pool.blockCount(), 8u);
    EXPECT_EQ(pool.freeCount(), 8u);
    pool.give(nullptr);
    EXPECT_EQ(pool.freeCount(), 8u);
}

}  // namespace
}  // namespace audio_block_pool_tests
}  // namespace burlix
