#include "Burlix/clips/HorseSingleExtensionStaging.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/HorseSingleExtended.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "the sample files are little-endian floats");

namespace {

using Failure = PersistenceJournal::Failure;

std::unexpected<PersistenceJournal::Error> failure(Failure kind) {
    return std::unexpected(PersistenceJournal::Error::of(kind));
}
std::unexpected<PersistenceJournal::Error> failure(PosixError error) {
    return std::unexpected(PersistenceJournal::Error::of(error));
}

bool postTriggerInRange(double postTrigger) {
    return std::isfinite(postTrigger) && postTrigger >= 0 && postTrigger <= HorseSingleExtensionStaging::maximumPostTrigger;
}

std::expected<Clock::Date, json::DecodeError> requireStagedDate(const json::Value& object, std::string_view key) {
    auto seconds = json::requireDouble(object, key);
    if (!seconds) return std::unexpected(seconds.error());
    auto date = dateFromReferenceSeconds(*seconds);
    if (!date) return std::unexpected(json::DecodeError{std::string(key), "expected a date"});
    return *date;
}

}  // namespace

// --- records -----------------------------------------------------------------------------------

json::Value HorseSingleExtensionStaging::Request::toJSON() const {
    json::Value value = {{"spool", spool.uuidString()},
                         {"sound", sound},
                         {"detectedAt", referenceDateSeconds(detectedAt)},
                         {"postTrigger", postTrigger}};
    if (notBefore) value["notBefore"] = referenceDateSeconds(*notBefore);
    return value;
}

std::expected<HorseSingleExtensionStaging::Request, json::DecodeError> HorseSingleExtensionStaging::Request::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto spool = json::requireUuid(value, "spool");
    if (!spool) return std::unexpected(spool.error());
    auto sound = json::requireString(value, "sound");
    if (!sound) return std::unexpected(sound.error());
    auto detectedAt = requireStagedDate(value, "detectedAt");
    if (!detectedAt) return std::unexpected(detectedAt.error());
    auto postTrigger = json::requireDouble(value, "postTrigger");
    if (!postTrigger) return std::unexpected(postTrigger.error());
    Request request{*spool, *sound, *detectedAt, *postTrigger, std::nullopt};
    if (const json::Value* notBefore = json::member(value, "notBefore"); notBefore && !notBefore->is_null()) {
        auto date = requireStagedDate(value, "notBefore");
        if (!date) return std::unexpected(date.error());
        request.notBefore = *date;
    }
    return request;
}

bool HorseSingleExtensionStaging::Request::inRange() const {
    return ClipMetadataPrivacy::isSound(sound) && postTriggerInRange(postTrigger);
}

json::Value HorseSingleExtensionStaging::Entry::toJSON() const {
    json::Value value = {{"request", request.toJSON()}};
    if (originalPostTrigger) value["originalPostTrigger"] = *originalPostTrigger;
    if (appliedPostTrigger) value["appliedPostTrigger"] = *appliedPostTrigger;
    if (anchor) value["anchor"] = anchor->uuidString();
    if (rollbackPending) value["rollbackPending"] = *rollbackPending;
    return value;
}

std::expected<HorseSingleExtensionStaging::Entry, json::DecodeError> HorseSingleExtensionStaging::Entry::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto requestValue = json::requireObjectMember(value, "request");
    if (!requestValue) return std::unexpected(requestValue.error());
    auto request = Request::fromJSON(**requestValue);
    if (!request) return std::unexpected(request.error());
    Entry entry{*request, {}, {}, {}, {}};
    auto original = json::optionalDouble(value, "originalPostTrigger");
    if (!original) return std::unexpected(original.error());
    entry.originalPostTrigger = *original;
    auto applied = json::optionalDouble(value, "appliedPostTrigger");
    if (!applied) return std::unexpected(applied.error());
    entry.appliedPostTrigger = *applied;
    if (const json::Value* anchor = json::member(value, "anchor"); anchor && !anchor->is_null()) {
        auto id = json::requireUuid(value, "anchor");
        if (!id) return std::unexpected(id.error());
        entry.anchor = *id;
    }
    auto rollback = json::optionalBool(value, "rollbackPending");
    if (!rollback) return std::unexpected(rollback.error());
    entry.rollbackPending = *rollback;
    return entry;
}

