#include "Burlix/settings/ControlPrefs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/audio/InputGateOffset.h"
#include "Burlix/clips/ClipMetadataWatcher.h"
#include "Burlix/clips/SpeechDropoutCapture.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/guards/HorseDoubleSpeechVeto.h"
#include "Burlix/review/CatchUpCorner.h"
#include "Burlix/review/CatchUpStack.h"
#include "BurlixCore/clips/InputDevice.h"
#include "BurlixCore/recognizer/ClipHarvest.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Text.h"

namespace burlix::ControlPrefs {

namespace {

using Controller = BurlixController;

std::unexpected<PrefError> refused(std::string text) { return std::unexpected(PrefError{std::move(text)}); }

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// The shortest decimal text of a double as `to_chars` writes it ("512", "0.3").
std::string plainShortest(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

std::vector<CoreAudioInputCapture::Listing> presentDevices() {
    return owners().inputDevices ? owners().inputDevices() : CoreAudioInputCapture::inputDevices();
}

// A name as it may leave the process: itself when admitted, else its identity.
std::string publicName(const std::string& name) {
    return CaptureNameAdmission::displayName(name) ? name : InputDevice::publicIdentifier(name);
}

// The known name equal to `given` or whose identity equals it; `given` unchanged when none does.
std::string resolvedName(const std::string& given, const std::vector<std::string>& known) {
    for (const std::string& name : known) {
        if (name == given || InputDevice::publicIdentifier(name) == given) return name;
    }
    return given;
}

// The store the preference rows read and write: the controller's (installed with it), else the
// application's standard store.
UserDefaults& store(Controller&) { return owners().defaults ? *owners().defaults() : UserDefaults::standard(); }

AppUpdater& updater() { return owners().updater ? owners().updater() : AppUpdater::shared(); }

// --- row builders -------------------------------------------------------------------------

// A Boolean row whose key is also the validator's key.
Pref booleanRow(std::string key, std::string row, std::function<bool(Controller&)> get,
                std::function<void(Controller&, bool)> set) {
    Pref pref{key, std::move(row), std::nullopt, {}, {}};
    pref.get = [get](Controller& c) -> json::Value { return get(c); };
    pref.set = [key, set](Controller& c, const json::Value& value) -> Applied {
        auto accepted = boolean(value, key);
        if (!accepted) return std::unexpected(accepted.error());
        set(c, *accepted);
        return {};
    };
    return pref;
}

Pref defaultsBoolean(std::string key, std::string row, std::string defaultsKey, bool fallback,
                     std::function<void(Controller&, bool)> after = {}) {
    return booleanRow(
        std::move(key), std::move(row),
        [defaultsKey, fallback](Controller& c) { return store(c).boolean(defaultsKey).value_or(fallback); },
        [defaultsKey, after](Controller& c, bool on) {
            (void)store(c).set(defaultsKey, on);
            if (after) after(c, on);
        });
}

// A number row: the validated double goes to `set`.
Pref numberRow(std::string key, std::string row, std::optional<Range> range, std::function<json::Value(Controller&)> get,
               std::function<Applied(Controller&, double)> set) {
    Pref pref{key, std::move(row), std::nullopt, std::move(get), {}};
    pref.set = [key, range, set](Controller& c, const json::Value& value) -> Applied {
        auto accepted = number(value, key, range);
        if (!accepted) return std::unexpected(accepted.error());
        return set(c, *accepted);
    };
    return pref;
}

// A number from a fixed list, stored as a double user default.
Pref oneOfRow(std::string key, std::string row, std::vector<double> entries, std::function<json::Value(Controller&)> get,
              std::function<void(Controller&, double)> set) {
    json::Value listed = json::Value::array();
    for (double entry : entries) listed.push_back(entry);
    Pref pref{key, std::move(row), std::move(listed), std::move(get), {}};
    pref.set = [key, entries, set](Controller& c, const json::Value& value) -> Applied {
        auto accepted = oneOf(value, key, entries);
        if (!accepted) return std::unexpected(accepted.error());
        set(c, *accepted);
        return {};
    };
    return pref;
}

// One of an enumeration's cases by raw value.
template <typename E>
Pref choiceRow(std::string key, std::string row, std::span<const E> cases, std::function<std::string(E)> name,
               std::function<E(Controller&)> get, std::function<void(Controller&, E)> set, bool numeric = false) {
    std::vector<std::string> names;
    json::Value listed = json::Value::array();
    for (E each : cases) {
        names.push_back(name(each));
        if (numeric) {
            listed.push_back(std::stoll(names.back()));
        } else {
            listed.push_back(names.back());
        }
    }
    Pref pref{key, std::move(row), std::move(listed), {}, {}};
    pref.get = [get, name, numeric](Controller& c) -> json::Value {
        const std::string text = name(get(c));
        return numeric ? json::Value(std::stoll(text)) : json::Value(text);
    };
    pref.set = [key, names, cases = std::vector<E>(cases.begin(), cases.end()), set](Controller& c,
                                                                                      const json::Value& value) -> Applied {
        auto index = choice(value, key, names);
        if (!index) return std::unexpected(index.error());
        set(c, cases[*index]);
        return {};
    };
    return pref;
}

// Rows 17 to 21: one field of the Quennivar gate's settings.
template <typename Field>
Pref gateRow(std::string key, std::string row, Range range, Field RoviroSpeechGateSettings::*field) {
    return numberRow(
        key, std::move(row), range,
        [field](Controller& c) -> json::Value { return double((*c.roviroGateSettings).*field); },
        [field](Controller& c, double value) -> Applied {
            RoviroSpeechGateSettings settings = *c.roviroGateSettings;
            if constexpr (std::is_same_v<Field, float>) {
                settings.*field = float(value);
            } else {
                settings.*field = Field(std::trunc(value));
            }
            c.roviroGateSettings.set(settings);
            return {};
        });
}

// Rows 36, 38 and 39: one single-precision field of the partner-lookback settings.
Pref partnerFloatRow(std::string key, std::string row, Range range, float PartnerLookbackSettings::*field) {
    return numberRow(
        key, std::move(row), range, [field](Controller& c) -> json::Value { return double((*c.partnerLookbackSettings).*field); },
        [field](Controller& c, double value) -> Applied {
            PartnerLookbackSettings settings = *c.partnerLookbackSettings;
            settings.*field = float(value);
            c.partnerLookbackSettings.set(settings);
            return {};
        });
}

// A stored double clamped into a range; `fallback` when absent or not finite.
double clampedStored(const UserDefaults& defaults, std::string_view key, double fallback, double lower, double upper) {
    const std::optional<double> stored = defaults.number(key);
    if (!stored || !std::isfinite(*stored)) return fallback;
    return std::clamp(*stored, lower, upper);
}

// The smallest single-precision value a partner score or fraction keeps, as a double.
constexpr double partnerFloor = double(0.05f);

std::vector<Pref> buildTable() {
    std::vector<Pref> rows;
    rows.reserve(55);

    // 1. The microphone, by identity; raw UIDs never leave the process.
    rows.push_back(Pref{
        "microphone", "Audio ▸ Microphone (a device identity, or null for the system default)", std::nullopt,
        [](Controller& c) -> json::Value {
            const std::optional<std::string>& uid = *c.inputDeviceUID;
            return uid ? json::Value(InputDevice::publicIdentifier(*uid)) : json::Value(nullptr);
        },
        [](Controller& c, const json::Value& value) -> Applied {
            if (value.is_null()) {
                c.inputDeviceUID.set(std::nullopt);
                return {};
            }
            const std::vector<CoreAudioInputCapture::Listing> devices = presentDevices();
            if (value.is_string()) {
                const std::string& given = value.get_ref<const std::string&>();
                for (const auto& device : devices) {
                    if (device.uid == given || InputDevice::publicIdentifier(device.uid) == given) {
                        c.inputDeviceUID.set(device.uid);
                        return {};
                    }
                }
            }
            std::vector<std::string> entries;
            for (const auto& device : devices) {
                entries.push_back(InputDevice::publicIdentifier(device.uid) + " (" +
                                  (CaptureNameAdmission::displayName(device.name) ? device.name : "Microphone") + ")");
            }
            return refused("microphone is null or one of: " + joined(entries));
        }});

    // 2. The input buffer.
    static constexpr std::array bufferSizes{AudioBufferSize::frames256, AudioBufferSize::frames512,
                                            AudioBufferSize::frames1024};
    rows.push_back(choiceRow<AudioBufferSize>(
        "inputBuffer", "Audio ▸ Input buffer (frames)", bufferSizes,
        [](AudioBufferSize size) { return std::to_string(frameCount(size)); },
        [](Controller& c) { return *c.audioBufferSize; }, [](Controller& c, AudioBufferSize size) { c.setAudioBufferSize(size); },
        true));

    // 3–4. Sibling microphones.
    rows.push_back(booleanRow(
        "micSiblings", "Audio ▸ Mic siblings ▸ Also record other mics", [](Controller& c) { return c.micSiblingSettings->enabled; },
        [](Controller& c, bool on) {
            MicSiblingSettings settings = *c.micSiblingSettings;
            settings.enabled = on;
            c.micSiblingSettings.set(settings);
        }));
    rows.push_back(Pref{
        "micSiblingChoices", "Audio ▸ Mic siblings, per mic ({device identity: true/false}, merged; null removes a choice)",
        std::nullopt, [](Controller& c) -> json::Value { return publicDeviceKeys(c.micSiblingSettings->choices); },
        [](Controller& c, const json::Value& value) -> Applied {
            if (!value.is_object()) return refused("micSiblingChoices takes {UID: true/false}");
            MicSiblingSettings settings = *c.micSiblingSettings;
            std::vector<std::string> known;
            for (const auto& [uid, chosen] : settings.choices) known.push_back(uid);
            for (const auto& device : presentDevices()) known.push_back(device.uid);
            auto resolve = [&known](const std::string& given) {
                for (const std::string& uid : known) {
                    if (uid == given || InputDevice::publicIdentifier(uid) == given) return uid;
                }
                return given;
            };
            std::map<std::string, bool> choices = settings.choices;
            for (const auto& [key, member] : value.items()) {
                const std::string uid = resolve(key);
                if (member.is_null()) {
                    choices.erase(uid);
                    continue;
                }
                auto accepted = boolean(member, "micSiblingChoices entry");
                if (!accepted) return std::unexpected(accepted.error());
                choices[uid] = *accepted;
            }
            settings.choices = std::move(choices);
            c.micSiblingSettings.set(settings);
            return {};
        }});

    // 5–7. Cards.
    rows.push_back(booleanRow(
        "verdictCards", "Cards ▸ Verdict cards", [](Controller& c) { return *c.falsePositiveBadgeSeconds > 0; },
        [](Controller& c, bool on) { c.falsePositiveBadgeSeconds.set(on ? 4.0 : 0.0); }));
    rows.push_back(choiceRow<BurlixController::PopCards>(
        "popCards", "Cards ▸ Pop cards", BurlixController::allPopCards(),
        [](BurlixController::PopCards cards) { return std::string(BurlixController::rawValue(cards)); },
        [](Controller& c) { return *c.popCards; }, [](Controller& c, BurlixController::PopCards cards) { c.popCards.set(cards); }));
    rows.push_back(numberRow(
        "popCardStillSeconds", "Cards ▸ Pop cards ▸ for N s (when still)", Range{1, 30},
        [](Controller& c) -> json::Value { return *c.popCardStillSeconds; },
        [](Controller& c, double seconds) -> Applied {
            c.popCardStillSeconds.set(std::round(seconds));
            return {};
        }));

    // 8–11. The catch-up stack's placement and behaviour.
    rows.push_back(choiceRow<CatchUpCorner>(
        "stackCorner", "Cards ▸ Corner", allCases<CatchUpCorner>(),
        [](CatchUpCorner corner) { return std::string(rawValue(corner)); },
        [](Controller& c) { return CatchUpStack::corner(store(c)); },
        [](Controller& c, CatchUpCorner corner) {
            CatchUpStack::setCorner(store(c), corner);
            (void)store(c).set("catchUpNudgeX", 0.0);
            (void)store(c).set("catchUpNudgeY", 0.0);
            // Presented again at the new corner, also when the corner did not change.
            if (CatchUpStackSwitch* stack = owners().stackPanel ? owners().stackPanel() : nullptr) {
                stack->hidePanel();
                stack->presentIfNeeded();
            }
        }));
    rows.push_back(booleanRow(
        "stackNewestOnTop", "Cards ▸ Order ▸ Newest on top",
        [](Controller& c) { return store(c).boolean("catchUpNewestOnTop").value_or(true); },
        [](Controller& c, bool on) {
            if (owners().setStackNewestOnTop) {
                owners().setStackNewestOnTop(on);
            } else {
                (void)store(c).set("catchUpNewestOnTop", on);
            }
        }));
    rows.push_back(oneOfRow(
        "stackAutoCollapseSeconds", "Cards ▸ Auto-collapse (0 = never)", {0, 30, 60, 120, 300},
        [](Controller& c) -> json::Value { return CatchUpStack::autoCollapseSeconds(store(c)); },
        [](Controller& c, double seconds) {
            (void)store(c).set("catchUpAutoCollapseSeconds", seconds);
            if (owners().noteStackActivity) owners().noteStackActivity();
        }));
    rows.push_back(oneOfRow(
        "stackSnapDistance", "Cards ▸ Snap distance (points; 0 = never)", {0, 80, 160, 240, 400},
        [](Controller& c) -> json::Value { return CatchUpStack::snapDistance(store(c)); },
        [](Controller& c, double points) { (void)store(c).set("catchUpSnapDistance", points); }));

    // 12–16. Speech.
    rows.push_back(choiceRow<SpeechGate>(
        "speechGate", "Speech ▸ Blocks with", allCases<SpeechGate>(), [](SpeechGate gate) { return std::string(rawValue(gate)); },
        [](Controller& c) { return *c.speechGate; }, [](Controller& c, SpeechGate gate) { c.speechGate.set(gate); }));
    rows.push_back(booleanRow(
        "soundBlockers", "Detection ▸ Blocking ▸ Sound blockers", [](Controller& c) { return *c.soundBlockersEnabled; },
        [](Controller& c, bool on) { c.soundBlockersEnabled.set(on); }));
    rows.push_back(booleanRow(
        "speechLight", "Speech ▸ Speech light", [](Controller& c) { return *c.showsSpeechLight; },
        [](Controller& c, bool on) { c.showsSpeechLight.set(on); }));
    rows.push_back(booleanRow(
        "roviroGateFollowsSpeechLabel", "Speech ▸ Quennivar gate ▸ Follow speech label",
        [](Controller& c) { return *c.roviroGateFollowsSpeechLabel; },
        [](Controller& c, bool on) { c.roviroGateFollowsSpeechLabel.set(on); }));
    rows.push_back(booleanRow(
        "roviroGate", "Speech ▸ Quennivar gate ▸ Publish speech to Quennivar", [](Controller& c) { return *c.roviroGateEnabled; },
        [](Controller& c, bool on) { c.roviroGateEnabled.set(on); }));

    // 17–21. The Quennivar gate's thresholds.
    rows.push_back(gateRow("roviroGateOpensAt", "Speech ▸ Quennivar gate ▸ Opens at (speech confidence)", Range{0.3, 0.95},
                           &RoviroSpeechGateSettings::openConfidence));
    rows.push_back(gateRow("roviroGateOpenFrames", "Speech ▸ Quennivar gate ▸ Opens after (15 ms windows in a row)",
                           Range{1, 20}, &RoviroSpeechGateSettings::openFrames));
    rows.push_back(gateRow("roviroGateClosesBelow",
                           "Speech ▸ Quennivar gate ▸ Closes below (speech confidence; at most Opens at)", Range{0, 0.95},
                           &RoviroSpeechGateSettings::closeConfidence));
    rows.push_back(gateRow("roviroGateHoldsFrames", "Speech ▸ Quennivar gate ▸ Holds for (15 ms windows)", Range{10, 200},
                           &RoviroSpeechGateSettings::closeFrames));
    rows.push_back(gateRow("roviroGatePower", "Speech ▸ Quennivar gate ▸ Power minimum (lowers the classification floor)",
                           Range{0, 1000}, &RoviroSpeechGateSettings::power));

    // 22–24. The horse double's speech veto.
    rows.push_back(numberRow(
        "speechVetoBeforeMs", "Speech ▸ Horse double veto ▸ Before the call (ms)", Range{0, 300},
        [](Controller& c) -> json::Value {
            return clampedStored(store(c), "horseDoubleSpeechVetoBeforeMs", 50, 0, 300);
        },
        [](Controller& c, double ms) -> Applied {
            (void)store(c).set("horseDoubleSpeechVetoBeforeMs", ms);
            return {};
        }));
    rows.push_back(numberRow(
        "speechVetoAfterMs", "Speech ▸ Horse double veto ▸ After the call (ms; the double waits this long)", Range{0, 250},
        [](Controller& c) -> json::Value {
            return clampedStored(store(c), "horseDoubleSpeechVetoAfterMs", 100, 0, 250);
        },
        [](Controller& c, double ms) -> Applied {
            (void)store(c).set("horseDoubleSpeechVetoAfterMs", ms);
            return {};
        }));
    rows.push_back(numberRow(
        "speechVetoRun", "Speech ▸ Horse double veto ▸ Speech run (15 ms windows in a row)", Range{1, 20},
        [](Controller& c) -> json::Value { return HorseDoubleSpeechVeto::run(store(c)); },
        [](Controller& c, double frames) -> Applied {
            (void)store(c).set("horseDoubleSpeechVetoRun", std::int64_t(std::trunc(frames)));
            return {};
        }));

    // 25–29. Lone horse clips, pop clicks and missed calls.
    rows.push_back(numberRow(
        "horseSingleExtensionSeconds", "Clips ▸ Extend lone horse clips (s)", Range{0, 2},
        [](Controller& c) -> json::Value {
            const std::optional<double> stored = store(c).number("horseSingleExtensionSeconds");
            return stored && std::isfinite(*stored) && *stored >= 0 && *stored <= 2 ? *stored : 0.0;
        },
        [](Controller& c, double seconds) -> Applied {
            (void)store(c).set("horseSingleExtensionSeconds", seconds);
            return {};
        }));
    rows.push_back(defaultsBoolean("popDoubleClicks", "Cards ▸ Pop clicks ▸ Pops make double clicks", "popDoubleClicks", false));
    rows.push_back(defaultsBoolean("missedCallHotKey", "Clips ▸ Missed calls ▸ Super+E records a missed call (system-wide)",
                                   "missedCallHotKey", true, [](Controller&, bool on) {
                                       if (owners().setMissedCallHotKeyEnabled) owners().setMissedCallHotKeyEnabled(on);
                                   }));
    rows.push_back(numberRow(
        "missedCallSeconds", "Clips ▸ Missed calls ▸ Save the last (s, 1–8)", Range{1, 8},
        [](Controller& c) -> json::Value { return clampedStored(store(c), "missedCallSeconds", 6, 1, 8); },
        [](Controller& c, double seconds) -> Applied {
            (void)store(c).set("missedCallSeconds", seconds);
            return {};
        }));
    rows.push_back(defaultsBoolean("missedCallOpensFolder", "Clips ▸ Missed calls ▸ Open its folder in the file manager",
                                   "missedCallOpensFolder", true));

    // 30–31. Background harvesting: written to the defaults, reported from the harvest cache.
    for (const auto& [key, row, kind] : {std::tuple{"recordBackground", "Clips ▸ Background ▸ Record loud sounds",
                                                    ClipHarvest::background},
                                         std::tuple{"recordSpeech", "Clips ▸ Background ▸ Record speech", ClipHarvest::speech}}) {
        rows.push_back(booleanRow(
            key, row, [kind](Controller&) { return Harvest::current(kind).enabled; },
            [kind](Controller& c, bool on) {
                (void)store(c).set(Harvest::enabledKey(kind), on);
                Harvest::reload(store(c));
            }));
    }

    // 32. Warned microphones, by name; names not admitted leave as identities.
    rows.push_back(Pref{
        "warnedMicrophones", "Audio ▸ Warn when listening on (mic names; yellow beside the speech light)", std::nullopt,
        [](Controller& c) -> json::Value {
            json::Value list = json::Value::array();
            for (const UserDefaults::Value& entry : store(c).array("warnedMicrophones").value_or(UserDefaults::Value::Array{})) {
                if (const std::string* name = entry.string()) list.push_back(publicName(*name));
            }
            return list;
        },
        [](Controller& c, const json::Value& value) -> Applied {
            const bool strings = value.is_array() && std::ranges::all_of(value, [](const json::Value& e) { return e.is_string(); });
            if (!strings) return refused("warnedMicrophones wants [\"Mic name\", …]");
            std::vector<std::string> known;
            for (const UserDefaults::Value& entry : store(c).array("warnedMicrophones").value_or(UserDefaults::Value::Array{})) {
                if (const std::string* name = entry.string()) known.push_back(*name);
            }
            for (const auto& device : presentDevices()) known.push_back(device.name);
            UserDefaults::Value::Array names;
            for (const json::Value& entry : value) names.emplace_back(resolvedName(entry.get<std::string>(), known));
            (void)store(c).set("warnedMicrophones", std::move(names));
            c.checkLidMic();
            return {};
        }});

    // 33. Per-microphone gate offsets, by name, replaced whole.
    rows.push_back(Pref{
        "inputGateOffsets", "Audio ▸ Per-mic gate offset (level dB by input device name; gates × 10^(dB/20))", std::nullopt,
        [](Controller& c) -> json::Value { return publicDeviceNameKeys(InputGateOffset::offsets(store(c))); },
        [](Controller& c, const json::Value& value) -> Applied {
            std::optional<json::Value> object;
            if (value.is_object()) {
                object = value;
            } else if (value.is_string()) {
                auto parsed = json::parse(value.get_ref<const std::string&>());
                if (parsed && parsed->is_object()) object = std::move(*parsed);
            }
            if (!object) return refused("inputGateOffsets wants {\"Device name\": dB}");
            std::vector<std::string> known;
            for (const auto& [name, offset] : InputGateOffset::offsets(store(c))) known.push_back(name);
            for (const auto& device : presentDevices()) known.push_back(device.name);
            UserDefaults::Dictionary offsets;
            for (const auto& [key, member] : object->items()) {
                std::optional<double> dB;
                if (member.is_boolean()) dB = member.get<bool>() ? 1.0 : 0.0;
                if (member.is_number()) dB = member.get<double>();
                if (!dB || !std::isfinite(*dB) || std::fabs(*dB) > InputGateOffset::maximumOffsetDB) {
                    return refused("inputGateOffsets: a device wants a number of dB within ±40");
                }
                if (*dB != 0) offsets.insert_or_assign(resolvedName(key, known), *dB);
            }
            (void)store(c).set(InputGateOffset::defaultsKey, std::move(offsets));
            return {};
        }});

    // 34–42. Horse calls: the speech veto of doubles and the partner lookback.
    rows.push_back(defaultsBoolean("speechVetoDoubles", "Horse call ▸ Wait for speech before completing a double",
                                   "horseDoubleSpeechVeto", false));
    rows.push_back(booleanRow(
        "partnerLookbackLive", "Horse call ▸ Partner lookback ▸ Acts (also Detection ▸ Horse doubles)",
        [](Controller& c) { return *c.partnerLookbackLive; }, [](Controller& c, bool on) { c.partnerLookbackLive.set(on); }));
    rows.push_back(partnerFloatRow("partnerLookbackMinScore", "Horse call ▸ Partner lookback ▸ Partner score (0.05…1)",
                                   Range{partnerFloor, 1}, &PartnerLookbackSettings::minScore));
    rows.push_back(choiceRow<PartnerLookbackSettings::PowerMode>(
        "partnerLookbackPowerMode",
        "Horse call ▸ Partner lookback ▸ Partner power is a fraction of the horse gate or a fixed power",
        allCases<PartnerLookbackSettings::PowerMode>(),
        [](PartnerLookbackSettings::PowerMode mode) { return std::string(rawValue(mode)); },
        [](Controller& c) { return c.partnerLookbackSettings->powerMode; },
        [](Controller& c, PartnerLookbackSettings::PowerMode mode) {
            PartnerLookbackSettings settings = *c.partnerLookbackSettings;
            settings.powerMode = mode;
            c.partnerLookbackSettings.set(settings);
        }));
    rows.push_back(partnerFloatRow("partnerLookbackMinPowerFraction",
                                   "Horse call ▸ Partner lookback ▸ Partner power, × the horse gate (fraction mode; 0.05…1)",
                                   Range{partnerFloor, 1}, &PartnerLookbackSettings::minPowerFraction));
    rows.push_back(partnerFloatRow("partnerLookbackMinPower", "Horse call ▸ Partner lookback ▸ Partner power (absolute mode; 1…5000)",
                                   Range{1, 5000}, &PartnerLookbackSettings::minPower));
    rows.push_back(numberRow(
        "partnerLookbackMinSeparationMs", "Horse call ▸ Partner lookback ▸ Separation from (ms, 30…250)",
        Range{PartnerLookbackSettings::minSeparationRange.lowerBound, PartnerLookbackSettings::minSeparationRange.upperBound},
        [](Controller& c) -> json::Value { return c.partnerLookbackSettings->minSeparationMs; },
        [](Controller& c, double ms) -> Applied {
            PartnerLookbackSettings settings = *c.partnerLookbackSettings;
            if (ms > settings.maxSeparationMs) {
                return refused("partnerLookbackMinSeparationMs must not exceed partnerLookbackMaxSeparationMs");
            }
            settings.minSeparationMs = ms;
            c.partnerLookbackSettings.set(settings);
            return {};
        }));
    rows.push_back(numberRow(
        "partnerLookbackMaxSeparationMs",
        "Horse call ▸ Partner lookback ▸ Separation to (ms, 100…" +
            std::to_string(std::int64_t(PartnerLookbackSettings::maxSeparationCapMs)) + ")",
        Range{PartnerLookbackSettings::maxSeparationRange.lowerBound, PartnerLookbackSettings::maxSeparationRange.upperBound},
        [](Controller& c) -> json::Value { return c.partnerLookbackSettings->maxSeparationMs; },
        [](Controller& c, double ms) -> Applied {
            PartnerLookbackSettings settings = *c.partnerLookbackSettings;
            if (ms < settings.minSeparationMs) {
                return refused("partnerLookbackMaxSeparationMs must not be below partnerLookbackMinSeparationMs");
            }
            settings.maxSeparationMs = ms;
            c.partnerLookbackSettings.set(settings);
            return {};
        }));
    rows.push_back(choiceRow<PartnerLookbackSettings::Direction>(
        "partnerLookbackDirection", "Horse call ▸ Partner lookback ▸ Partner side", allCases<PartnerLookbackSettings::Direction>(),
        [](PartnerLookbackSettings::Direction direction) { return std::string(rawValue(direction)); },
        [](Controller& c) { return c.partnerLookbackSettings->direction; },
        [](Controller& c, PartnerLookbackSettings::Direction direction) {
            PartnerLookbackSettings settings = *c.partnerLookbackSettings;
            settings.direction = direction;
            c.partnerLookbackSettings.set(settings);
        }));

    // 43–46. Dips, singles and the FLAC metadata sync.
    rows.push_back(defaultsBoolean("roomRelativeDip", "Horse call ▸ Split calls on a dip above the room (off: the dip from zero)",
                                   "roomRelativeDip", false));
    rows.push_back(defaultsBoolean("speechVetoSingles", "Clips ▸ Horse singles ▸ File singles that overlap speech under Speech",
                                   "horseSpeechVeto", true));
    auto reapplyWatcher = [](Controller&, bool) {
        if (owners().applyClipMetadataWatcher) {
            owners().applyClipMetadataWatcher();
        } else {
            ClipMetadataWatcher::shared().apply();
        }
    };
    rows.push_back(defaultsBoolean("flacMetadataSync", "Clips ▸ FLAC metadata ▸ Keep each clip's FLAC metadata in sync",
                                   "flacMetadataSync", false, [reapplyWatcher](Controller& c, bool on) {
                                       if (on) (void)store(c).remove("flacMetadataSyncStopped");
                                       reapplyWatcher(c, on);
                                   }));
    rows.push_back(defaultsBoolean("observeExternalClipTags",
                                   "Clips ▸ FLAC metadata ▸ Observe external tag changes in the file manager",
                                   "observeExternalClipTags", true, reapplyWatcher));

    // 47–51. Speech dropouts and transcription.
    rows.push_back(booleanRow(
        "speechDropouts", "Clips ▸ Speech dropouts ▸ Record",
        [](Controller& c) { return SpeechDropoutCapture::isEnabled(&store(c)); },
        [](Controller& c, bool on) {
            (void)store(c).set("captureSpeechDropout", on);
            SpeechDropoutCapture::setEnabled(on);
        }));
    rows.push_back(oneOfRow(
        "speechDropoutSpacing", "Clips ▸ Speech dropouts ▸ At most (seconds between clips)",
        {SpeechDropoutCapture::spacingChoices.begin(), SpeechDropoutCapture::spacingChoices.end()},
        [](Controller& c) -> json::Value { return SpeechDropoutCapture::spacingSeconds(store(c)); },
        [](Controller& c, double seconds) { (void)store(c).set("speechDropoutSpacing", seconds); }));
    rows.push_back(defaultsBoolean("transcribeDropouts", "Clips ▸ Speech dropouts ▸ Transcribe", "transcribeSpeechDropout", false));
    rows.push_back(defaultsBoolean("transcribeClips", "Clips ▸ Transcription", "transcribeClips", true));
    rows.push_back(Pref{
        "transcriptionModel", "Clips ▸ Transcription ▸ Model (an OpenAI transcription model ID)", std::nullopt,
        [](Controller& c) -> json::Value { return store(c).string("transcriptionModel").value_or("gpt-transcribe"); },
        [](Controller& c, const json::Value& value) -> Applied {
            if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
                return refused("transcriptionModel takes a model ID");
            }
            (void)store(c).set("transcriptionModel", value.get<std::string>());
            return {};
        }});

    // 52–53. Following the newest model.
    rows.push_back(booleanRow(
        "latestModel", "Models ▸ Live model ▸ Always use the latest model",
        [](Controller& c) {
            return owners().followsLatestModel ? owners().followsLatestModel()
                                               : store(c).boolean("modelAutoLatest").value_or(false);
        },
        [](Controller& c, bool on) {
            if (owners().setFollowsLatestModel) {
                owners().setFollowsLatestModel(on);
            } else {
                (void)store(c).set("modelAutoLatest", on);
            }
        }));
    rows.push_back(oneOfRow(
        "catalogRefreshHours", "Models ▸ Check catalog (hours)", {1, 6, 24},
        [](Controller& c) -> json::Value {
            if (owners().catalogRefreshHours) return owners().catalogRefreshHours();
            const std::optional<double> stored = store(c).number("modelRefreshHours");
            return stored && *stored > 0 ? *stored : 6.0;
        },
        [](Controller& c, double hours) {
            if (owners().setCatalogRefreshHours) {
                owners().setCatalogRefreshHours(hours);
            } else {
                (void)store(c).set("modelRefreshHours", hours);
            }
        }));

    // 54–55. Updates.
    rows.push_back(booleanRow(
        "checkUpdates", "Updates ▸ Check for updates automatically", [](Controller&) { return *updater().checksAutomatically; },
        [](Controller&, bool on) { updater().checksAutomatically.set(on); }));
    rows.push_back(booleanRow(
        "installUpdatesWhenIdle", "Updates ▸ Install automatically when idle", [](Controller&) { return *updater().installsWhenIdle; },
        [](Controller&, bool on) { updater().installsWhenIdle.set(on); }));
    return rows;
}

}  // namespace

const std::vector<Pref>& all() {
    static std::once_flag once;
    static std::vector<Pref> rows;
    std::call_once(once, [] { rows = buildTable(); });
    return rows;
}

const Pref* find(std::string_view key) {
    for (const Pref& pref : all()) {
        if (pref.key == key) return &pref;
    }
    return nullptr;
}

Owners& owners() {
    static Owners installed;
    return installed;
}

// --- validators ---------------------------------------------------------------------------------

std::expected<bool, PrefError> boolean(const json::Value& value, std::string_view key) {
    if (!value.is_boolean()) return refused(std::string(key) + " takes true or false");
    return value.get<bool>();
}

std::expected<double, PrefError> number(const json::Value& value, std::string_view key, std::optional<Range> range) {
    if (!value.is_number()) return refused(std::string(key) + " takes a number");
    const double given = value.get<double>();
    if (range && !(given >= range->lower && given <= range->upper)) {
        return refused(std::string(key) + " is " + shortestText(range->lower) + "…" + shortestText(range->upper));
    }
    return given;
}

std::expected<double, PrefError> oneOf(const json::Value& value, std::string_view key, std::span<const double> entries) {
    auto given = number(value, key);
    if (!given) return given;
    for (double entry : entries) {
        if (entry == *given) return entry;
    }
    std::vector<std::string> texts;
    for (double entry : entries) texts.push_back(text::formatNumber(entry));
    return refused(std::string(key) + " is one of: " + joined(texts));
}

std::expected<std::size_t, PrefError> choice(const json::Value& value, std::string_view key, std::span<const std::string> names) {
    std::optional<std::string> text;
    if (value.is_string()) text = value.get<std::string>();
    if (value.is_number()) text = plainShortest(value.get<double>());
    if (text) {
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (names[index] == *text) return index;
        }
    }
    return refused(std::string(key) + " is one of: " + joined({names.begin(), names.end()}));
}

