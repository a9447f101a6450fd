// The per-day tally of how the baseline and lookback rules of horse-call doubles compared: the
// journalled path of the default folder, the direct writer of other folders, and the journal
// handler that counts each intent once.
#include "Burlix/controller/PartnerShadowTally.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/StrictJSON.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Base64.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix {

namespace fs = std::filesystem;
using Outcome = PartnerShadowTally::Outcome;
using Counts = PartnerShadowTally::Counts;
using Days = PartnerShadowTally::Days;
using RuleDays = PartnerShadowTally::RuleDays;

namespace {

constexpr std::array<Outcome, 5> outcomes{Outcome::both, Outcome::neither, Outcome::candidateOnly,
                                          Outcome::baselineOnly, Outcome::unsettled};

bool isRuleName(std::string_view rule) { return rule == "baseline" || rule == "lookback"; }

// --- the count maps as JSON ---------------------------------------------------------------------

json::Value countsJSON(const Counts& counts) {
    json::Value object = json::Value::object();
    for (const auto& [outcome, count] : counts) object[outcome] = count;
    return object;
}

json::Value daysJSON(const Days& days) {
    json::Value object = json::Value::object();
    for (const auto& [day, counts] : days) object[day] = countsJSON(counts);
    return object;
}

json::Value rulesJSON(const RuleDays& rules) {
    json::Value object = json::Value::object();
    for (const auto& [day, byRule] : rules) {
        json::Value dayObject = json::Value::object();
        for (const auto& [rule, counts] : byRule) dayObject[rule] = countsJSON(counts);
        object[day] = std::move(dayObject);
    }
    return object;
}

std::optional<Counts> decodeCounts(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    Counts counts;
    for (const auto& [outcome, count] : value.items()) {
        auto number = json::asInt(count);
        if (!number) return std::nullopt;
        counts[outcome] = *number;
    }
    return counts;
}

std::optional<Days> decodeDays(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    Days days;
    for (const auto& [day, counts] : value.items()) {
        auto decoded = decodeCounts(counts);
        if (!decoded) return std::nullopt;
        days[day] = std::move(*decoded);
    }
    return days;
}

std::optional<RuleDays> decodeRules(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    RuleDays rules;
    for (const auto& [day, byRule] : value.items()) {
        auto decoded = decodeDays(byRule);
        if (!decoded) return std::nullopt;
        rules[day] = std::move(*decoded);
    }
    return rules;
}

// --- the journal state --------------------------------------------------------------------------

struct JournalState {
    Days days;
    RuleDays rules;
    std::set<Uuid> unprojected;  // counted, probe line possibly not yet in the log

    std::optional<std::string> encoded() const {
        json::Value ids = json::Value::array();
        for (const Uuid& id : unprojected) ids.push_back(id.uuidString());
        json::Value object = json::Value::object();
        object["days"] = daysJSON(days);
        object["rules"] = rulesJSON(rules);
        object["unprojected"] = std::move(ids);
        auto text = json::compact(object);
        if (!text) return std::nullopt;
        return std::move(*text);
    }

