#include "Burlix/audio/OutputReferenceProcessor.h"

#include <algorithm>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/audio/SystemOutputEcho.h"

namespace burlix {

OutputReferenceProcessor::Priming OutputReferenceProcessor::priming(std::int64_t tailEnd, std::int64_t tailCount) {
    const std::int64_t tailStart = tailEnd - tailCount;
    const std::int64_t start = (tailStart + hop - 1) / hop * hop;  // tailStart is never negative
    return {std::min(start - tailStart, tailCount), start};
}

std::int64_t OutputReferenceProcessor::retainedSamplesFor(const RoviroModel& model) {
    const std::int64_t frames = model.context() ? model.context()->windows() : 1;
    return (frames + 1) * hop + window;
}

OutputReferenceProcessor::OutputReferenceProcessor(std::shared_ptr<const RoviroModel> model, RoviroModelChoice choice,
                                                   double inputRate)
    : recognizer_(SystemOutputEcho::makeRecognizer(model, choice)),
      resampler_(inputRate, outputRate),
      inputRate_(inputRate),
      retainedSamples_(retainedSamplesFor(*model)) {
    ring_.reserve(std::size_t(retainedSamples_) * 2);
}

std::vector<NativeRoviroRecognizer::RawFrame> OutputReferenceProcessor::process(std::span<const float> samples,
                                                                                double endingAt, double dbfs,
                                                                                double floorDBFS) {
    return CPULedger::shared().measure(CPULedger::echoRecognizer, [&]() -> std::vector<NativeRoviroRecognizer::RawFrame> {
        if (floorDBFS >= dbfs) {
            quietSeconds_ += double(samples.size()) / inputRate_;
        } else {
            quietSeconds_ = 0;
        }
        const std::vector<float> resampled = resampler_.process(samples);
        const auto n = std::int64_t(resampled.size());
        if (!origin_ && n > 0) origin_ = endingAt - double(n) / outputRate;
        const std::int64_t before = totalSamples_;
        totalSamples_ += n;
        if (quietSeconds_ > quietRunSeconds) {
            isQuiet_ = true;
            skippedSamples_ += n;
            retain(resampled);
            return {};
        }
        if (origin_ && isQuiet_) {
            const auto plan = priming(before, std::int64_t(ring_.size()));
            const std::span<const float> audio = std::span<const float>(ring_).subspan(std::size_t(plan.dropped));
            recognizer_->primeReference(plan.start, *origin_);
            if (!audio.empty()) {
                recognizer_->process(audio, *origin_ + double(before) / outputRate);
                primedSamples_ += std::int64_t(audio.size());
            }
        }
        isQuiet_ = false;
        recognizer_->process(resampled, endingAt);
        inferredSamples_ += n;
        retain(resampled);
        return recognizer_->rawFrames();
    });
}

void OutputReferenceProcessor::retain(std::span<const float> samples) {
    ring_.insert(ring_.end(), samples.begin(), samples.end());
    if (std::int64_t(ring_.size()) > retainedSamples_) {
        ring_.erase(ring_.begin(), ring_.end() - retainedSamples_);
    }
}

}  // namespace burlix
