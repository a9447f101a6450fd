// Hiss frames of the template recogniser: each one hops to the main actor, where it drives the
// hiss sequence, the cursor cue, the dictation extension, hiss scrolling and the telemetry.
// Played-back sound resets the hiss and is not shown to the telemetry; while the external
// recorder records, the hiss is reset but the telemetry still sees the frame.
#include <memory>
#include <utility>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/audio/RecorderActivity.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "Platform/Dispatch.h"

namespace burlix {

std::function<void(const HissDetectorFrame&)> Intake::makeHissFrameIntake(std::weak_ptr<BurlixController> controller,
                                                                          std::int64_t generation,
                                                                          std::shared_ptr<HissFrameHandling> hiss,
                                                                          const Clock* clock, RecorderActivity* recorder) {
    if (recorder == nullptr) recorder = &RecorderActivity::shared();
    return [controller = std::move(controller), generation, hiss = std::move(hiss), clock,
            recorder](const HissDetectorFrame& frame) {
        MainActor::async([controller, generation, hiss, clock, recorder, frame] {
            auto c = controller.lock();
            if (!c || !hiss || !*c->isHissEnabled || c->audioCaptureGeneration != generation) return;
            const double now = clock->uptime();
            if (PlaybackGuard::snapshot().isPlaying(now)) {
                hiss->resetSequence();
                hiss->resetScroll();
                return;
            }
            if (recorder->isActive(now)) {
                hiss->resetSequence();
                hiss->resetScroll();
            } else {
                const bool complete = hiss->sequenceComplete(frame.transition, clock->uptime());
                hiss->cursor(complete ? frame.transition : std::nullopt, *c->isHissScrollEnabled);
                hiss->extend(frame, complete);
                hiss->scroll(frame.isActive, frame.proposedSpeed, complete && *c->isHissScrollEnabled);
            }
            hiss->telemetry(frame);
        });
    };
}

}  // namespace burlix
