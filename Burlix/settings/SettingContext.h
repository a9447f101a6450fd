#pragma once
// SettingContext: what one generic settings row needs (its table row, the controller, the sound
// and the sound's capabilities when the rows were listed) and the reads and writes through which
// its control edits the setting. A sound row reads the sound's settings afresh on every read and
// writes by changing the one value in a fresh copy and storing the whole record through the
// controller (catch rates are not applied again). A preference row goes through the control
// preferences instead.
//
// Main actor only, like the controller. A context holds the controller weakly: once it is gone
// reads give 0, false and no text, and writes do nothing.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/settings/SettingDescriptor.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

class BurlixController;

// The control preferences as the settings rows reach them, by key. Until something binds the
// control preferences here no key has an entry: such a row reads false and its writes change
// nothing.
class PreferenceAccess {
public:
    virtual ~PreferenceAccess() = default;
    virtual bool hasEntry(std::string_view key) const = 0;
    // The preference's value when it is a Boolean; none otherwise.
    virtual std::optional<bool> boolean(std::string_view key) const = 0;
    // Sets it; a failure is dropped (the row shows the actual value at its next refresh).
    virtual void setBoolean(std::string_view key, bool value) = 0;
};

struct SettingContext {
    const SettingDescriptor* descriptor = nullptr;
    std::weak_ptr<BurlixController> controller;
    RoviroSound sound;
    SoundCapabilities caps;
    PreferenceAccess* preferences = nullptr;  // none bound: no key has an entry

    // The help shown when a row's cutoff follows the catch rate.
    static constexpr std::string_view catchRateHelp = "Set by the catch rate. Choose Fixed cutoff to set it by hand.";

    // The descriptor's presentation for `caps`.
    SettingPresentation presentation() const;

    // In the units shown (the stored number × the presentation's scale); 0 for any other kind
    // of value or a preference row.
    double number() const;
    void setNumber(double shown) const;
    bool boolean() const;
    void setBoolean(bool value) const;
    std::optional<std::string> string() const;
    void setString(std::optional<std::string> value) const;

    // The row's cutoff follows the catch rate: its help says so and a slider is disabled.
    bool followsCatchRate() const;
    // The catch-rate sentence while `followsCatchRate`, else the presentation's help with every
    // "{sound}" replaced by the sound's title in lower case.
    std::string help() const;
    // "blocker" for speech and background, else "roviroSound"; then the identifier suffix.
    std::string identifier() const;

    // The capabilities of the sound with its current settings under the live model; the
    // sound's static ones without a controller.
    static SoundCapabilities capabilitiesOf(const BurlixController* controller, const RoviroSound& sound);
    // The rows to draw for a section: the registry's rows with a plain control, and of the rows
    // naming one custom view only the first (it stands for all of them).
    static std::vector<const SettingDescriptor*> rows(const RoviroSound& sound, SoundCapabilities caps,
                                                      SettingDescriptor::Section section);

private:
    const SettingDescriptor::SoundAccessor* soundAccessor() const;
    const SettingDescriptor::PrefAccessor* prefAccessor() const;
    // Reads the sound's settings, hands them to `edit` and stores the result.
    template <typename Edit>
    void store(Edit edit) const;
};

}  // namespace burlix