    static std::optional<JournalState> decode(std::string_view bytes) {
        auto value = json::parse(bytes);
        if (!value || !value->is_object()) return std::nullopt;
        const auto days = value->find("days");
        const auto rules = value->find("rules");
        const auto ids = value->find("unprojected");
        if (days == value->end() || rules == value->end() || ids == value->end() || !ids->is_array()) {
            return std::nullopt;
        }
        JournalState state;
        auto decodedDays = decodeDays(*days);
        auto decodedRules = decodeRules(*rules);
        if (!decodedDays || !decodedRules) return std::nullopt;
        state.days = std::move(*decodedDays);
        state.rules = std::move(*decodedRules);
        for (const json::Value& id : *ids) {
            auto parsed = id.is_string() ? Uuid::parse(id.get<std::string>()) : std::nullopt;
            if (!parsed) return std::nullopt;
            state.unprojected.insert(*parsed);
        }
        return state;
    }
};

// The state of `folder`: "partner-state.json", else taken over from the older two files. A file
// that is present but cannot be read or decoded is a failure.
std::optional<JournalState> readJournalState(const fs::path& folder) {
    auto state = DurableIO::readIfPresent(folder / PartnerShadowTally::stateFile);
    if (!state) return std::nullopt;
    if (*state) return JournalState::decode(**state);

    JournalState older;
    auto days = DurableIO::readIfPresent(folder / PartnerShadowTally::daysFile);
    auto rules = DurableIO::readIfPresent(folder / PartnerShadowTally::rulesFile);
    if (!days || !rules) return std::nullopt;
    if (*days) {
        auto value = json::parse(**days);
        auto decoded = value ? decodeDays(*value) : std::nullopt;
        if (!decoded) return std::nullopt;
        older.days = std::move(*decoded);
    }
    if (*rules) {
        auto value = json::parse(**rules);
        auto decoded = value ? decodeRules(*value) : std::nullopt;
        if (!decoded) return std::nullopt;
        older.rules = std::move(*decoded);
    }
    return older;
}

// --- the probe log ------------------------------------------------------------------------------

std::vector<std::string_view> logLines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        if (end > start) lines.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The intent id a line carries, leniently: lines that are no object or carry no valid id give none.
std::optional<Uuid> lenientIntentID(std::string_view line) {
    auto value = json::parse(line);
    if (!value || !value->is_object()) return std::nullopt;
    auto id = value->find("intentID");
    if (id == value->end() || !id->is_string()) return std::nullopt;
    return Uuid::parse(id->get<std::string>());
}

bool isBlank(char character) { return character == ' ' || character == '\t' || character == '\r' || character == '\n'; }

// Checks one line strictly: a single object after optional blanks, passing the strict scan, with
// a valid "intentID" when it has one. Gives whether it is good and the id it carries.
std::optional<std::optional<Uuid>> strictLine(std::string_view line) {
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    if (first == line.size() || line[first] != '{') return std::nullopt;
    static constexpr std::string_view kept[] = {"intentID"};
    auto object = StrictJSON::object(line.substr(first), kept);
    if (!object || !object->is_object()) return std::nullopt;
    auto id = object->find("intentID");
    if (id == object->end()) return std::optional<Uuid>();
    if (!id->is_string()) return std::nullopt;
    auto parsed = Uuid::parse(id->get<std::string>());
    if (!parsed) return std::nullopt;
    return std::optional<Uuid>(*parsed);
}

bool writeJSON(const json::Value& value, const fs::path& path) {
    auto text = json::compact(value);
    return text && DurableIO::write(*text, path).has_value();
}

// Appends `line` to the log without ever replacing it; failures are ignored (the counts files
// already hold the count).
void appendLine(const std::string& line, const fs::path& path) {
    const int fd = systemCalls().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)DurableIO::writeAll(line, fd);
    ::close(fd);
}

// What one pass over the probe log found: which of the ids asked about its lines carry, whether
// every line is good, and whether its last byte ends a line.
struct ProbeLogScan {
    std::set<Uuid> found;
    bool damaged = false;
    bool endsWithNewline = true;
};

ProbeLogScan scanProbeLog(std::string_view log, const std::set<Uuid>& wanted) {
    ProbeLogScan scan;
    scan.endsWithNewline = log.empty() || log.back() == '\n';
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string_view::npos) end = log.size();
        if (end > start) {
            auto checked = strictLine(log.substr(start, end - start));
            if (!checked) {
                scan.damaged = true;
            } else if (*checked && wanted.contains(**checked)) {
                scan.found.insert(**checked);
            }
        }
        start = end + 1;
    }
    return scan;
}

// The good lines of a damaged log, each ended by a newline.
std::string goodLinesOf(std::string_view log) {
    std::string good;
    good.reserve(log.size());
    for (std::string_view line : logLines(log)) {
        if (!strictLine(line)) continue;
        good.append(line);
        good.push_back('\n');
    }
    return good;
}

// Appends `line` (one record and its newline) to the log at `path` and makes it durable: the data
// with one fdatasync, and the folder entry too when the file is new. A crash part-way leaves at
// most a partial last line, which the next pass sets aside with the damaged lines; a line is
// never appended to such a fragment because `newlineFirst` ends it first.
std::expected<void, PosixError> appendDurably(const std::string& line, const fs::path& path, bool newlineFirst) {
    const bool created = !fs::exists(fs::symlink_status(path));
    UniqueFd fd(systemCalls().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(PosixError::last());
    if (newlineFirst) {
        if (auto written = DurableIO::writeAll("\n", fd.get()); !written) return written;
    }
    if (auto written = DurableIO::writeAll(line, fd.get()); !written) return written;
    if (auto synced = DurableIO::syncData(fd.get()); !synced) return synced;
    if (created) return DurableIO::syncDirectory(path.parent_path());
    return {};
}

}  // namespace

