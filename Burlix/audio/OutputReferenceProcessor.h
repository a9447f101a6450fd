#pragma once
// OutputReferenceProcessor: runs the noise model over the computer's own output, as the output
// tap delivers it, and returns the recogniser's raw frames (every label's probability per 15 ms
// frame, with the frame's uptime). The echo guard turns them into evidence.
//
// Output is mostly silent, and recognising silence costs CPU for nothing: after half a second
// below the silence floor the processor only resamples and keeps a short tail. When sound
// returns it first primes the recogniser with that tail, on the same 240-sample frame grid and
// time origin as before, so the first frames after a pause carry their full model context and
// their true times.
//
// One processor serves one stream (one model and choice, one input rate, one unbroken run of
// output audio). Used only on the echo guard's output-reference queue; it has no lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/runtime/NativeRoviroResampler.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"

namespace burlix {

class OutputReferenceProcessor {
public:
    static constexpr double outputRate = 16000;
    static constexpr std::int64_t hop = 240;
    static constexpr std::int64_t window = 480;
    // A quiet run longer than this (seconds of input) stops recognition.
    static constexpr double quietRunSeconds = 0.5;

    // Where priming starts: the tail's first sample has stream index `tailStart`; the priming
    // audio leaves out `dropped` samples so that it starts on the frame grid at `start`.
    struct Priming {
        std::int64_t dropped = 0;
        std::int64_t start = 0;
    };
    // For a tail of `tailCount` samples that ends at stream index `tailEnd`. Pure.
    static Priming priming(std::int64_t tailEnd, std::int64_t tailCount);
    // The tail length for a model: (context windows + 1) × 240 + 480 samples, one window without
    // context.
    static std::int64_t retainedSamplesFor(const RoviroModel& model);

    // `model` must not be null; `inputRate` positive and finite.
    OutputReferenceProcessor(std::shared_ptr<const RoviroModel> model, RoviroModelChoice choice, double inputRate);
    OutputReferenceProcessor(const OutputReferenceProcessor&) = delete;
    OutputReferenceProcessor& operator=(const OutputReferenceProcessor&) = delete;

    // One chunk of output at the input rate, ending at uptime `endingAt`, with its level and the
    // silence floor (a level at or below the floor is quiet; a level that is not a number is
    // not). Returns this chunk's raw frames, or none while skipping. Charged to the CPU ledger's
    // "echoRecognizer" bucket.
    std::vector<NativeRoviroRecognizer::RawFrame> process(std::span<const float> samples, double endingAt,
                                                          double dbfs, double floorDBFS);

    bool isQuiet() const { return isQuiet_; }
    double inputRate() const { return inputRate_; }
    std::int64_t retainedSamples() const { return retainedSamples_; }
    std::size_t tailCount() const { return ring_.size(); }
    std::int64_t totalSamples() const { return totalSamples_; }
    const std::optional<double>& origin() const { return origin_; }
    std::int64_t inferredSamples() const { return inferredSamples_; }
    std::int64_t skippedSamples() const { return skippedSamples_; }
    std::int64_t primedSamples() const { return primedSamples_; }

private:
    void retain(std::span<const float> samples);

    std::unique_ptr<NativeRoviroRecognizer> recognizer_;
    NativeRoviroResampler resampler_;
    double inputRate_;
    std::int64_t retainedSamples_;
    std::vector<float> ring_;  // the newest resampled samples, at most retainedSamples_
    std::int64_t totalSamples_ = 0;
    double quietSeconds_ = 0;
    std::optional<double> origin_;
    bool isQuiet_ = false;
    std::int64_t inferredSamples_ = 0;
    std::int64_t skippedSamples_ = 0;
    std::int64_t primedSamples_ = 0;
};

}  // namespace burlix
