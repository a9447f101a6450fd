#pragma once
// ModelSoundInfo: the display information that a model card gives for one of its labels. Every
// field may be absent; an absent `continuous` counts as not continuous.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Json.h"

namespace burlix {

struct ModelSoundInfo {
    std::optional<std::string> title;
    std::optional<std::string> plural;
    std::optional<bool> continuous;

    // Keys "title", "plural" and "continuous", each written only when present. Reading takes
    // each key when present (null counts as absent); a value of the wrong type fails.
    json::Value toJSON() const;
    static std::expected<ModelSoundInfo, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const ModelSoundInfo&) const = default;
};

}  // namespace burlix

template <>
struct std::hash<burlix::ModelSoundInfo> {
    std::size_t operator()(const burlix::ModelSoundInfo& info) const noexcept;
};
