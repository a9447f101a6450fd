#include "Burlix/models/ShadowDayLog.h"

#include <algorithm>
#include <cmath>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "Burlix/models/ShadowDayAttachments.h"
#include "Burlix/models/ShadowDayVerdicts.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;
using Outcome = ShadowPairing::Outcome;
namespace Privacy = ClipMetadataPrivacy;
using ShadowDay::Event;

constexpr double secondsPerDay = 86400;

std::string dayString(ShadowDay::Date date) { return text::dayString(date); }

void logIgnored(int count) { Log::line(fmt::sprintf(ShadowDay::unsafeIdentitiesFormat, count)); }

// The direct writer: resolve, then replace the day file. A failure is logged and not retried.
void writeDays(const std::vector<std::pair<fs::path, ShadowDay::Day>>& collected) {
    for (const auto& [url, day] : collected) {
        const ShadowDay::Day resolved = ShadowDay::resolve(day, ShadowDay::now());
        int code = EIO;
        if (auto text = ShadowDay::encodeDayFile(resolved)) {
            auto written = DurableIO::write(*text, url);
            if (written) continue;
            code = written.error().code;
        }
        Log::line(fmt::sprintf("shadow day log save failed domain=2 code=%d detection=none", code));
    }
}

}  // namespace

ShadowDayLog::ShadowDayLog(fs::path root, PersistenceJournal* journalOverride)
    : root_(std::move(root)), journalOverride_(journalOverride),
      writes_(std::string(Bundle::identifier) + ".shadow-day-log") {}

ShadowDayLog::~ShadowDayLog() = default;

ShadowDayLog& ShadowDayLog::shared() {
    static ShadowDayLog log(defaultRoot());
    return log;
}

fs::path ShadowDayLog::defaultRoot() { return HistoryPersistence::Folders::standard().shadows; }

PersistenceJournal* ShadowDayLog::journal() const {
    if (journalOverride_) return journalOverride_;
    if (root_.lexically_normal() == defaultRoot().lexically_normal()) return &PersistenceJournal::shared();
    return nullptr;
}

std::optional<ShadowDayLog::Day> ShadowDayLog::loaded(const std::string& day, const std::string& model) const {
    auto found = days_.find(day);
    if (found == days_.end()) return std::nullopt;
    auto log = found->second.find(model);
    if (log == found->second.end()) return std::nullopt;
    return log->second;
}

// --- recording -------------------------------------------------------------------------------------

void ShadowDayLog::record(const std::string& model, bool primary, const std::string& live,
                          const ShadowPairing::Result& result, Date when) {
    const std::string day = dayString(when);
    if (!Privacy::allows(day, Privacy::Rule::day)) return;
    if (!ShadowDay::safeModel(model) || !ShadowDay::safeModel(live) || !Privacy::isSound(result.event.sound) ||
        !std::isfinite(result.event.at) || !std::isfinite(result.event.confidence)) {
        return;
    }
    auto log = load(day, model, primary);
    journalEvent(model, primary, live, result, when);
    if (!log) return;

    Day& changed = *log;
    changed.primary = primary;
    ShadowDay::Tally& tally = changed.vs[live][result.event.sound];
    switch (result.outcome) {
        case Outcome::both: ++tally.both; break;
        case Outcome::liveOnly: ++tally.liveOnly; break;
        case Outcome::shadowOnly: ++tally.shadowOnly; break;
        case Outcome::shadowSound: tally.shadowSound = tally.shadowSound.value_or(0) + 1; break;
    }
    if (result.outcome != Outcome::both) {
        Event event{.at = when, .uptime = result.event.at, .sound = result.event.sound, .outcome = result.outcome,
                    .live = live, .confidence = result.event.confidence};
        if (result.outcome == Outcome::shadowSound) {
            if (result.component) event.shadowComponent = true;
            if (!changed.shadowSounds) changed.shadowSounds.emplace();
            changed.shadowSounds->push_back(std::move(event));
        } else {
            if (!primary && result.outcome == Outcome::shadowOnly) {
                auto match = std::ranges::find_if(primaryClips_, [&](const PrimaryClip& clip) {
                    return clip.sound == result.event.sound &&
                           std::fabs(clip.uptime - result.event.at) <= nearbyUptimeSeconds;
                });
                if (match != primaryClips_.end()) event.clip = match->clip;
            }
            changed.disagreements.push_back(std::move(event));
        }
    }
    days_[day][model] = std::move(changed);
    markDirty(day, model);
}

