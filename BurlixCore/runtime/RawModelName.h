#pragma once
// RawModelName: a model name taken from outside (a library folder, a manifest, a setting, a
// journal record, a control command) that is safe to use as a folder name and as a stored
// reference. It exists only through `make`, which applies isSafeName. A plain value.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace burlix {

class RawModelName {
public:
    // The name, or nothing when isSafeName refuses it; a refusal logs
    // "[Burlix] Ignored 1 invalid raw model references".
    static std::optional<RawModelName> make(std::string_view name);

    // Whether a name is safe: not empty; at most 200 user-perceived characters (grapheme
    // clusters, not bytes); not beginning with "."; not the opaque form "model-" followed by 24
    // letters "a"…"p" (the form shown for names that may not be shown); and free of "/", "\",
    // NUL and ":". Everything else passes (spaces, capitals, digits, other scripts, a lone "-").
    // Pure; logs nothing.
    static bool isSafeName(std::string_view name);

    const std::string& value() const { return value_; }

    bool operator==(const RawModelName&) const = default;

private:
    explicit RawModelName(std::string value) : value_(std::move(value)) {}
    std::string value_;
};

// Logs "[Burlix] Ignored %d invalid raw model references" with `count`.
void logIgnoredRawModelReferences(int count);

}  // namespace burlix

template <>
struct std::hash<burlix::RawModelName> {
    std::size_t operator()(const burlix::RawModelName& name) const noexcept {
        return std::hash<std::string>{}(name.value());
    }
};