// --- the store ---------------------------------------------------------------------------------

HorseSingleExtensionStaging::HorseSingleExtensionStaging(fs::path directory, PersistenceJournal& journal, fs::path clips,
                                                         const Clock& clock, Apply apply)
    : directory_(std::move(directory)),
      journal_(journal),
      clips_(std::move(clips)),
      clock_(clock),
      apply_(apply ? std::move(apply) : Apply(HorseSingleExtended::apply)),
      queue_(std::string(Bundle::identifier) + ".extension-staging") {}

HorseSingleExtensionStaging::~HorseSingleExtensionStaging() {
    // Delayed replays and submissions still queued must not outlive the store.
    queue_.sync([] {});
}

HorseSingleExtensionStaging& HorseSingleExtensionStaging::shared() {
    static HorseSingleExtensionStaging* const staging = new HorseSingleExtensionStaging(
        TestRun::applicationSupport() / "Burlix" / "ExtensionStaging", PersistenceJournal::shared(),
        TestRun::home() / "Documents" / "Roviro Clips");
    return *staging;
}

fs::path HorseSingleExtensionStaging::entryURL(const Uuid& id) const { return directory_ / (id.uuidString() + ".json"); }
fs::path HorseSingleExtensionStaging::samplesURL(const Uuid& id) const { return directory_ / (id.uuidString() + ".pcm"); }

std::expected<void, HorseSingleExtensionStaging::Error> HorseSingleExtensionStaging::prepare() {
    auto prepared = PrivatePersistenceDirectory::prepare(directory_);
    {
        std::lock_guard guard(lock_);
        rootUnavailable_ = !prepared.has_value();
    }
    if (!prepared) return failure(prepared.error());
    return {};
}

void HorseSingleExtensionStaging::registerJournalHandlers() {
    journal_.registerHandler(journalKind, [this](const Uuid& id, std::string_view payload) { return handle(id, payload); });
    queue_.async([this] {
        if (recoverStaged()) retry();
    });
}

bool HorseSingleExtensionStaging::handle(const Uuid& id, std::string_view payload) {
    auto parsed = json::parse(payload);
    auto request = parsed ? Request::fromJSON(*parsed) : std::unexpected(json::DecodeError{"", "not JSON"});
    // No retry can change a payload: one that cannot be trusted is set aside instead of
    // blocking the journal for ever.
    if (!request || request->spool != id || !request->inRange()) {
        journal_.recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
        Log::line(fmt::format("[Burlix] clip extension set aside id={}", id.uuidString()));
        return false;
    }
    return apply_(*request, *this);
}

std::optional<Uuid> HorseSingleExtensionStaging::submit(const std::string& sound, Clock::Date detectedAt,
                                                        std::vector<float> samples, double postTrigger, const Uuid& id,
                                                        std::optional<Clock::Date> notBefore) {
    Request request{id, sound, detectedAt, postTrigger, notBefore};
    if (!request.inRange()) return std::nullopt;
    if (!std::ranges::all_of(samples, [](float sample) { return std::isfinite(sample); })) return std::nullopt;
    std::string bytes(samples.size() * sizeof(float), '\0');
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    {
        std::lock_guard guard(lock_);
        unadmitted_.insert(id);
        pending_[id] = detectedAt;
    }
    queue_.async([this, request = std::move(request), bytes = std::move(bytes)]() mutable {
        jobs_[request.spool] = Job{std::move(request), std::move(bytes)};
        retry();
    });
    return id;
}

