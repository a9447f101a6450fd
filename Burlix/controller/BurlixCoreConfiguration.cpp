#include "Burlix/controller/BurlixCoreConfiguration.h"

#include "BurlixCore/library/ModelLibrary.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/audio/SystemOutputEcho.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"

namespace burlix {

void configureBurlixCoreForMac() {
    ModelLibrary::invalidateCalibration = [] { RoviroCalibration::invalidateCache(); };
    NativeRoviroRecognizer::defaultSpeakerHeard = [](const std::string& label, double at) {
        return SystemOutputEcho::shared().heard(label, at);
    };
}

}  // namespace burlix
