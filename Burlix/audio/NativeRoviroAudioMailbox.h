#pragma once
// NativeRoviroAudioMailbox: the hand-off between the audio I/O thread and one native processing
// worker. The I/O thread appends each captured buffer under a short lock and never waits for
// recognition; the worker's queue takes everything that accumulated in one batch. At most
// `maxBufferedSamples` input samples (75 ms of audio) are held: when the worker falls behind the
// oldest audio is dropped and the next batch says so and how much, so the worker treats it as
// following a gap and can say how much audio it lost.
// Every reset starts a new generation, stamped on each chunk, so that work a reconfiguration,
// disable or stop made stale is recognised at every step.
//
// Threads: every member takes `lock_` (the *Locked ones expect the caller to hold it through
// `lock()`); no call blocks while holding it, and it is never held across recognition.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace burlix {

class NativeRoviroAudioMailbox {
public:
    struct Chunk {
        std::vector<float> samples;  // mono, at the capture's input rate
        double capturedAt = 0;       // uptime just after the buffer's last sample
        std::uint64_t generation = 0;
    };

    struct Batch {
        std::vector<Chunk> chunks;  // oldest first
        bool droppedSamples = false;
        std::int64_t droppedSampleCount = 0;  // input samples dropped since the previous batch
        // When the dropped audio was captured (uptime seconds, from its first sample's start to
        // its last's end); both 0 when nothing was dropped.
        double droppedFrom = 0;
        double droppedThrough = 0;
    };

    // Bound 1 sample, closed.
    NativeRoviroAudioMailbox() = default;
    NativeRoviroAudioMailbox(std::int64_t maxBufferedSamples, bool acceptsInput);
    NativeRoviroAudioMailbox(const NativeRoviroAudioMailbox&) = delete;
    NativeRoviroAudioMailbox& operator=(const NativeRoviroAudioMailbox&) = delete;

    // I/O thread: keeps the buffer (its newest samples when it alone exceeds the bound, and then
    // drops whole older chunks until the bound holds). True exactly when the caller must
    // schedule one drain. An empty buffer returns false without taking the lock.
    bool enqueue(std::vector<float> samples, double capturedAt);
    // The same for a buffer the caller keeps: its samples are copied into storage that the
    // worker handed back through `recycle`, so that once a few buffers went round the I/O thread
    // allocates nothing for them.
    bool enqueueCopy(std::span<const float> samples, double capturedAt);
    // Worker queue: the storage of chunks taken and processed, for later copies (a few are kept).
    void recycle(std::vector<Chunk>& chunks);
    // The pending audio, or nothing when closed or empty. Leaves the drain flag alone.
    std::optional<Batch> takeBatch();
    // True: more audio is pending, the drain must schedule itself again. False: the drain is
    // over (the flag is cleared under the same lock as enqueue, so no audio waits without one).
    bool finishDraining();

    std::mutex& lock() { return lock_; }
    // Caller holds lock(): a new generation, `acceptsInput` as given, nothing pending.
    void resetLocked(bool acceptsInput);
    void setMaxBufferedSamplesLocked(std::int64_t samples) { maxBufferedSamples_ = samples < 1 ? 1 : samples; }
    bool acceptsInputLocked() const { return acceptsInput_; }
    std::uint64_t generationLocked() const { return generation_; }

    // The worker's uses, each under the lock.
    // The bound: max(1, rate × 0.075 truncated); a non-finite or absurd rate gives the bound 1.
    static std::int64_t boundFor(double inputSampleRate);
    // Sizes the bound for `inputSampleRate` and resets closed.
    void configure(double inputSampleRate);
    // Resets open unless already open; true when it was reset.
    bool open();
    // Resets closed if open; true when it was reset.
    bool close();
    // Accepts input and the generation matches.
    bool isCurrent(std::uint64_t generation);

    // Readings for tests and benchmarks.
    std::int64_t maxBufferedSamples();
    std::int64_t pendingSampleCount();
    bool isDrainScheduled();
    bool didDropSamples();

private:
    static constexpr std::size_t maximumSpare = 8;  // storage kept for copies
    // Caller holds lock_ and has checked that input is accepted.
    bool enqueueLocked(std::vector<float> samples, double capturedAt);
    // Caller holds lock_: `count` samples dropped from the start of a buffer of `length`
    // samples captured until `capturedAt`.
    void noteDropLocked(std::int64_t count, std::int64_t length, double capturedAt);

    std::mutex lock_;
    std::int64_t maxBufferedSamples_ = 1;
    bool acceptsInput_ = false;
    std::uint64_t generation_ = 0;
    std::vector<Chunk> pendingChunks_;
    std::int64_t pendingSampleCount_ = 0;
    // Every drop loses at least one sample: chunks are never empty, and a chunk is cut only
    // when it holds more than the bound.
    std::int64_t droppedSampleCount_ = 0;
    double droppedFrom_ = 0;
    double droppedThrough_ = 0;
    double inputSampleRate_ = 0;  // 0 until configured: the bound then stands for 75 ms
    bool isDrainScheduled_ = false;
    std::vector<std::vector<float>> spare_;
};

}  // namespace burlix