void HorseSingleExtensionStaging::retry() {
    std::vector<Uuid> ids;
    for (const auto& [id, job] : jobs_) ids.push_back(id);
    for (const Uuid& id : ids) {
        const Job& job = jobs_.at(id);
        if (!prepare()) continue;
        std::error_code error;
        const bool staged = fs::exists(entryURL(id), error);
        if (error) continue;
        if (!staged) {
            if (!job.bytes) continue;
            if (!DurableIO::write(*job.bytes, samplesURL(id))) continue;
            if (!save(Entry{job.request, {}, {}, {}, {}})) continue;
        }
        auto payload = json::compact(job.request.toJSON());
        if (!payload) continue;
        if (!journal_.appendSynchronously(journalKind, *payload, id)) continue;
        const std::optional<Clock::Date> notBefore = job.request.notBefore;
        jobs_.erase(id);
        {
            std::lock_guard guard(lock_);
            unadmitted_.erase(id);
        }
        journal_.replay();
        if (notBefore) {
            const double wait = std::chrono::duration<double>(*notBefore - clock_.now()).count();
            queue_.asyncAfter(std::max(0.0, wait), [this] { journal_.replay(); });
        }
    }
}

std::expected<void, HorseSingleExtensionStaging::Error> HorseSingleExtensionStaging::recoverStaged() {
    if (auto prepared = prepare(); !prepared) return prepared;
    auto contents = DurableIO::contentsIfPresent(directory_);
    if (!contents) return failure(contents.error());
    for (const fs::path& file : *contents) {
        if (file.extension() != ".json") continue;
        auto text = readFileContents(file, maximumEntryBytes, FinalLink::refuse);
        auto parsed = text ? json::parse(*text) : std::unexpected(json::ParseError{});
        auto entry = parsed ? Entry::fromJSON(*parsed) : std::unexpected(json::DecodeError{"", "not JSON"});
        if (!entry || !entry->request.inRange() || file.filename() != entryURL(entry->request.spool).filename()) {
            setAside(file);
            continue;
        }
        const Request& request = entry->request;
        {
            std::lock_guard guard(lock_);
            unadmitted_.insert(request.spool);
            pending_[request.spool] = request.detectedAt;
        }
        jobs_[request.spool] = Job{request, std::nullopt};
    }
    return {};
}

void HorseSingleExtensionStaging::setAside(const fs::path& file) {
    // A file no launch can trust would otherwise be passed over at every launch, unseen.
    const fs::path rejected = directory_ / "rejected";
    if (!PrivatePersistenceDirectory::prepare(rejected)) return;
    const fs::path samples = fs::path(file).replace_extension(".pcm");
    if (!moveWithoutReplacing(file, rejected / (Uuid::random().uuidString() + "-" + file.filename().string()))) return;
    std::error_code error;
    if (fs::exists(samples, error)) {
        (void)moveWithoutReplacing(samples, rejected / (Uuid::random().uuidString() + "-" + samples.filename().string()));
    }
    (void)DurableIO::syncDirectory(directory_);
    std::int64_t count = 0;
    {
        std::lock_guard guard(lock_);
        count = ++rejected_;
    }
    Log::line(fmt::format("[Burlix] extension staging set aside a file it cannot use rejected={}", count));
}

std::expected<std::optional<HorseSingleExtensionStaging::Entry>, HorseSingleExtensionStaging::Error>
HorseSingleExtensionStaging::entryIfPresent(const Uuid& id) {
    if (auto prepared = prepare(); !prepared) return std::unexpected(prepared.error());
    auto text = readFileContents(entryURL(id), maximumEntryBytes, FinalLink::refuse);
    if (!text) {
        if (text.error().code == ENOENT) return std::optional<Entry>();
        if (text.error().code == EFBIG) return failure(Failure::corrupt);
        return failure(text.error());
    }
    auto parsed = json::parse(*text);
    if (!parsed) return failure(Failure::corrupt);
    auto entry = Entry::fromJSON(*parsed);
    if (!entry) return failure(Failure::corrupt);
    return std::optional<Entry>(std::move(*entry));
}