// --- raw values ---------------------------------------------------------------------------------

std::string_view rawValue(Outcome outcome) {
    switch (outcome) {
        case Outcome::both: return "both";
        case Outcome::neither: return "neither";
        case Outcome::candidateOnly: return "candidateOnly";
        case Outcome::baselineOnly: return "baselineOnly";
        case Outcome::unsettled: return "unsettled";
    }
    return "unsettled";
}

template <>
std::span<const Outcome> allCases<Outcome>() {
    return outcomes;
}

template <>
std::optional<Outcome> fromRawValue<Outcome>(std::string_view text) {
    return findRawValue<Outcome>(text);
}

// --- the journal event --------------------------------------------------------------------------

std::string PartnerShadowTally::JournalEvent::encoded() const {
    json::Value object = json::Value::object();
    object["day"] = day;
    object["outcome"] = outcome;
    object["rule"] = rule;
    object["probe"] = base64::encode(probe);
    auto text = json::compact(object);
    return text ? std::move(*text) : std::string();
}

std::optional<PartnerShadowTally::JournalEvent> PartnerShadowTally::JournalEvent::decode(std::string_view payload) {
    auto value = json::parse(payload);
    if (!value || !value->is_object()) return std::nullopt;
    auto day = json::requireString(*value, "day");
    auto outcome = json::requireString(*value, "outcome");
    auto rule = json::requireString(*value, "rule");
    auto probe = json::requireString(*value, "probe");
    if (!day || !outcome || !rule || !probe) return std::nullopt;
    auto bytes = base64::decode(*probe);
    if (!bytes) return std::nullopt;
    return JournalEvent{std::move(*day), std::move(*outcome), std::move(*rule), std::move(*bytes)};
}

// --- the tally ----------------------------------------------------------------------------------

struct PartnerShadowTally::Shared {
    std::mutex lock;
    Days days;
    RuleDays rules;
    bool loaded = false;

    void add(const std::string& day, const std::string& rule, const std::string& outcome) {
        ++days[day][outcome];
        ++rules[day][rule][outcome];
    }
};

PartnerShadowTally& PartnerShadowTally::shared() {
    static PartnerShadowTally tally;
    return tally;
}

fs::path PartnerShadowTally::defaultFolder() { return TestRun::applicationSupport() / "Burlix"; }

std::mutex& PartnerShadowTally::journalStateLock() {
    static std::mutex lock;
    return lock;
}

PartnerShadowTally::PartnerShadowTally(std::optional<fs::path> folder, PersistenceJournal* journal)
    : folder_(folder.value_or(defaultFolder())),
      defaultFolder_(!folder || *folder == defaultFolder()),
      journal_(journal),
      shared_(std::make_shared<Shared>()),
      queue_(std::make_unique<SerialQueue>(Bundle::infoValue("CFBundleIdentifier").value_or("Burlix") +
                                           ".partner-shadow")) {}

PartnerShadowTally::~PartnerShadowTally() {
    queue_->sync([] {});
}

bool PartnerShadowTally::isDefaultFolder() const { return defaultFolder_; }

PersistenceJournal& PartnerShadowTally::journalOr(PersistenceJournal* journal) const {
    if (journal != nullptr) return *journal;
    return journal_ != nullptr ? *journal_ : PersistenceJournal::shared();
}

Counts PartnerShadowTally::counts(Clock::Date day) {
    std::lock_guard guard(shared_->lock);
    loadIfNeeded();
    auto found = shared_->days.find(text::dayString(day));
    return found == shared_->days.end() ? Counts{} : found->second;
}

std::map<std::string, Counts> PartnerShadowTally::countsByLiveRule(Clock::Date day) {
    std::lock_guard guard(shared_->lock);
    loadIfNeeded();
    auto found = shared_->rules.find(text::dayString(day));
    return found == shared_->rules.end() ? std::map<std::string, Counts>{} : found->second;
}