std::string shortestText(double value) {
    std::string text = plainShortest(value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// --- device keys --------------------------------------------------------------------------------

json::Value publicDeviceKeys(const std::map<std::string, bool>& byUID) {
    json::Value keyed = json::Value::object();
    for (const auto& [uid, chosen] : byUID) keyed[InputDevice::publicIdentifier(uid)] = chosen;
    return keyed;
}

json::Value publicDeviceNameKeys(const std::map<std::string, double, std::less<>>& byName) {
    json::Value keyed = json::Value::object();
    for (const auto& [name, value] : byName) keyed[publicName(name)] = value;
    return keyed;
}

// --- the "prefs" command ------------------------------------------------------------------------

json::Value handle(const json::Value& request, BurlixController& controller) {
    const auto set = request.find("set");
    if (set != request.end()) {
        if (!set->is_object()) return BurlixControlServer::failure("set takes {pref: value, …}");
        std::vector<std::string> unknown;
        for (const auto& [key, value] : set->items()) {
            if (find(key) == nullptr) unknown.push_back(key);
        }
        if (!unknown.empty()) {
            std::ranges::sort(unknown);
            std::vector<std::string> keys;
            for (const Pref& pref : all()) keys.push_back(pref.key);
            return BurlixControlServer::failure("unknown pref " + joined(unknown) + "; prefs: " + joined(keys));
        }
        // Table order, not the request's: the minimum separation is always tried first.
        for (const Pref& pref : all()) {
            const auto member = set->find(pref.key);
            if (member == set->end()) continue;
            if (auto applied = pref.set(controller, *member); !applied) {
                return BurlixControlServer::failure(applied.error().errorDescription);
            }
        }
    }
    json::Value listing = json::Value::array();
    for (const Pref& pref : all()) {
        json::Value row{{"key", pref.key}, {"row", pref.row}, {"value", pref.get(controller)}};
        if (pref.choices) row["choices"] = *pref.choices;
        listing.push_back(std::move(row));
    }
    return json::Value{{"ok", true}, {"prefs", std::move(listing)}};
}

// --- the settings pages' access -----------------------------------------------------------------

bool Access::hasEntry(std::string_view key) const { return find(key) != nullptr; }

std::optional<bool> Access::boolean(std::string_view key) const {
    const Pref* pref = find(key);
    const std::shared_ptr<BurlixController> controller = controller_.lock();
    if (pref == nullptr || controller == nullptr) return std::nullopt;
    const json::Value value = pref->get(*controller);
    return value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
}

void Access::setBoolean(std::string_view key, bool value) {
    const Pref* pref = find(key);
    const std::shared_ptr<BurlixController> controller = controller_.lock();
    if (pref != nullptr && controller != nullptr) (void)pref->set(*controller, json::Value(value));
}

}  // namespace burlix::ControlPrefs
