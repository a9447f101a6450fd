#pragma once
// AudioBlockPool: storage for microphone buffers on their way from the audio I/O thread to a
// worker's serial queue. The I/O thread copies each buffer into a block taken from the pool and
// posts a closure that carries only the block's address, so neither the copy nor the closure
// allocates once a few blocks went round; the worker gives each block back after processing it.
// Each buffer stays its own closure on the queue, so audio and the other work posted to the
// queue keep the order in which they were submitted.
//
// A pool that runs dry (the worker fell far behind) grows by one block rather than drop audio;
// a buffer larger than every block so far grows the block it is copied into. Once the worker
// catches up, blocks given back beyond `retained` free blocks are freed: a backlog of a few
// seconds (a slow launch, a stalled disk) made hundreds of blocks that otherwise stayed for the
// whole session. The pool must outlive every queue it hands blocks to.
//
// Threads: `take` and `give` from any thread; `lock_` is held only to move a pointer.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace burlix {

class AudioBlockPool {
public:
    struct Block {
        std::vector<float> samples;
        double capturedAt = 0;
    };

    // `blocks` made at once, each with room for `samplesPerBlock` samples; at most `retained`
    // (at least `blocks`) free blocks are kept.
    explicit AudioBlockPool(std::size_t blocks = 16, std::size_t samplesPerBlock = 4096, std::size_t retained = 64)
        : retained_(std::max(retained, blocks)) {
        free_.reserve(retained_);
        for (std::size_t index = 0; index < blocks; ++index) {
            auto block = std::make_unique<Block>();
            block->samples.reserve(samplesPerBlock);
            free_.push_back(std::move(block));
        }
        blockCount_ = blocks;
    }
    AudioBlockPool(const AudioBlockPool&) = delete;
    AudioBlockPool& operator=(const AudioBlockPool&) = delete;

    // A block holding a copy of `samples` and `capturedAt`; it belongs to the caller until `give`.
    Block* take(std::span<const float> samples, double capturedAt) {
        std::unique_ptr<Block> block;
        {
            std::lock_guard guard(lock_);
            if (!free_.empty()) {
                block = std::move(free_.back());
                free_.pop_back();
            } else {
                ++blockCount_;
            }
        }
        if (!block) block = std::make_unique<Block>();
        block->samples.assign(samples.begin(), samples.end());
        block->capturedAt = capturedAt;
        return block.release();
    }

    // Returns a block that `take` handed out.
    void give(Block* block) {
        if (block == nullptr) return;
        // Declared before the guard: a block beyond what is retained is freed once the lock is released.
        std::unique_ptr<Block> owned(block);
        std::lock_guard guard(lock_);
        if (free_.size() < retained_) {
            // The list's capacity is `retained_` from the start: giving back never allocates.
            free_.push_back(std::move(owned));
        } else {
            --blockCount_;
        }
    }

    // Readings for tests and benchmarks: the blocks that exist (free or handed out), the free ones.
    std::size_t blockCount() {
        std::lock_guard guard(lock_);
        return blockCount_;
    }
    std::size_t freeCount() {
        std::lock_guard guard(lock_);
        return free_.size();
    }

private:
    std::mutex lock_;
    const std::size_t retained_;
    std::vector<std::unique_ptr<Block>> free_;  // guarded by lock_; at most retained_
    std::size_t blockCount_ = 0;                // guarded by lock_; free and handed out
};

}  // namespace burlix
