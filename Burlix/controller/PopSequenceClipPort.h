#pragma once
// PopSequenceClipPort: the clip pipeline's worker as the controller's sequence rules drive it. A
// completed counted sequence is filed as one merged clip, the captures of a sequence that did not
// complete are released to be saved one by one, and a held sound's end closes its held captures.
// The lone horse call's filing is not built yet (`Pending::fileLoneHorseCall`). Shares the
// worker's ownership; every call hands work to the worker's queue and returns. Any thread.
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
