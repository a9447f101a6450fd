#pragma once
// SettingDescriptor: one row of the settings table: a per-sound setting or a global preference,
// with where it sits on the page, how it is shown, which sounds it applies to, the range a stored
// number must keep, its default for a sound and how its value is read and written. Values travel
// between the rows, the control socket and the stored settings as a `SettingValue`.
//
// Plain immutable values and pure functions; any thread. `capabilities` reads the model's
// calibration, which RoviroCalibration caches behind its own lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

// A closed range of doubles, both ends included.
struct ClosedRange {
    double lower = 0;
    double upper = 0;
    bool contains(double value) const { return value >= lower && value <= upper; }
    bool operator==(const ClosedRange&) const = default;
};

// Option sets over a signed 64-bit raw value; equality is that of the raw values.
template <typename Derived>
struct RawOptionSet {
    std::int64_t rawValue = 0;
    constexpr bool contains(Derived other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool intersects(Derived other) const { return (rawValue & other.rawValue) != 0; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr void insert(Derived other) { rawValue |= other.rawValue; }
    constexpr void remove(Derived other) { rawValue &= ~other.rawValue; }
    friend constexpr Derived operator|(Derived a, Derived b) { return Derived{{a.rawValue | b.rawValue}}; }
    friend constexpr bool operator==(Derived a, Derived b) { return a.rawValue == b.rawValue; }
};

// What a sound is and does, as far as its settings rows care.
struct SoundCapabilities : RawOptionSet<SoundCapabilities> {
    static const SoundCapabilities recognition, actions, blockerOnly, continuous, discrete, plainActions,
        plainRecognition, calibrated, generic, compound, tunedComponents, insertUtterance, insertOrSend;
};
inline constexpr SoundCapabilities SoundCapabilities::recognition{{1}}, SoundCapabilities::actions{{2}},
    SoundCapabilities::blockerOnly{{4}}, SoundCapabilities::continuous{{8}}, SoundCapabilities::discrete{{16}},
    SoundCapabilities::plainActions{{32}}, SoundCapabilities::plainRecognition{{64}},
    SoundCapabilities::calibrated{{128}}, SoundCapabilities::generic{{256}}, SoundCapabilities::compound{{512}},
    SoundCapabilities::tunedComponents{{1024}}, SoundCapabilities::insertUtterance{{2048}},
    SoundCapabilities::insertOrSend{{4096}};

// The capabilities that follow from the sound alone: recognition, actions, blocker-only,
// continuous or discrete, generic; nothing from settings or a model.
SoundCapabilities staticCapabilities(const RoviroSound& sound);

// The capabilities of `sound` with these settings under `model`: the static ones, calibrated
// when the model's calibration holds two or more points for the sound, the insert bits of its
// action, compound (which drops the plain, calibrated and generic bits) and tuned components.
SoundCapabilities capabilities(const RoviroSound& sound, const RoviroSoundSettings& settings,
                               RoviroModelChoice model);
// The same with the number of the sound's calibration points given (0 without a calibration).
SoundCapabilities capabilities(const RoviroSound& sound, const RoviroSoundSettings& settings,
                               std::size_t calibrationPoints);

struct SettingFlags : RawOptionSet<SettingFlags> {
    static const SettingFlags lowersFloor, catchRateBound, optionalValue;
};
inline constexpr SettingFlags SettingFlags::lowersFloor{{1}}, SettingFlags::catchRateBound{{2}},
    SettingFlags::optionalValue{{4}};

// How a row is shown, in shown units (stored value × scale).
struct SettingPresentation {
    struct Choice {
        std::optional<std::string> value;  // absent: "not set"
        std::string title;
        bool operator==(const Choice&) const = default;
    };
    std::string label;
    std::string help;  // may hold "{sound}"; empty when none
    std::string unit;
    double scale = 1;
    ClosedRange range{0, 1};
    std::optional<double> step;
    std::optional<ClosedRange> entryRange;
    std::optional<ClosedRange> typical;
    std::optional<double> ticks;
    std::string identifierSuffix;
    std::vector<Choice> choices;
    bool operator==(const SettingPresentation&) const = default;
};

// The value a row exchanges. Numbers compare as doubles (NaN equals nothing); `string` holds an
// optional text (absent: not set); every `structured` equals every other.
class SettingValue {
public:
    struct Structured {
        bool operator==(const Structured&) const { return true; }
    };
    static SettingValue number(double value) { return SettingValue(std::in_place_type<double>, value); }
    static SettingValue boolean(bool value) { return SettingValue(std::in_place_type<bool>, value); }
    static SettingValue string(std::optional<std::string> value) {
        return SettingValue(std::in_place_type<std::optional<std::string>>, std::move(value));
    }
    static SettingValue structured() { return SettingValue(std::in_place_type<Structured>); }

    const double* numberValue() const { return std::get_if<double>(&storage_); }
    const bool* boolValue() const { return std::get_if<bool>(&storage_); }
    const std::optional<std::string>* stringValue() const { return std::get_if<std::optional<std::string>>(&storage_); }
    bool isStructured() const { return std::holds_alternative<Structured>(storage_); }

    friend bool operator==(const SettingValue& a, const SettingValue& b) { return a.storage_ == b.storage_; }

private:
    using Storage = std::variant<double, bool, std::optional<std::string>, Structured>;
    // Each value is made in place: moving a whole variant in, GCC loses track of which member is
    // live and warns that the text's optional may be read uninitialised.
    template <typename T, typename... Arguments>
    explicit SettingValue(std::in_place_type_t<T> type, Arguments&&... arguments)
        : storage_(type, std::forward<Arguments>(arguments)...) {}
    Storage storage_;
};

struct SettingDescriptor {
    enum class Scope { sound, global };
    enum class Tier { basic, advanced };
    enum class Section {
        general, sequence, thresholds, timing, blocking, cards, capture, partnerLookback,
        quennivarGate, compound, componentTiming, insertSend,
    };

    // `custom` names a view of the settings rows; the other kinds are plain controls.
    struct Renderer {
        enum class Kind { custom, slider, toggle, segmented, picker };
        Kind kind = Kind::slider;
        std::string name;  // for `custom` only
        static Renderer custom(std::string name) { return {Kind::custom, std::move(name)}; }
        static Renderer of(Kind kind) { return {kind, {}}; }
        bool operator==(const Renderer&) const = default;
    };

    // How the value is read and written: through the sound's settings record, or as the control
    // preference named `key`.
    struct SoundAccessor {
        std::function<SettingValue(const RoviroSoundSettings&, const RoviroSound&)> get;
        // Leaves the record unchanged for a value case it does not handle.
        std::function<void(RoviroSoundSettings&, const RoviroSound&, const SettingValue&)> set;
    };
    struct PrefAccessor {
        std::string key;
    };
    using Accessor = std::variant<SoundAccessor, PrefAccessor>;

    struct Variant {
        SoundCapabilities when;
        std::function<void(SettingPresentation&)> patch;
    };

    SettingDescriptor(std::string id, Scope scope, Section section, Accessor accessor)
        : id_(std::move(id)), scope_(scope), section_(section), accessor_(std::move(accessor)) {}

    const std::string& id() const { return id_; }
    Scope scope() const { return scope_; }
    Section section() const { return section_; }
    const Accessor& accessor() const { return accessor_; }

    Tier tier = Tier::basic;
    SettingPresentation presentation;
    Renderer renderer;
    SettingFlags flags;
    SoundCapabilities requiredCapabilities;  // all must be present
    SoundCapabilities excludedCapabilities;  // none may be present
    std::vector<Variant> variants;  // applied in order
    std::optional<ClosedRange> valid;  // stored units
    std::function<SettingValue(const RoviroSound&)> defaultValue;

    // The presentation adjusted to a sound with `caps`: every variant whose `when` lies in caps,
    // in order; then, for a power threshold, the classification-floor sentence appended to the
    // help, which is trimmed of spaces and tabs at both ends.
    SettingPresentation presentationFor(SoundCapabilities caps) const;

private:
    std::string id_;
    Scope scope_;
    Section section_;
    Accessor accessor_;
};

std::string_view rawValue(SettingDescriptor::Scope scope);
std::string_view rawValue(SettingDescriptor::Tier tier);
std::string_view rawValue(SettingDescriptor::Section section);
// Every section in declaration order.
const std::vector<SettingDescriptor::Section>& allSections();
std::optional<SettingDescriptor::Section> sectionFromRawValue(std::string_view text);

// Row ids that a particular sound gains or loses beyond what its capabilities select.
struct SoundSettingOverrides {
    std::set<std::string> adds;
    std::set<std::string> removes;
};

}  // namespace burlix