void PartnerShadowTally::loadIfNeeded() {
    if (shared_->loaded) return;
    shared_->loaded = true;

    if (!isDefaultFolder()) {
        // Older folders are read as they are; what does not read keeps the counts as they were.
        if (auto bytes = DurableIO::readIfPresent(folder_ / daysFile); bytes && *bytes) {
            auto value = json::parse(**bytes);
            if (auto days = value ? decodeDays(*value) : std::nullopt) shared_->days = std::move(*days);
        }
        if (auto bytes = DurableIO::readIfPresent(folder_ / rulesFile); bytes && *bytes) {
            auto value = json::parse(**bytes);
            if (auto rules = value ? decodeRules(*value) : std::nullopt) shared_->rules = std::move(*rules);
        }
        return;
    }

    const auto pending = journalOr(nullptr).durablePayloads(journalKind);
    std::optional<JournalState> state;
    std::optional<std::string> log;
    {
        std::lock_guard guard(journalStateLock());
        state = readJournalState(folder_);
        if (auto bytes = DurableIO::readIfPresent(folder_ / probesFile)) log = bytes->value_or(std::string());
    }
    if (!state || !log) {
        // The next call tries again.
        shared_->loaded = false;
        return;
    }
    std::set<Uuid> logged;
    for (std::string_view line : logLines(*log)) {
        if (auto id = lenientIntentID(line)) logged.insert(*id);
    }
    // Events the journal holds durably but has not applied yet are counted from their payloads.
    for (const auto& [id, payload] : pending) {
        if (state->unprojected.contains(id) || logged.contains(id)) continue;
        auto event = JournalEvent::decode(payload);
        if (!event) continue;
        ++state->days[event->day][event->outcome];
        ++state->rules[event->day][event->rule][event->outcome];
    }
    shared_->days = std::move(state->days);
    shared_->rules = std::move(state->rules);
}

json::Value PartnerShadowTally::probe(Outcome outcome, const PartnerLookback::Report& report, Clock::Date at,
                                      const std::string& liveRule, const PartnerLookbackSettings& settings) {
    json::Value object = json::Value::object();
    object["at"] = text::iso8601(at);
    object["outcome"] = std::string(rawValue(outcome));
    object["gate"] = static_cast<double>(report.gate);
    object["liveRule"] = liveRule;
    object["shadowRule"] = liveRule == "baseline" ? "lookback" : "baseline";
    object["comparison"] = "independent";
    object["settings"] = settings.logJSON(report.gate);
    const std::pair<const char*, const std::optional<PartnerLookback::Partner>*> partners[] = {
        {"before", &report.before}, {"after", &report.after}, {"bestBefore", &report.bestBefore},
        {"bestAfter", &report.bestAfter}};
    for (const auto& [key, partner] : partners) {
        if (*partner) object[key] = (*partner)->logJSON();
    }
    return object;
}

void PartnerShadowTally::record(Outcome outcome, const PartnerLookback::Report& report, Clock::Date at,
                                const std::string& liveRule, const PartnerLookbackSettings& settings,
                                PersistenceJournal* journal) {
    if (!isRuleName(liveRule)) return;
    const bool journalled = journal != nullptr || isDefaultFolder();
    const std::string outcomeName(rawValue(outcome));
    std::string day;
    Days days;
    RuleDays rules;
    {
        std::lock_guard guard(shared_->lock);
        loadIfNeeded();
        day = text::dayString(at);
        if (!journalled) {
            shared_->add(day, liveRule, outcomeName);
            days = shared_->days;
            rules = shared_->rules;
        }
    }
    const json::Value probeRecord = probe(outcome, report, at, liveRule, settings);

    if (journalled) {
        JournalEvent event;
        event.day = day;
        event.outcome = outcomeName;
        event.rule = liveRule;
        event.probe = json::compact(probeRecord).value_or(std::string());
        std::string payload = event.encoded();
        if (payload.empty()) return;
        // Only what the journal holds durably is counted in memory.
        std::weak_ptr<Shared> weak = shared_;
        journalOr(journal).submit(journalKind, std::move(payload), {},
                                  [weak, day, liveRule, outcomeName](bool admitted) {
                                      auto counts = weak.lock();
                                      if (!admitted || !counts) return;
                                      std::lock_guard guard(counts->lock);
                                      counts->add(day, liveRule, outcomeName);
                                  });
        return;
    }

    queue_->async([folder = folder_, days = std::move(days), rules = std::move(rules), probeRecord] {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        if (auto text = json::pretty(daysJSON(days))) (void)DurableIO::write(*text, folder / daysFile);
        if (auto text = json::pretty(rulesJSON(rules))) (void)DurableIO::write(*text, folder / rulesFile);
        if (auto line = json::compact(probeRecord)) appendLine(*line + "\n", folder / probesFile);
    });
}

