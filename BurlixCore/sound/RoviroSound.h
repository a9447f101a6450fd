#pragma once
// RoviroSound: one sound that a noise model can report, named by the model's label for it.
// Seventeen sounds are built in; labels of trained or installed models join them once they are
// registered with RoviroSoundRegistry. Per-sound records everywhere refer to their sound through
// this type.
//
// A sound is a plain value: equal when the raw values are equal, hashed by the raw value alone.
// There is no natural order; containers that need one (RoviroSoundSet, RoviroSoundMap) sort by raw
// value as plain text, which is also the order the recogniser uses wherever it sorts sounds.
//
// Any thread may use it. Built-ins are answered from static tables without taking the registry
// lock; other sounds consult the registry.
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json.h"

namespace burlix {

class RoviroSound {
public:
    // Makes a sound from any text, without checking it (a model's label as spelled).
    explicit RoviroSound(std::string label) : rawValue_(std::move(label)) {}

    // Makes a sound only from an accepted text: a built-in raw value or a label registered in this
    // process. For any other text it first asks for the trained-model summary (which registers the
    // trained model's labels) and then looks again; it never holds the registry lock while asking.
    static std::optional<RoviroSound> fromRawValue(std::string_view text);

    const std::string& rawValue() const { return rawValue_; }

    // The seventeen built-ins in catalogue order (defined below the class). Do not read them from
    // initialisers of other namespace-scope statics: their construction order is not fixed.
    static const RoviroSound pop, cluck, hiss, hum, shush, horseCall, rollingR, gulp, guttural,
        blowingAirThroughLips, fBlowingThroughTeeth, zzh, bell, bell2, harmonica, speech, background;

    // The built-ins in catalogue order.
    static const std::vector<RoviroSound>& builtIn();
    // builtIn() followed by the registry's extra sounds as they are at the moment of the call.
    static std::vector<RoviroSound> allCases();

    bool isBuiltIn() const;
    // Held sounds with a start and a release. Built-ins from the catalogue; any other sound from
    // the registry's display information (false without information).
    bool isContinuous() const;
    // "speech" and "background": they only block other sounds and never act on their own.
    bool isBlockerOnly() const;
    // False exactly for "pop" and "cluck", which have a matcher of their own.
    bool isMatchedGenerically() const;
    // False exactly for "pop", whose thresholds live in the recogniser settings.
    bool usesRecognitionSettings() const;
    // False for "pop", "speech" and "background".
    bool usesSoundActions() const;

    // Display texts: the catalogue first, then the registry's display information, then the rules.
    std::string title() const;
    std::string plotName() const;
    std::string plotPlural() const;

    // The title rule for labels without a title of their own: "_" and "-" become spaces and the
    // first character is upper-cased. Looks nothing up.
    static std::string title(std::string_view label);

    // A sound is coded as its raw value. Decoding takes any text without the acceptance check.
    json::Value toJSON() const;
    static std::expected<RoviroSound, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const RoviroSound& other) const = default;

    // Orders sounds by raw value as plain text.
    struct RawValueOrder {
        bool operator()(const RoviroSound& a, const RoviroSound& b) const { return a.rawValue_ < b.rawValue_; }
    };

private:
    std::string rawValue_;
};

inline const RoviroSound RoviroSound::pop{"pop"};
inline const RoviroSound RoviroSound::cluck{"cluck"};
inline const RoviroSound RoviroSound::hiss{"hiss"};
inline const RoviroSound RoviroSound::hum{"hum"};
inline const RoviroSound RoviroSound::shush{"shush"};
inline const RoviroSound RoviroSound::horseCall{"horse_call"};
inline const RoviroSound RoviroSound::rollingR{"rolling-rs"};
inline const RoviroSound RoviroSound::gulp{"gulp"};
inline const RoviroSound RoviroSound::guttural{"guttural"};
inline const RoviroSound RoviroSound::blowingAirThroughLips{"blowing_air_through_lips"};
inline const RoviroSound RoviroSound::fBlowingThroughTeeth{"f_blowing_through_teeth"};
inline const RoviroSound RoviroSound::zzh{"zzh"};
inline const RoviroSound RoviroSound::bell{"bell"};
inline const RoviroSound RoviroSound::bell2{"bell2"};
inline const RoviroSound RoviroSound::harmonica{"harmonica"};
inline const RoviroSound RoviroSound::speech{"speech"};
inline const RoviroSound RoviroSound::background{"background"};

// Sets and maps of sounds iterate in raw-value order, so what they write is stable.
using RoviroSoundSet = std::set<RoviroSound, RoviroSound::RawValueOrder>;
template <typename T>
using RoviroSoundMap = std::map<RoviroSound, T, RoviroSound::RawValueOrder>;

}  // namespace burlix

template <>
struct std::hash<burlix::RoviroSound> {
    std::size_t operator()(const burlix::RoviroSound& sound) const noexcept {
        return std::hash<std::string>{}(sound.rawValue());
    }
};
