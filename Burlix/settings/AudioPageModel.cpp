#include "Burlix/settings/AudioPageModel.h"

#include <array>

namespace burlix::AudioPageModel {

std::vector<MicrophoneOption> microphoneOptions(std::string_view defaultInputName,
                                                std::span<const CoreAudioInputCapture::Listing> devices) {
    std::vector<MicrophoneOption> options;
    options.reserve(devices.size() + 1);
    options.push_back({"System default (" + std::string(defaultInputName) + ")", std::nullopt});
    for (const CoreAudioInputCapture::Listing& device : devices) {
        // The sound server's own description: the list is shown on this computer only. What leaves
        // it (clip comments, uploads, logs) keeps to the device's public name.
        options.push_back({device.name, device.uid});
    }
    return options;
}

std::optional<std::size_t> selectedMicrophone(std::span<const MicrophoneOption> options,
                                              const std::optional<std::string>& uid) {
    for (std::size_t index = 0; index < options.size(); ++index) {
        if (options[index].uid == uid) return index;
    }
    return std::nullopt;
}

std::span<const AudioBufferSize> bufferSizes() {
    static constexpr std::array sizes{AudioBufferSize::frames256, AudioBufferSize::frames512, AudioBufferSize::frames1024};
    return sizes;
}

std::string inUseText(std::string_view currentInputName, std::string_view actualAudioCallbackText) {
    std::string text = "In use: " + std::string(currentInputName.empty() ? "—" : currentInputName);
    if (!actualAudioCallbackText.starts_with("Actual")) text += " · " + std::string(actualAudioCallbackText);
    return text;
}

}  // namespace burlix::AudioPageModel
