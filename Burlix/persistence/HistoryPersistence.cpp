#include "Burlix/persistence/HistoryPersistence.h"

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Log.h"

namespace burlix::HistoryPersistence {
namespace {

namespace fs = std::filesystem;

std::expected<const json::Value*, json::DecodeError> requireValue(const json::Value& object) {
    if (auto checked = json::requireObject(object); !checked) return std::unexpected(checked.error());
    auto found = object.find("value");
    if (found == object.end()) return std::unexpected(json::DecodeError{"value", "missing"});
    return &*found;
}

// Whether the new state of intent `id` takes the place of the stored one of the same version. The
// answer does not depend on which came first: states made in one instant (a coarse or fake clock)
// would otherwise replace each other in the order they are applied, and a handler that went on
// from a state replaced meanwhile by an earlier one would be retried for ever.
bool winsTie(const std::function<json::Value()>& encodeValue, const std::function<int(const json::Value&)>& tieRank,
             const Uuid& id, const detail::ReceiptParts& stored) {
    if (const int rank = tieRank(*stored.value); rank != 0) return rank > 0;
    const std::string incoming = json::compact(encodeValue()).value_or(std::string());
    const std::string kept = json::compact(*stored.value).value_or(std::string());
    if (incoming != kept) return incoming > kept;
    return id.uuidString() > stored.intent.uuidString();
}

}  // namespace

// --- folders and services ---------------------------------------------------------------------------

Folders Folders::standard() {
    const fs::path product = TestRun::applicationSupport() / "Burlix";
    return Folders{
        .journalState = product / "Journal State",
        .detections = product / "Detections",
        .models = product / "Models",
        .speechDropouts = product / "Speech Dropouts",
        .shadows = product / "Shadows",
    };
}

Services& services() {
    static Services installed;
    return installed;
}

// --- registration -----------------------------------------------------------------------------------

void registerJournalHandlers(ScoreboardKinds& scoreboards, const Services& services, std::function<Folders()> folders) {
    PersistenceJournal& journal = scoreboards.journal();
    // Each handler passes the owner's operation the folder it names, computed on every call.
    const auto withFolder = [&journal, &folders](std::string_view kind, const Apply& apply, fs::path Folders::*folder) {
        if (!apply) return;
        journal.registerHandler(kind, [apply, folders, folder](const Uuid& id, std::string_view payload) {
            return apply(id, payload, folders().*folder);
        });
    };
    const auto withReceipts = [&journal, &folders](std::string_view kind, const ApplyWithReceipts& apply) {
        if (!apply) return;
        journal.registerHandler(kind, [apply, folders](const Uuid& id, std::string_view payload) {
            const Folders now = folders();
            return apply(id, payload, now.shadows, now.journalState);
        });
    };

    scoreboards.registerJournalHandlers(folders);

    withFolder("detection-history", services.applyDetectionRecord, &Folders::detections);

    if (services.preloadModelUsage) services.preloadModelUsage();
    withFolder("model-usage-event", services.applyModelUsageLive, &Folders::models);
    withFolder("model-usage-counts", services.applyModelUsageCounts, &Folders::models);

    if (services.registerSpeechDropoutHandlers) {
        const Folders now = folders();
        services.registerSpeechDropoutHandlers(journal, now.speechDropouts, now.journalState);
    }

    if (services.reloadShadowDays) services.reloadShadowDays();
    withReceipts("shadow-day-event", services.applyShadowDayEvent);
    withReceipts("shadow-day-attachment", services.applyShadowDayAttachment);
    withReceipts("shadow-day-refresh", services.applyShadowDayRefresh);

    withFolder("action-state", services.applyTicketAction, &Folders::journalState);
    withFolder("card-state", services.applyTicketCard, &Folders::journalState);
}

// --- snapshots and receipts -------------------------------------------------------------------------

namespace detail {

json::Value snapshotJSON(double version, json::Value value) {
    return json::Value{{"version", version}, {"value", std::move(value)}};
}

std::expected<SnapshotParts, json::DecodeError> snapshotParts(const json::Value& snapshot) {
    auto value = requireValue(snapshot);
    if (!value) return std::unexpected(value.error());
    auto version = json::requireDouble(snapshot, "version");
    if (!version) return std::unexpected(version.error());
    return SnapshotParts{*version, *value};
}

json::Value receiptJSON(const Uuid& intent, double version, json::Value value) {
    return json::Value{{"intent", intent.uuidString()}, {"version", version}, {"value", std::move(value)}};
}

std::expected<ReceiptParts, json::DecodeError> receiptParts(const json::Value& receipt) {
    auto parts = snapshotParts(receipt);
    if (!parts) return std::unexpected(parts.error());
    auto intentText = json::requireString(receipt, "intent");
    if (!intentText) return std::unexpected(intentText.error());
    auto intent = Uuid::parse(*intentText);
    if (!intent) return std::unexpected(json::DecodeError{"intent", "expected a UUID"});
    return ReceiptParts{*intent, parts->version, parts->value};
}

bool applySnapshot(double version, const std::function<json::Value()>& encodeValue,
                   const std::function<bool(const json::Value&)>& isReceipt,
                   const std::function<int(const json::Value&)>& tieRank, const Uuid& id, const fs::path& file) {
    auto bytes = DurableIO::readIfPresent(file);
    if (!bytes) return false;
    if (*bytes) {
        auto stored = json::parse(**bytes);
        std::optional<ReceiptParts> receipt;
        if (stored && isReceipt(*stored)) {
            receipt = receiptParts(*stored).value();
        } else {
            // A receipt that cannot be read would refuse every later snapshot for good. Each
            // snapshot is the whole state, so the new one replaces it; the old file is kept aside.
            const std::string problem = stored ? "not a receipt of this record" : stored.error().message;
            if (!setDamagedFileAside(file, problem)) return false;
        }
        if (receipt && (receipt->intent == id || receipt->version > version ||
                        (receipt->version == version && !winsTie(encodeValue, tieRank, id, *receipt)))) {
            return DurableIO::flush(file).has_value();
        }
    }
    auto text = json::compact(receiptJSON(id, version, encodeValue()));
    if (!text) return false;
    return DurableIO::write(*text, file).has_value();
}

}  // namespace detail

std::expected<fs::path, PosixError> setDamagedFileAside(const fs::path& file, std::string_view problem) {
    auto aside = moveDamagedFileAside(file);
    if (!aside) return std::unexpected(aside.error());
    Log::line("history-file-damaged", {{"path", file.string()}, {"aside", aside->filename().string()}, {"problem", problem}});
    return *aside;
}

bool setBadLinesAside(const fs::path& file, const std::vector<std::string>& lines, std::string_view logName) {
    std::string bytes;
    for (const auto& line : lines) {
        bytes += line;
        bytes.push_back('\n');
    }
    const fs::path aside = file.parent_path() / (file.filename().string() + ".damaged-" + Uuid::random().uuidString());
    if (!DurableIO::write(bytes, aside)) return false;
    Log::line(logName, {{"file", file.filename().string()}, {"lines", lines.size()}, {"aside", aside.filename().string()}});
    return true;
}

}  // namespace burlix::HistoryPersistence
