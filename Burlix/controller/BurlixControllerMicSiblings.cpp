// The sibling microphones as the controller drives them: the primary device and the settings
// go to the recorder, and the names of the microphones it records come back for the settings
// page.
#include <string>
#include <utility>
#include <vector>

#include "Burlix/audio/InputDeviceDescription.h"
#include "Burlix/clips/MicSiblingRecorder.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"

namespace burlix {

void BurlixController::updateMicSiblings() {
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || !listening->micSiblings || listening->hardware == nullptr || !audioCapture_) return;
    const std::optional<std::string> primaryUID = describeInputDevice(audioCapture_->deviceID(), *listening->hardware).uid;
    micSiblingPrimaryUID.set(primaryUID);
    std::weak_ptr<BurlixController> weak = weak_from_this();
    listening->micSiblings->setOnChange([weak](std::vector<InputDevice> devices) {
        std::vector<std::string> names;
        for (const InputDevice& device : devices) names.push_back(InputDevice::publicName(device.name, InputDevice::fallbackName));
        MainActor::async([weak, names = std::move(names)] {
            if (auto controller = weak.lock()) controller->micSiblingNames.set(names);
        });
    });
    listening->micSiblings->update(primaryUID, *micSiblingSettings);
}

}  // namespace burlix
