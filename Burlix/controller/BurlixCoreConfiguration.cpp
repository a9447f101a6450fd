#include "Burlix/controller/BurlixCoreConfiguration.h"

#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/audio/SystemOutputEcho.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"

namespace burlix {

void configureBurlixCoreForMac() {
    FLACWriter::isProtected = [](const std::filesystem::path& url) { return CaptureBackup::isProtected(url); };
    ModelLibrary::invalidateCalibration = [] { RoviroCalibration::invalidateCache(); };
    NativeRoviroRecognizer::defaultSpeakerHeard = [](const std::string& label, double at) {
        return SystemOutputEcho::shared().heard(label, at);
    };
}

}  // namespace burlix
