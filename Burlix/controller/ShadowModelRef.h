#pragma once
// ShadowModelRef: names a shadow model (one that hears the live audio but never acts): a
// built-in model choice or a model in the model library. The stored keys are "builtin:" + a
// choice's raw value and "library:" + a raw model name. The reference holds no loaded data:
// labels, calibration and the loader are computed on demand.
//
// A plain value; any thread.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Burlix/controller/RoviroCalibration.h"

namespace burlix {

class ShadowModelRef {
public:
    static ShadowModelRef builtin(RoviroModelChoice choice) { return ShadowModelRef(choice); }
    static ShadowModelRef library(RawModelName name) { return ShadowModelRef(std::move(name)); }

    // Parses a stored key: split at the first ":", the kind compared exactly. "builtin:" needs a
    // choice raw value other than "trained"; "library:" needs a safe raw model name (a refused
    // name logs once). Anything else gives none.
    static std::optional<ShadowModelRef> fromKey(std::optional<std::string_view> key);

    bool isBuiltin() const { return std::holds_alternative<RoviroModelChoice>(value_); }
    // The choice of a built-in reference, the name of a library one (none for the other case).
    std::optional<RoviroModelChoice> choice() const;
    // The choice the reference runs as: a library model runs as the trained choice.
    RoviroModelChoice runsAs() const { return choice().value_or(RoviroModelChoice::trained); }
    std::optional<RawModelName> libraryName() const;

    // The stored key. Reads no file.
    std::string key() const;
    // The key as shown in replies, logs and files: a library name not admitted as a model name
    // is replaced by its opaque form. Reads no file.
    std::string outputKey() const;

    // The model's admitted labels (empty when a library manifest cannot be read).
    std::set<std::string> labels() const;
    // A library model's calibration; none for a built-in reference.
    std::optional<RoviroCalibration> calibration() const;

    // The library model folder's manifest and weights (under ModelLibrary::defaultRoot()).
    std::filesystem::path manifestURL() const;
    std::filesystem::path weightsURL() const;

    // What the loader fails with for a library model: "Shadow model unavailable".
    struct LoadError {
        std::string description() const { return "Shadow model unavailable"; }
    };
    using LoadResult = std::expected<std::shared_ptr<RoviroModel>, std::variant<RoviroModelFailure, LoadError>>;
    // Loads nothing until called. Built-in: loadBundled, its failure passed through. Library:
    // RoviroModel::load recording the binding; any failure becomes LoadError. Thread-safe.
    std::function<LoadResult()> loader() const;

    bool operator==(const ShadowModelRef&) const = default;

private:
    explicit ShadowModelRef(RoviroModelChoice choice) : value_(choice) {}
    explicit ShadowModelRef(RawModelName name) : value_(std::move(name)) {}
    std::variant<RoviroModelChoice, RawModelName> value_;
};

}  // namespace burlix

template <>
struct std::hash<burlix::ShadowModelRef> {
    std::size_t operator()(const burlix::ShadowModelRef& ref) const noexcept {
        return std::hash<std::string>{}(ref.key());
    }
};
