#pragma once
// ClipMetadataPrivacy: the allow-list of clip metadata. A clip's sidecar may hold anything the
// application ever recorded about a detection; only what this allow-list names may leave it (into
// the FLAC file's embedded metadata and Vorbis comments, journal payloads, Finder-tag records,
// logs and uploads). For every permitted key it says what shape the value must have and, for
// text, which value rule it must pass. Whatever does not pass is dropped silently: nothing here
// reports an error, and nothing here can stop the program on any input.
//
// Every table is built once on first use (thread-safe) and never changes afterwards, except the
// two start-up lists `additionalSoundNames` and `soundSuffixes`, which only the launch hook writes,
// before any other thread runs. All functions are pure and may run on any thread at once.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json.h"

namespace burlix::ClipMetadataPrivacy {

// The value rule of a text field. `oneOf` is the only rule with a payload (its word set); every
// other rule is one of the constants below, so `Rule::day` names the day rule.
struct Rule {
    enum class Kind {
        oneOf,            // one of the listed words, exactly
        uuid,             // a UUID in text form
        isoDate,          // an ISO 8601 date and time
        compactStamp,     // "yyyyMMdd-HHmmss"
        day,              // "yyyy-MM-dd" (no calendar check)
        hex,              // 7 to 64 lower-case hexadecimal digits
        sha256,           // exactly 64 lower-case hexadecimal digits
        changeID,         // 8 to 32 letters from k to z
        appVersion,       // 1 to 4 numeric parts, optionally " (build)"
        sound,            // an admitted sound name
        model,            // an admitted model name
        detector,         // a known detector name, or "shadow:" and a model name
        deviceUID,        // an input device identifier of a known harmless form
        captureStem,      // a clip file name of a safe capture-name form
        areaSource,       // "zarn-marks" or "auto:" and a short word
        tag,              // an approved Finder tag name
        trimBackupRunID,  // a UUID
        trimBackupPath,   // known folder names, then a safe clip name
    };

    Kind kind = Kind::oneOf;
    std::shared_ptr<const std::set<std::string, std::less<>>> words;  // oneOf only

    static Rule oneOf(std::set<std::string, std::less<>> words);

    // Same case, and for `oneOf` the same words.
    bool operator==(const Rule& other) const {
        if (kind != other.kind) return false;
        if (!words || !other.words) return words == other.words;
        return *words == *other.words;
    }

    static const Rule uuid, isoDate, compactStamp, day, hex, sha256, changeID, appVersion, sound, model,
        detector, deviceUID, captureStem, areaSource, tag, trimBackupRunID, trimBackupPath;
};

inline const Rule Rule::uuid{Rule::Kind::uuid, nullptr};
inline const Rule Rule::isoDate{Rule::Kind::isoDate, nullptr};
inline const Rule Rule::compactStamp{Rule::Kind::compactStamp, nullptr};
inline const Rule Rule::day{Rule::Kind::day, nullptr};
inline const Rule Rule::hex{Rule::Kind::hex, nullptr};
inline const Rule Rule::sha256{Rule::Kind::sha256, nullptr};
inline const Rule Rule::changeID{Rule::Kind::changeID, nullptr};
inline const Rule Rule::appVersion{Rule::Kind::appVersion, nullptr};
inline const Rule Rule::sound{Rule::Kind::sound, nullptr};
inline const Rule Rule::model{Rule::Kind::model, nullptr};
inline const Rule Rule::detector{Rule::Kind::detector, nullptr};
inline const Rule Rule::deviceUID{Rule::Kind::deviceUID, nullptr};
inline const Rule Rule::captureStem{Rule::Kind::captureStem, nullptr};
inline const Rule Rule::areaSource{Rule::Kind::areaSource, nullptr};
inline const Rule Rule::tag{Rule::Kind::tag, nullptr};
inline const Rule Rule::trimBackupRunID{Rule::Kind::trimBackupRunID, nullptr};
inline const Rule Rule::trimBackupPath{Rule::Kind::trimBackupPath, nullptr};

struct Shape;
// A map from key to the shape its value must have (an object's members, or a whole schema).
using Schema = std::map<std::string, Shape, std::less<>>;

// The shape of a JSON value. Nodes are immutable and shared: copying a shape is cheap.
struct Shape {
    enum class Kind {
        string,      // text passing `rule`
        object,      // an object: only the listed keys survive, each cleaned by its shape
        array,       // an array: elements cleaned by the element shape
        number,      // a finite number that is not a Boolean
        boolean,     // a Boolean
        interval,    // [start, end] of finite numbers with end >= start
        trimBackup,  // exactly {runID, relativePath}
    };

