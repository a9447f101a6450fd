#pragma once
// Leaves no trained model when it goes: the trained slot is removed from the process's home,
// which every later test of the run shares, and the summary and calibration read from it are
// dropped as an install or a slot recovery drops them.
#include <filesystem>
#include <system_error>

#include "Burlix/controller/RoviroCalibration.h"
#include "BurlixCore/library/TrainedRoviroModel.h"

namespace burlix::test {

struct LeavesNoTrainedModel {
    LeavesNoTrainedModel() = default;
    LeavesNoTrainedModel(const LeavesNoTrainedModel&) = delete;
    LeavesNoTrainedModel& operator=(const LeavesNoTrainedModel&) = delete;
    ~LeavesNoTrainedModel() {
        std::error_code ignored;
        std::filesystem::remove_all(TrainedRoviroModel::directory(), ignored);
        TrainedRoviroModel::invalidateCache();
        RoviroCalibration::invalidateCache();
    }
};

}  // namespace burlix::test