void ShadowDayLog::journalEvent(const std::string& model, bool primary, const std::string& live,
                                const ShadowPairing::Result& result, Date when) {
    PersistenceJournal* target = journal();
    if (!target) return;
    if (!ShadowDay::safeModel(model) || !ShadowDay::safeModel(live) ||
        !ShadowDay::admitsSound(result.event.sound, result.outcome)) {
        return;
    }
    ShadowDay::JournalEvent event{.day = dayString(when), .model = model, .primary = primary, .live = live,
                                  .sound = result.event.sound, .outcome = result.outcome, .when = when,
                                  .uptime = result.event.at, .confidence = result.event.confidence};
    if (result.component) event.component = true;
    auto text = json::compact(event.toJSON());
    if (!text) return;
    target->submit("shadow-day-event", std::move(*text));
}

std::optional<ShadowDayLog::Day> ShadowDayLog::load(const std::string& day, const std::string& model, bool primary) {
    if (auto held = loaded(day, model)) return ShadowDay::publicDay(*held);

    std::optional<Day> file;
    if (auto bytes = DurableIO::readIfPresent(ShadowDay::dayFileURL(root_, day, model)); bytes && *bytes) {
        if (auto decoded = ShadowDay::decodeDayFile(**bytes)) file = std::move(*decoded);
    }
    Day base = Day::fresh(day, model, primary);
    if (file) {
        if (file->day != day || file->model != model || !ShadowDay::publicDay(*file)) {
            logIgnored(1);
            return std::nullopt;
        }
        base = std::move(*file);
    }
    if (PersistenceJournal* target = journal()) {
        auto merged = dayIncludingPending(day, model, base, *target, journalOverride_ == nullptr);
        if (!merged) return std::nullopt;
        base = std::move(*merged);
    }
    base.primary = primary;
    days_[day][model] = base;
    return base;
}

std::optional<ShadowDayLog::Day> ShadowDayLog::dayIncludingPending(const std::string& day, const std::string& model,
                                                                   const Day& fallback, PersistenceJournal& journal,
                                                                   bool useSharedCache) {
    std::optional<ShadowDay::JournalEventState> cached;
    if (useSharedCache) cached = ShadowDay::cachedState(day + "/" + model);
    ShadowDay::JournalEventState state = cached.value_or(ShadowDay::JournalEventState{fallback, 0, {}});
    if (!ShadowDay::publicDay(state.day)) return std::nullopt;
    for (const auto& [id, payload] : journal.pendingPayloads("shadow-day-event")) {
        auto parsed = json::parse(payload);
        if (!parsed) continue;
        auto event = ShadowDay::JournalEvent::fromJSON(*parsed);
        if (!event || event->day != day || event->model != model || !ShadowDay::publicEvent(*event)) continue;
        state.apply(*event, id);
    }
    return state.day;
}

// --- attaching -------------------------------------------------------------------------------------

void ShadowDayLog::attach(const std::string& model, const std::string& sound, double uptime, Outcome outcome,
                          const std::string& day, const fs::path& clip) {
    if (!Privacy::allows(day, Privacy::Rule::day)) return;
    const auto reference = JournalClipReference::identified(clip);
    if (!reference) return;

    PersistenceJournal* target = journal();
    if (target && ShadowDay::safeModel(model) && std::isfinite(uptime) && Privacy::isSound(sound)) {
        ShadowDay::JournalAttachment request{day, ShadowDay::Attachment{.eventID = Uuid::random(), .model = model,
                                                                        .sound = sound, .uptime = uptime,
                                                                        .outcome = outcome, .clip = *reference}};
        if (auto text = json::compact(request.toJSON())) target->submit("shadow-day-attachment", std::move(*text));
    }

    if (auto days = days_.find(day); days != days_.end()) {
        if (auto log = days->second.find(model); log != days->second.end()) {
            Day& held = log->second;
            std::vector<Event>* list = outcome == Outcome::shadowSound
                                           ? (held.shadowSounds ? &*held.shadowSounds : nullptr)
                                           : &held.disagreements;
            if (list) {
                auto match = std::find_if(list->rbegin(), list->rend(), [&](const Event& event) {
                    return event.sound == sound && event.uptime == uptime && event.outcome == outcome;
                });
                if (match != list->rend()) {
                    match->clip = *reference;
                    markDirty(day, model);
                }
            }
        }
    }
    if (outcome != Outcome::shadowOnly) return;

    const bool primaryModel = std::ranges::any_of(days_, [&](const auto& entry) {
        auto log = entry.second.find(model);
        return log != entry.second.end() && log->second.primary;
    });
    if (!primaryModel) return;
    if (primaryClips_.size() >= maximumPrimaryClips) {
        primaryClips_.erase(primaryClips_.begin(), primaryClips_.end() - (maximumPrimaryClips - 1));
    }
    primaryClips_.push_back({sound, uptime, *reference});
    for (auto& [logDay, models] : days_) {
        for (auto& [logModel, held] : models) {
            if (held.primary) continue;
            bool changed = false;
            for (Event& event : held.disagreements) {
                if (!event.clip && event.outcome == Outcome::shadowOnly && event.sound == sound &&
                    std::fabs(event.uptime - uptime) <= nearbyUptimeSeconds) {
                    event.clip = *reference;
                    changed = true;
                }
            }
            if (changed) markDirty(logDay, logModel);
        }
    }
}