    Kind kind = Kind::number;
    Rule rule;                                // string
    std::shared_ptr<const Schema> members;    // object
    std::shared_ptr<const Shape> element;     // array

    static Shape string(Rule rule);
    static Shape object(Schema members);
    static Shape array(Shape element);
    static Shape number();
    static Shape boolean();
    static Shape interval();
    static Shape trimBackup();
};

// --- tables ---

// The 71 permitted top-level keys of a clip's sidecar with their shapes.
const Schema& fields();
// The 18 Finder tag names that may be recorded.
const std::set<std::string, std::less<>>& approvedTags();
// The object of the speech summary: Booleans `transcript`, `speechTag`, `vetoed`, `model`, `any`.
const Shape& speechShape();

// Sound names admitted beside the catalogue. Written only by the launch hook, before threads.
extern std::set<std::string> additionalSoundNames;
// The suffixes that mark a variant of a sound name, the empty one first (callers that strip
// suffixes skip it). Written only by the launch hook, before threads.
extern std::vector<std::string> soundSuffixes;

// The catalogue's built-in sounds, the sounds registered at run time and `additionalSoundNames`,
// computed on every call.
std::set<std::string> soundNames();

// The schema of the JSON object embedded into a clip's FLAC file: every field, plus
// `verdictTags`, `speechDetected`, `embedVersion` and a `primary` object holding the fields named
// in `primaryKeys` and those beginning with "soundArea" (75 keys).
Schema embeddedSchema(const std::set<std::string>& primaryKeys);

// --- value tests ---

// Whether `text` passes `rule`. Every rule except `captureStem`, `trimBackupRunID` and
// `trimBackupPath` first refuses a text that looks private.
bool allows(std::string_view text, const Rule& rule);

// Whether `text` looks like private data: over 96 characters, a line break or control character,
// a path separator or "~", "file:", a percent escape, or an audio file extension.
bool looksPrivate(std::string_view text);

// Whether `text` may stand as a sound name (the capture-name admission's sound test).
bool isSound(std::string_view text);

// Whether a clip file name (with ".flac") has one of the two safe capture-name forms:
// "<sound>-yyyyMMdd-HHmmss-mmm-XXXXXXXX" or "h.mm.ssam <sound words>[ NN.N%| korvath]", each
// optionally followed by a collision number " (2)" and up.
bool allowsCaptureName(std::string_view name);

// The part of `value` that fits `shape`, or no value. Recursion follows the shape, so the depth
// is bounded by the shape tree whatever the value holds.
std::optional<json::Value> clean(const json::Value& value, const Shape& shape);

// `dictionary` cleaned as an object of `schema`; an empty object when it is not an object.
json::Value sanitize(const json::Value& dictionary, const Schema& schema);

// The approved tag names of `tags`, each once, sorted.
std::vector<std::string> approved(const std::vector<std::string>& tags);

// --- Vorbis comments ---

// Whether one "KEY=value" comment may be written into a clip: its upper-cased key is one of the
// 30 owned keys and its value passes that key's check. `schema` is what an embedded JSON object
// may hold.
bool allowsComment(std::string_view comment, const Schema& schema);

struct GateResult {
    std::vector<std::string> kept;
    std::size_t dropped = 0;  // input comments not in `kept`

    bool operator==(const GateResult&) const = default;
};

// The comments that may be written, in their order: every copy of a key that occurs more than
// once is dropped, so is every comment `allowsComment` refuses, and the embedded JSON comment is
// re-encoded compactly with sorted keys.
GateResult gate(const std::vector<std::string>& comments, const Schema& schema);

// The public form of a detector identifier: "shadow:…" unchanged, otherwise the first non-empty
// piece before ":" ("native:standard" gives "native").
std::string detector(std::string_view value);

}  // namespace burlix::ClipMetadataPrivacy
