#include "Burlix/controller/BurlixCoreConfiguration.h"

#include "BurlixCore/library/ModelLibrary.h"
#include "Burlix/controller/RoviroCalibration.h"

namespace burlix {

void configureBurlixCoreForMac() {
    ModelLibrary::invalidateCalibration = [] { RoviroCalibration::invalidateCache(); };
}

}  // namespace burlix
