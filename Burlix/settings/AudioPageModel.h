#pragma once
// AudioPageModel: what the settings window's Audio page offers and shows, without Qt: the
// microphone choices (the system default, then every present device by the name it may show),
// which choice the controller's device stands for, the buffer sizes, and the "In use" note.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/audio/AudioBufferSize.h"

namespace burlix::AudioPageModel {

struct MicrophoneOption {
    std::string label;
    std::optional<std::string> uid;  // none: the system default

    bool operator==(const MicrophoneOption&) const = default;
};

// "System default (<default name>)", then one option per device in the order given, labelled
// with the sound server's description ("Microphone" for a device without one). A failed
// device query arrives here as an empty list and offers only the default.
std::vector<MicrophoneOption> microphoneOptions(std::string_view defaultInputName,
                                                std::span<const CoreAudioInputCapture::Listing> devices);
// The option standing for `uid`; none when a stored device is not among the options.
std::optional<std::size_t> selectedMicrophone(std::span<const MicrophoneOption> options,
                                              const std::optional<std::string>& uid);

// 256, 512, 1024 in that order.
std::span<const AudioBufferSize> bufferSizes();

// "In use: " and the device name ("—" when empty), then " · " and the measured delivery unless
// nothing was measured yet (the callback text begins with "Actual").
std::string inUseText(std::string_view currentInputName, std::string_view actualAudioCallbackText);

}  // namespace burlix::AudioPageModel
