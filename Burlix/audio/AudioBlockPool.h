#pragma once
// AudioBlockPool: storage for microphone buffers on their way from the audio I/O thread to a
// worker's serial queue. The I/O thread copies each buffer into a block taken from the pool and
// posts a closure that carries only the block's address, so neither the copy nor the closure
// allocates once a few blocks went round; the worker gives each block back after processing it.
// Each buffer stays its own closure on the queue, so audio and the other work posted to the
// queue keep the order in which they were submitted.
//
// A pool that runs dry (the worker fell far behind) grows by one block rather than drop audio;
// a buffer larger than every block so far grows the block it is copied into. Blocks live as long
// as the pool, which must outlive every queue it hands blocks to.
//
// Threads: `take` and `give` from any thread; `lock_` is held only to move a pointer.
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

    // `blocks` made at once, each with room for `samplesPerBlock` samples.
    explicit AudioBlockPool(std::size_t blocks = 16, std::size_t samplesPerBlock = 4096) {
        blocks_.reserve(blocks);
        free_.reserve(blocks);
        for (std::size_t index = 0; index < blocks; ++index) {
            auto block = std::make_unique<Block>();
            block->samples.reserve(samplesPerBlock);
            free_.push_back(block.get());
            blocks_.push_back(std::move(block));
        }
    }
    AudioBlockPool(const AudioBlockPool&) = delete;
    AudioBlockPool& operator=(const AudioBlockPool&) = delete;

    // A block holding a copy of `samples` and `capturedAt`; it belongs to the caller until `give`.
    Block* take(std::span<const float> samples, double capturedAt) {
        Block* block = nullptr;
        {
            std::lock_guard guard(lock_);
            if (!free_.empty()) {
                block = free_.back();
                free_.pop_back();
            } else {
                blocks_.push_back(std::make_unique<Block>());
                block = blocks_.back().get();
                // Room for every block to come back without the list growing while one is given.
                free_.reserve(blocks_.size());
            }
        }
        block->samples.assign(samples.begin(), samples.end());
        block->capturedAt = capturedAt;
        return block;
    }

    // Returns a block that `take` handed out.
    void give(Block* block) {
        if (block == nullptr) return;
        std::lock_guard guard(lock_);
        free_.push_back(block);
    }

    // Readings for tests and benchmarks.
    std::size_t blockCount() {
        std::lock_guard guard(lock_);
        return blocks_.size();
    }
    std::size_t freeCount() {
        std::lock_guard guard(lock_);
        return free_.size();
    }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<Block>> blocks_;  // every block made; guarded by lock_
    std::vector<Block*> free_;                    // guarded by lock_; capacity kept for every block
};

}  // namespace burlix
