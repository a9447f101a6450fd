#pragma once
// BurlixTab: a main-window tab, identified by its raw string: one of 21 fixed tabs, or "sound:"
// followed by a sound's raw name for sounds without a fixed tab. The string is what the window
// stores as its selection under "selectedBurlixTab". Equal when the raw strings are equal, and
// hashed by the raw string alone.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

class BurlixTab {
public:
    // A tab for one of the 21 fixed names, or for "sound:" followed by at least one character;
    // nothing otherwise (compared exactly, case included). The named sound is not looked up.
    static std::optional<BurlixTab> fromRawValue(std::string_view text);
    // The fixed tabs' names in sidebar order.
    static std::span<const std::string_view> fixedRawValues();
    // The 21 fixed tabs in sidebar order; per-sound tabs are never listed.
    static const std::vector<BurlixTab>& allCases();

    // The tab of a sound: its fixed tab where it has one ("Roviro Hiss" for the hiss label), else
    // "sound:" followed by its raw name, verbatim.
    static BurlixTab fromSound(const RoviroSound& sound);
    // The tabs of the model's blocker-only sounds (speech, background) in the model's order.
    static std::vector<BurlixTab> blockerTabs(RoviroModelChoice model);

    const std::string& rawValue() const { return rawValue_; }
    // The sound the tab is about: the mapped sound of a fixed sound tab, the named sound of a
    // per-sound tab (a stored "sound:pop" included), none for "Live sounds", "Verdicts", "Hiss"
    // (the template hiss page) and "Settings".
    std::optional<RoviroSound> sound() const;

    bool operator==(const BurlixTab&) const = default;

private:
    explicit BurlixTab(std::string rawValue) : rawValue_(std::move(rawValue)) {}
    std::string rawValue_;
};

}  // namespace burlix

template <>
struct std::hash<burlix::BurlixTab> {
    std::size_t operator()(const burlix::BurlixTab& tab) const noexcept { return std::hash<std::string>()(tab.rawValue()); }
};