std::expected<void, HorseSingleExtensionStaging::Error> HorseSingleExtensionStaging::save(const Entry& entry) {
    if (auto prepared = prepare(); !prepared) return prepared;
    auto text = json::compact(entry.toJSON());
    if (!text) return failure(Failure::corrupt);
    if (auto written = DurableIO::write(*text, entryURL(entry.request.spool)); !written) return failure(written.error());
    return {};
}

std::expected<std::vector<float>, HorseSingleExtensionStaging::Error> HorseSingleExtensionStaging::samples(const Uuid& id) {
    if (auto prepared = prepare(); !prepared) return std::unexpected(prepared.error());
    auto bytes = readFileContents(samplesURL(id), maximumSampleBytes, FinalLink::refuse);
    if (!bytes) {
        if (bytes.error().code == EFBIG) return failure(Failure::corrupt);
        return failure(bytes.error());
    }
    if (bytes->empty() || bytes->size() % sizeof(float) != 0) return failure(Failure::corrupt);
    std::vector<float> samples(bytes->size() / sizeof(float));
    std::memcpy(samples.data(), bytes->data(), bytes->size());
    return samples;
}

std::expected<void, HorseSingleExtensionStaging::Error> HorseSingleExtensionStaging::finish(const Uuid& id) {
    if (auto prepared = prepare(); !prepared) return prepared;
    if (::unlink(entryURL(id).c_str()) != 0 && errno != ENOENT) return failure(PosixError{errno});
    std::error_code error;
    if (fs::is_directory(directory_, error)) {
        if (auto synced = DurableIO::syncDirectory(directory_); !synced) return failure(synced.error());
    }
    (void)::unlink(samplesURL(id).c_str());
    std::lock_guard guard(lock_);
    pending_.erase(id);
    return {};
}

void HorseSingleExtensionStaging::beginHistory(const Uuid& id) {
    std::lock_guard guard(lock_);
    histories_.insert(id);
}

void HorseSingleExtensionStaging::endHistory(const Uuid& id) {
    std::lock_guard guard(lock_);
    histories_.erase(id);
}

void HorseSingleExtensionStaging::checkpoint(std::function<void(std::int64_t)> done) {
    queue_.async([this, done = std::move(done)] {
        bool unavailable = false;
        {
            std::lock_guard guard(lock_);
            unavailable = rootUnavailable_;
        }
        if (unavailable) (void)recoverStaged();
        retry();
        std::int64_t count = 0;
        {
            std::lock_guard guard(lock_);
            std::set<Uuid> waiting = unadmitted_;
            waiting.insert(histories_.begin(), histories_.end());
            count = static_cast<std::int64_t>(waiting.size());
            if (count == 0 && rootUnavailable_) count = 1;
        }
        done(count);
    });
}

std::int64_t HorseSingleExtensionStaging::checkpointSynchronously() {
    std::promise<std::int64_t> counted;
    auto result = counted.get_future();
    checkpoint([&counted](std::int64_t count) { counted.set_value(count); });
    return result.get();
}

json::Value HorseSingleExtensionStaging::status() const {
    std::lock_guard guard(lock_);
    std::set<Uuid> waiting = unadmitted_;
    waiting.insert(histories_.begin(), histories_.end());
    std::int64_t unjournaled = static_cast<std::int64_t>(waiting.size());
    if (rootUnavailable_) unjournaled = std::max<std::int64_t>(unjournaled, 1);
    double oldest = 0;
    if (!pending_.empty()) {
        Clock::Date earliest = pending_.begin()->second;
        for (const auto& [id, date] : pending_) earliest = std::min(earliest, date);
        oldest = std::max(0.0, std::chrono::duration<double>(clock_.now() - earliest).count());
    }
    return {{"unjournaled", unjournaled},
            {"pending", static_cast<std::int64_t>(pending_.size())},
            {"unavailableRoots", rootUnavailable_ ? 1 : 0},
            {"oldestAgeSeconds", oldest},
            {"rejected", rejected_}};
}

}  // namespace burlix
