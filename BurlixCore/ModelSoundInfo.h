#pragma once
// ModelSoundInfo: the display information that a model card gives for one of its labels.
#include <optional>
#include <string>

namespace burlix {

struct ModelSoundInfo {
    std::optional<std::string> title;
    std::optional<std::string> plural;
    bool continuous = false;

    bool operator==(const ModelSoundInfo&) const = default;
};

}  // namespace burlix
