// The clip pipeline's worker behind the controller's sequence clip port.
#include "Burlix/controller/PopSequenceClipPort.h"

#include <utility>

#include "Burlix/clips/HorseSingleExtended.h"
#include "Burlix/clips/PopProcessingWorker.h"

namespace burlix {

void PopSequenceClipPort::fileSequence(SequenceFiling filing) { worker_->fileSequence(std::move(filing)); }

void PopSequenceClipPort::releaseSequenceCaptures(const std::string& sound, std::vector<double> triggerUptimes) {
    worker_->releaseSequenceCaptures(sound, std::move(triggerUptimes));
}

void PopSequenceClipPort::endHeld(const std::string& sound) { worker_->endHeld(sound); }

void PopSequenceClipPort::fileLoneHorseCall(const std::string& sound, double first, Clock::Date detectedAt,
                                            double window) {
    // The rolling buffer the clip was cut from is the source of the longer cut.
    HorseSingleExtended::record(sound, first, detectedAt, window,
                                [worker = worker_](double from, double to,
                                                   std::function<void(std::optional<std::vector<float>>)> done) {
                                    worker->history(from, to, std::move(done));
                                });
}

}  // namespace burlix