void PartnerShadowTally::barrier(std::function<void()> done) {
    queue_->async([done = std::move(done)] {
        if (done) done();
    });
}

// --- the journal handler ------------------------------------------------------------------------

void PartnerShadowTally::registerJournalHandlers(PersistenceJournal& journal) {
    journal.registerHandler(journalKind, [&journal](const Uuid& id, std::string_view payload) {
        return applyJournalEvent(id, payload, defaultFolder(), &journal);
    });
}

bool PartnerShadowTally::applyJournalEvent(const Uuid& id, std::string_view data, const fs::path& root,
                                           PersistenceJournal* journal) {
    // An event that can never be applied is set aside instead of being retried for ever.
    const auto refuse = [&](std::string_view why) {
        Log::line("partner-history-refused", {{"id", id.uuidString()}, {"reason", why}});
        if (journal != nullptr) {
            journal->recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
        }
        return false;
    };
    auto event = JournalEvent::decode(data);
    if (!event) return refuse("payload");
    if (!ClipMetadataPrivacy::allows(event->day, ClipMetadataPrivacy::Rule::day)) return refuse("day");
    if (!fromRawValue<Outcome>(event->outcome)) return refuse("outcome");
    if (!isRuleName(event->rule)) return refuse("rule");
    // Empty probe bytes are counted without a line; bytes that are no JSON never will be.
    std::optional<json::Value> probeValue;
    if (!event->probe.empty()) {
        auto parsed = json::parse(event->probe);
        if (!parsed) return refuse("probe");
        probeValue = std::move(*parsed);
    }

    std::lock_guard guard(journalStateLock());
    const fs::path logPath = root / probesFile;
    auto read = DurableIO::readIfPresent(logPath);
    if (!read) return false;
    const std::string_view log = read->has_value() ? std::string_view(**read) : std::string_view();
    auto state = readJournalState(root);
    if (!state) return false;
    // One pass over the log tells which of this event and the counted-but-unlogged ones already
    // have their line; only a damaged log is rewritten.
    std::set<Uuid> wanted = state->unprojected;
    wanted.insert(id);
    ProbeLogScan scan = scanProbeLog(log, wanted);
    if (scan.damaged) {
        // One bad line must not block every later event: the file goes aside whole, the good
        // lines carry on in a fresh one.
        const std::string goodLines = goodLinesOf(log);
        auto aside = moveDamagedFileAside(logPath);
        if (!aside) return false;
        Log::line("partner-probes-damaged", {{"file", aside->filename().string()}});
        if (!DurableIO::write(goodLines, logPath)) return false;
        scan.endsWithNewline = true;
    }

    for (const Uuid& logged : scan.found) state->unprojected.erase(logged);
    const bool isProjected = scan.found.contains(id);
    if (!isProjected && !state->unprojected.contains(id)) {
        ++state->days[event->day][event->outcome];
        ++state->rules[event->day][event->rule][event->outcome];
        state->unprojected.insert(id);
    }
    auto stateBytes = state->encoded();
    if (!stateBytes || !DurableIO::write(*stateBytes, root / stateFile)) return false;

    if (!isProjected && probeValue && probeValue->is_object()) {
        (*probeValue)["intentID"] = id.uuidString();
        auto line = json::compact(*probeValue);
        if (!line) return false;
        line->push_back('\n');
        if (!appendDurably(*line, logPath, !scan.endsWithNewline)) return false;
    }

    return writeJSON(daysJSON(state->days), root / daysFile) && writeJSON(rulesJSON(state->rules), root / rulesFile);
}

}  // namespace burlix
