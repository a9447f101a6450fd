#pragma once
// PopSequenceClipPort: the clip pipeline's worker as the controller's sequence rules drive it. A
// completed counted sequence is filed as one merged clip, the captures of a sequence that did not
// complete are released to be saved one by one, and a held sound's end closes its held captures.
// A lone horse call is handed to the lone-call extension with the worker's rolling buffer as its
// audio source. Shares the worker's ownership; every call hands work to the worker's queue and
// returns. `fileLoneHorseCall` on the main actor, the others on any thread.
#include <memory>
#include <string>
#include <vector>

#include "Burlix/controller/DetectionPorts.h"

namespace burlix {

class PopProcessingWorker;

class PopSequenceClipPort final : public SequenceClipWorker {
public:
    explicit PopSequenceClipPort(std::shared_ptr<PopProcessingWorker> worker) : worker_(std::move(worker)) {}

    void fileSequence(SequenceFiling filing) override;
    void releaseSequenceCaptures(const std::string& sound, std::vector<double> triggerUptimes) override;
    void endHeld(const std::string& sound) override;
    void fileLoneHorseCall(const std::string& sound, double first, Clock::Date detectedAt, double window) override;

private:
    std::shared_ptr<PopProcessingWorker> worker_;
};

}  // namespace burlix