// --- saving ----------------------------------------------------------------------------------------

void ShadowDayLog::markDirty(const std::string& day, const std::string& model) {
    dirty_.insert({day, model});
    if (!timer_) startTimer();
    if (saveScheduled_) return;
    saveScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    MainActor::asyncAfter(saveDelaySeconds, [this, alive] {
        if (alive.lock()) save();
    });
}

void ShadowDayLog::startTimer() {
    if (timer_) return;
    timer_ = std::make_unique<Timer>(MainActor::executor(), refreshIntervalSeconds, refreshIntervalSeconds, [] {
        ShadowDayLog& log = ShadowDayLog::shared();
        PersistenceJournal& journal = PersistenceJournal::shared();
        const Date present = ShadowDay::now();
        log.refreshPersisted(dayString(present), journal);
        log.refreshPersisted(dayString(present - std::chrono::seconds(static_cast<int>(secondsPerDay))), journal);
        log.save();
    });
}

void ShadowDayLog::save() {
    saveScheduled_ = false;
    std::vector<std::pair<fs::path, Day>> collected;
    for (const auto& [day, model] : dirty_) {
        auto held = loaded(day, model);
        if (!held) continue;
        auto accepted = ShadowDay::publicDay(*held);
        if (!accepted) continue;
        collected.emplace_back(ShadowDay::dayFileURL(root_, day, model), std::move(*accepted));
    }
    dirty_.clear();
    const Date present = ShadowDay::now();
    const std::string today = dayString(present);
    const std::string yesterday = dayString(present - std::chrono::seconds(static_cast<int>(secondsPerDay)));
    std::erase_if(days_, [&](const auto& entry) { return entry.first != today && entry.first != yesterday; });
    if (collected.empty()) return;

    if (PersistenceJournal* target = journal()) {
        for (const auto& [url, day] : collected) ShadowDay::requestRefresh(day.day, day.model, *target);
        return;
    }
    writes_.async([collected = std::move(collected)] { writeDays(collected); });
}

void ShadowDayLog::loadPersisted(const std::string& day) {
    if (!Privacy::allows(day, Privacy::Rule::day)) return;
    auto entries = DurableIO::contentsIfPresent(root_ / day);
    if (!entries) return;
    int ignored = 0;
    for (const fs::path& entry : *entries) {
        if (entry.extension() != ".json") continue;
        auto bytes = DurableIO::readIfPresent(entry);
        if (!bytes || !*bytes) continue;
        auto decoded = ShadowDay::decodeDayFile(**bytes);
        if (!decoded) continue;
        if (decoded->day != day || !ShadowDay::publicDay(*decoded)) {
            ++ignored;
            continue;
        }
        days_[day].try_emplace(decoded->model, std::move(*decoded));
    }
    if (ignored > 0) logIgnored(ignored);
}

void ShadowDayLog::refreshPersisted(const std::string& day, PersistenceJournal& journal) {
    loadPersisted(day);
    auto held = days_.find(day);
    if (held == days_.end()) return;
    for (const auto& [model, unused] : held->second) ShadowDay::requestRefresh(day, model, journal);
}

void ShadowDayLog::waitForWrites() {
    writes_.sync([] {});
}

}  // namespace burlix
