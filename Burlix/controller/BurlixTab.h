#pragma once
// BurlixTab: a main-window tab, identified by its raw string: one of 21 fixed tabs, or "sound:"
// followed by a sound's raw name for sounds without a fixed tab. The string is what the window
// stores as its selection under "selectedBurlixTab". Equal when the raw strings are equal.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace burlix {

class BurlixTab {
public:
    // A tab for one of the 21 fixed names, or for "sound:" followed by at least one character;
    // nothing otherwise (compared exactly, case included). The named sound is not looked up.
    static std::optional<BurlixTab> fromRawValue(std::string_view text);
    // The fixed tabs in sidebar order.
    static std::span<const std::string_view> fixedRawValues();

    const std::string& rawValue() const { return rawValue_; }
    bool operator==(const BurlixTab&) const = default;

private:
    explicit BurlixTab(std::string rawValue) : rawValue_(std::move(rawValue)) {}
    std::string rawValue_;
};

}  // namespace burlix
