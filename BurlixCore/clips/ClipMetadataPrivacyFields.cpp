// The allow-list's tables: the shapes of the permitted sidecar keys, the fixed vocabularies and
// the schema of the embedded JSON object.
#include <initializer_list>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/clips/ClipMetadataPrivacyInternal.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundRegistry.h"

namespace burlix::ClipMetadataPrivacy {

using Words = std::set<std::string, std::less<>>;

Rule Rule::oneOf(Words words) {
    return Rule{Kind::oneOf, std::make_shared<const Words>(std::move(words))};
}

Shape Shape::string(Rule rule) {
    Shape shape;
    shape.kind = Kind::string;
    shape.rule = std::move(rule);
    return shape;
}
Shape Shape::object(Schema members) {
    Shape shape;
    shape.kind = Kind::object;
    shape.members = std::make_shared<const Schema>(std::move(members));
    return shape;
}
Shape Shape::array(Shape element) {
    Shape shape;
    shape.kind = Kind::array;
    shape.element = std::make_shared<const Shape>(std::move(element));
    return shape;
}
Shape Shape::number() { return Shape{}; }
Shape Shape::boolean() {
    Shape shape;
    shape.kind = Kind::boolean;
    return shape;
}
Shape Shape::interval() {
    Shape shape;
    shape.kind = Kind::interval;
    return shape;
}
Shape Shape::trimBackup() {
    Shape shape;
    shape.kind = Kind::trimBackup;
    return shape;
}

std::set<std::string> additionalSoundNames = {"pop", "speech", "background", "loud", "speech-dropout", "missed", "quiet"};
std::vector<std::string> soundSuffixes = {"", "-rejected", "-blocked", "-shadowdouble"};

namespace {

using Names = std::initializer_list<const char*>;

// An object of `fields`, then `numbers` set to numbers, then `bools` set to Booleans.
Shape record(Names numbers, Names bools = {}, Schema fields = {}) {
    for (const char* name : numbers) fields.insert_or_assign(name, Shape::number());
    for (const char* name : bools) fields.insert_or_assign(name, Shape::boolean());
    return Shape::object(std::move(fields));
}

Shape text(Rule rule) { return Shape::string(std::move(rule)); }
Shape words(Words set) { return Shape::string(Rule::oneOf(std::move(set))); }

const Words& actionResults() {
    static const Words set = {"speech_canceled", "speech_repeated", "speech_no_current_utterance",
                              "speech_unavailable", "speech_failed", "acted", "none"};
    return set;
}

const Words& transports() {
    static const Words set = {"built-in", "usb",     "bluetooth",   "bluetooth-le", "continuity",
                              "virtual",  "aggregate", "airplay",   "hdmi",         "displayport",
                              "thunderbolt", "pci",  "unknown"};
    return set;
}

// The shared sub-shapes, built once with the table that uses them.
struct SubShapes {
    Shape device = Shape::object({{"transport", words(transports())},
                                  {"identity", text(Rule::hex)},
                                  {"uid", text(Rule::deviceUID)},
                                  {"calibrationIdentity", text(Rule::sha256)}});
    Shape recognition = record({"confidence", "power", "probabilityThreshold", "powerThreshold", "frameIndex"});
    Shape card = record({}, {"offered"});
    Shape detection = record({"detectedAtSeconds", "mouseIdleSeconds"}, {},
                             {{"id", text(Rule::uuid)},
                              {"outcome", words({"accepted", "acted", "reported", "paused", "blocked", "late",
                                                 "ignored", "rejected", "suppressed"})}});
    Shape heard = record({}, {"acted"},
                         {{"folder", words({"", "Horse Singles", "Rejected", "Routine", "Blocked",
                                            "Shadow Doubles", "Speech"})},
                          {"tags", Shape::array(text(Rule::tag))}});
    Shape runnerUp = record({"score"}, {}, {{"sound", text(Rule::sound)}});
    Shape missedCandidate = record({"offset", "power", "score", "rank", "secondsBeforePress"}, {},
                                   {{"sound", text(Rule::sound)}, {"heard", heard}, {"runnerUp", runnerUp}});
    Shape partner = record({"offsetMs", "score", "power"}, {"eligible"});
    Shape areas = Shape::array(Shape::interval());
};

const SubShapes& subShapes() {
    static const SubShapes shapes;
    return shapes;
}

Schema buildFields() {
    const SubShapes& s = subShapes();
    const Shape number = Shape::number();
    const Shape boolean = Shape::boolean();
    const Shape interval = Shape::interval();
    const Shape sequenceCall =
        record({"position", "detectedAtSeconds", "offsetSeconds", "confidence", "powerDBFS", "power"}, {"captured"},
               {{"detectedAt", text(Rule::isoDate)},
                {"detectionID", text(Rule::uuid)},
                {"detector", text(Rule::detector)},
                {"model", text(Rule::model)},
                {"modelName", text(Rule::model)},
                {"recognition", s.recognition},
                {"card", s.card},
                {"detection", s.detection}});
    const Shape labelScores = Shape::object({{"label", text(Rule::sound)},
                                             {"permyriad", Shape::array(number)},
                                             {"permille", Shape::array(number)},
                                             {"percent", Shape::array(number)}});
    return Schema{
        {"schemaVersion", number},
        {"detectedAt", text(Rule::isoDate)},
        {"detectedAtSeconds", number},
        {"source", words({"roviro", "talon", "native"})},
        {"detector", text(Rule::detector)},
        {"recognition", s.recognition},
        {"distance", number},
        {"powerDBFS", number},
        {"sampleRate", number},
        {"preTriggerSeconds", number},
        {"postTriggerSeconds", number},
        {"settings", record({"sensitivity", "cooldownSeconds", "lowCutoffHz", "maxShiftDown", "maxShiftUp",
                             "silenceFloorDBFS", "humFilterHz", "roviroVetoThreshold"})},
        {"analysis", record({"schemaVersion", "fftSize", "strideSamples", "frameIntervalSeconds",
                             "triggerOffsetSeconds", "bestMatchTimeSeconds", "bestMatchDistance",
                             "peakPowerTimeSeconds", "peakPowerDBFS"},
                            {},
                            {{"frames", Shape::array(record({"timeSeconds", "powerDBFS", "matchDistance"}))}})},
        {"scores", record({"schemaVersion", "frameIntervalSeconds", "startSeconds"}, {"recomputed"},
                          {{"model", text(Rule::model)},
                           {"probability", Shape::array(number)},
                           {"power", Shape::array(number)},
                           {"runs", Shape::array(Shape::array(number))},
                           {"labels", Shape::array(text(Rule::sound))},
                           {"label", Shape::array(number)},
                           {"labelScores", Shape::array(labelScores)}})},
        {"sound", text(Rule::sound)},
        {"model", text(Rule::model)},
        {"modelName", text(Rule::model)},
        {"confidence", number},
        {"inputSampleRate", number},
        {"inputDevice", s.device},
        {"detectionID", text(Rule::uuid)},
        {"audioSHA256", text(Rule::sha256)},
        {"node", text(Rule::uuid)},
        {"audioOnset", text(Rule::isoDate)},
        {"audioStart", text(Rule::isoDate)},
        {"audioEnd", text(Rule::isoDate)},
        {"triggered", Shape::array(record({"confidence"}, {},
                                          {{"sound", text(Rule::sound)},
                                           {"onset", text(Rule::isoDate)},
                                           {"model", text(Rule::model)},
                                           {"verdict", Shape::array(text(Rule::tag))}}))},
        {"korvathMiss", record({"sensitivity", "nearDistance", "bestDistance", "bestOffsetMs"}, {},
                               {{"reason", words({"tooDifferent", "matchedElsewhere", "noMatch"})}})},
        {"roviroMiss",
         record({"peakPercent", "peakProbability", "peakPower", "peakOffsetMs", "probabilityThreshold",
                 "powerThreshold"},
                {"rescored", "fromHistory", "roviroRunning", "popsRecognized", "roviroPopsAct", "runawayStopped"},
                {{"kind", words({"model", "cutoff", "unknown", "blocked", "timing", "settings"})},
                 {"reason", words({"noPop", "belowConfidence", "unknown", "lowScore", "heard", "modelUnavailable",
                                   "roviroOff", "popsPaused", "runawayStopped", "roviroPopsOff",
                                   "outsidePairingWindow", "tooQuiet", "speech", "cluck", "cluckVeto", "sequence",
                                   "cooldown", "belowPower"})},
                 {"model", text(Rule::model)},
                 {"peakHeldBy",
                  Shape::array(words({"speech", "cluck", "cluckVeto", "sequence", "cooldown", "confidence",
                                      "power"}))}})},
        {"blocked", record({"blockerConfidence", "gapSeconds", "confidence", "power"}, {},
                           {{"category", words({"speech", "background", "sound", "other", "typing"})},
                            {"blocker", text(Rule::sound)}})},
        {"dropout", record({"gapSeconds", "meanPower", "peakPower", "runAfterSeconds", "runBeforeSeconds",
                            "speechFraction", "speechProbability", "topProbability"},
                           {"runAfterCapped"}, {{"topSound", text(Rule::sound)}})},
        {"pairedRoviro", record({"confidence", "power"}, {}, {{"model", text(Rule::model)}})},
        {"sequence", record({"position", "of", "gap", "window", "lateCallAfter"}, {},
                            {{"outcome", words({"lone", "completed", "incomplete"})},
                             {"calls", Shape::array(sequenceCall)}})},
        {"sequenceAction", Shape::object({{"result", words(actionResults())}})},
        {"action", Shape::object({{"result", words(actionResults())}, {"utteranceID", text(Rule::uuid)}})},
        {"card", s.card},
        {"detection", s.detection},
        {"shadowOnly", boolean},
        {"shadowModel", text(Rule::model)},
        {"shadowCardDigest", text(Rule::sha256)},
        {"shadowComponent", boolean},
        {"outcome", words({"shadowSound"})},
        {"shadow", record({"confidence"}, {"live", "shadow"},
                          {{"liveModel", text(Rule::model)},
                           {"model", text(Rule::model)},
                           {"flaggedBy", text(Rule::model)},
                           {"missedBy", text(Rule::model)},
                           {"outcome", words({"shadowOnly", "liveOnly", "both", "agree"})},
                           {"sound", text(Rule::sound)},
                           {"detectedAt", text(Rule::isoDate)},
                           {"detectors", Shape::array(record({"confidence"}, {},
                                                             {{"role", words({"live", "shadow"})},
                                                              {"model", text(Rule::model)},
                                                              {"flagged", text(Rule::sound)}}))}})},
        {"shadowDouble", record({"gate", "minScore", "minPowerFraction"}, {"baseline", "candidate"},
                                {{"rule", words({"baseline", "lookback"})},
                                 {"liveRule", words({"baseline", "lookback"})},
                                 {"side", words({"candidate", "baseline"})},
                                 {"candidateEvents", Shape::array(number)},
                                 {"partner", s.partner},
                                 {"before", s.partner},
                                 {"after", s.partner},
                                 {"bestBefore", s.partner},
                                 {"bestAfter", s.partner}})},
        {"speechVeto", record({"phases", "of", "peakSpeech", "run"}, {"vetoed"}, {{"window", interval}})},
        {"speechDropout", record({"gapSeconds", "offsetSeconds", "speechProbability"})},
        {"extended", record({"originalPostTriggerSeconds"})},
        {"trimmed", record({"fromPostTriggerSeconds"}, {},
                           {{"originalSha256", text(Rule::sha256)},
                            {"backup", Shape::trimBackup()},
                            {"originalAudioIdentity", record({"sampleCount", "sampleRate"}, {},
                                                             {{"fileSha256", text(Rule::sha256)},
                                                              {"audioFramesSha256", text(Rule::sha256)},
                                                              {"streamInfoSha256", text(Rule::sha256)},
                                                              {"pcmMD5", text(Rule::hex)}})}})},
        {"missed", record({"offset", "power", "score", "rank", "secondsBeforePress", "explained"}, {},
                          {{"model", text(Rule::model)},
                           {"heard", s.heard},
                           {"runnerUp", s.runnerUp},
                           {"candidates", Shape::array(s.missedCandidate)}})},
        {"alignment", record({"offsetSeconds", "correlation"}, {}, {{"method", words({"xcorr", "clock"})}})},
        {"siblingOf", Shape::object({{"detectionID", text(Rule::uuid)}, {"inputDevice", s.device}})},
        {"category", words({"speech", "background"})},
        {"originalName", text(Rule::captureStem)},
        {"day", text(Rule::day)},
        {"fromRoutine", boolean},
        {"soundArea", interval},
        {"soundAreas", s.areas},
        {"soundAreaSource", text(Rule::areaSource)},
        {"soundAreaModel", text(Rule::model)},
        {"soundAreaNoBackground", boolean},
        {"soundAreaGuessed", boolean},
        {"soundAreaMarkedAt", text(Rule::compactStamp)},
        {"soundAreasBeforeZarnMarks", Shape::object({{"soundArea", interval},
                                                     {"soundAreas", s.areas},
                                                     {"soundAreaSource", text(Rule::areaSource)}})},
        {"tagHistory", Shape::array(Shape::object(
                           {{"at", text(Rule::isoDate)},
                            {"tags", Shape::array(text(Rule::tag))},
                            {"retainedTags", Shape::array(text(Rule::tag))},
                            {"source", words({"burlix", "finder", "scan", "backfill", "conflict", "recovery",
                                              "recorder"})}}))},
        {"appVersion", text(Rule::appVersion)},
        {"appGitCommit", text(Rule::hex)},
        {"appChangeID", text(Rule::changeID)},
        {"appBaseCommit", text(Rule::hex)},
        {"appBaseDistance", number},
        {"appDirty", boolean},
        {"appBuiltAt", text(Rule::isoDate)},
    };
}

}  // namespace


const Shape& areasShape() { return subShapes().areas; }
const Words& actionResultWords() { return actionResults(); }
const Words& transportWords() { return transports(); }

const Schema& fields() {
    static const Schema table = buildFields();
    return table;
}

const Words& approvedTags() {
    static const Words set = {"Green",  "Red",      "Yellow", "Blue",            "Orange",    "Missed Double",
                              "False Double", "Single", "Korvath", "Disagree", "Canceled speech", "No speech",
                              "Speech", "Voice",    "Followup", "Missed",         "Hold",      "Test"};
    return set;
}

const Shape& speechShape() {
    static const Shape shape = record({}, {"transcript", "speechTag", "vetoed", "model", "any"});
    return shape;
}

std::set<std::string> soundNames() {
    std::set<std::string> names;
    for (const RoviroSound& sound : RoviroSound::builtIn()) names.insert(sound.rawValue());
    for (const RoviroSound& sound : RoviroSoundRegistry::shared().extraSounds()) names.insert(sound.rawValue());
    names.insert(additionalSoundNames.begin(), additionalSoundNames.end());
    return names;
}

Schema embeddedSchema(const std::set<std::string>& primaryKeys) {
    const Shape verdictTags = Shape::array(Shape::string(Rule::tag));
    Schema primary;
    for (const auto& [key, shape] : fields()) {
        if (primaryKeys.contains(key) || key.starts_with("soundArea")) primary.emplace(key, shape);
    }
    primary.insert_or_assign("verdictTags", verdictTags);
    primary.insert_or_assign("speechDetected", speechShape());

    Schema schema = fields();
    schema.insert_or_assign("verdictTags", verdictTags);
    schema.insert_or_assign("speechDetected", speechShape());
    schema.insert_or_assign("embedVersion", Shape::number());
    schema.insert_or_assign("primary", Shape::object(std::move(primary)));
    return schema;
}

}  // namespace burlix::ClipMetadataPrivacy
