#pragma once
// A trained model with a calibration, for the views that show or follow catch rates.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

#include "Burlix/controller/RoviroCalibration.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "tests/support/TestSupport.h"

namespace burlix {

// The trained model's calibration: the pop caught at 90.049 % with the cutoff 0.9, the cluck
// measured at two cutoffs, the hiss at one; no curve for the hum. Without `calibrated`, the same
// manifest without a calibration (the built-in models ship theirs).
inline void writeTrainedCalibration(bool calibrated = true) {
    const auto manifest = TrainedRoviroModel::manifestURL();
    std::filesystem::create_directories(manifest.parent_path());
    const auto curve = [](std::vector<double> cutoffs, std::vector<double> recall, std::vector<double> falsePerHour,
                          int testCount) {
        return nlohmann::json{{"cutoffs", cutoffs}, {"recall", recall}, {"falsePerHour", falsePerHour}, {"testCount", testCount}};
    };
    test::writeFile(manifest,
                    nlohmann::json{{"labels", {"pop", "cluck", "hiss", "hum"}},
                                   {"calibration",
                                    {{"source", "held-out"},
                                     {"model", "mk"},
                                     {"sets", {"a"}},
                                     {"hours", 2.0},
                                     {"sounds",
                                      {{"pop", curve({0.5, 0.9, 0.99}, {0.99, 0.90049, 0.5}, {40, 3, 0.5}, 40)},
                                       {"cluck", curve({0.8, 0.95}, {0.95, 0.7}, {10, 0.2}, 12)},
                                       {"hiss", curve({0.9}, {0.8}, {1}, 5)}}}}}}
                        .dump());
    if (!calibrated) test::writeFile(manifest, nlohmann::json{{"labels", {"pop", "cluck", "hiss", "hum"}}}.dump());
    RoviroCalibration::invalidateCache();
}

}  // namespace burlix
