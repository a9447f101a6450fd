// The pieces every recogniser intake shares: power in dBFS, wall dates of uptimes and the model
// names a clip carries.
#include "Burlix/controller/BurlixControllerIntake.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/controller/BurlixController.h"
#include "BurlixCore/library/TrainedRoviroModel.h"

namespace burlix {

PublicationCounters& BurlixController::intakeCounters(const Collaborators& collaborators) {
    return collaborators.counters != nullptr ? *collaborators.counters : CPULedgerPublications::shared();
}

namespace Intake {

float powerDBFS(float power) {
    const float amplitude = std::max(power / 32768.0f, std::numeric_limits<float>::denorm_min());
    // A NaN power stays NaN rather than becoming the floor: nothing is invented for it.
    if (std::isnan(power)) return power;
    return 20.0f * std::log10(amplitude);
}

RoviroSoundMap<double> blockerAgeSeconds(const RoviroDetection& detection) {
    RoviroSoundMap<double> ages;
    for (const auto& [sound, frames] : detection.blockerAgeFrames) {
        ages.emplace(sound, static_cast<double>(frames) * 240.0 / 16000.0);
    }
    return ages;
}

std::chrono::system_clock::time_point wallDate(double uptime, const Clock& clock) {
    const double offset = uptime - clock.uptime();
    return clock.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::duration<double>(std::isfinite(offset) ? offset : 0.0));
}

std::string modelWord(RoviroModelChoice choice) { return std::string(rawValue(choice)); }

std::optional<std::string> clipModelName(const std::optional<std::string>& liveModelName, RoviroModelChoice choice) {
    if (liveModelName) return liveModelName;
    return TrainedRoviroModel::specificName(modelWord(choice));
}

}  // namespace Intake
}  // namespace burlix
