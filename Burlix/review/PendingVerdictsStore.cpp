#include "Burlix/review/PendingVerdictsStore.h"

#include <set>
#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/review/ReviewRecordReader.h"
#include "Burlix/review/VerdictLog.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Log.h"

namespace burlix {

json::Value PendingVerdictsStore::Operation::toJSON() const {
    json::Value object = json::Value::object();
    object["id"] = id.uuidString();
    object["sound"] = sound;
    object["detectedAt"] = referenceDateSeconds(detectedAt);
    object["model"] = model;
    if (confidence) object["confidence"] = json::floatValue(*confidence);
    object["verdict"] = std::string(rawValue(verdict));
    object["requestedAt"] = referenceDateSeconds(requestedAt);
    if (expectedVerdict) object["expectedVerdict"] = std::string(rawValue(*expectedVerdict));
    if (modelName) object["modelName"] = *modelName;
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    if (detectedAtSeconds) object["detectedAtSeconds"] = *detectedAtSeconds;
    if (clipReference) object["clipReference"] = clipReference->toJSON();
    return object;
}

std::expected<PendingVerdictsStore::Operation, json::DecodeError> PendingVerdictsStore::Operation::fromJSON(
    const json::Value& value) {
    ReviewRecordReader reader(value);
    Operation operation;
    operation.id = reader.uuid("id");
    operation.sound = reader.string("sound");
    operation.detectedAt = reader.referenceDate("detectedAt");
    operation.model = reader.string("model");
    operation.confidence = reader.optionalFloat("confidence");
    if (reader.ok()) {
        if (auto verdict = requireRawValue<DetectionVerdict>(value, "verdict")) {
            operation.verdict = *verdict;
        } else {
            reader.fail(verdict.error());
        }
    }
    operation.requestedAt = reader.referenceDate("requestedAt");
    if (auto expected = reader.optionalString("expectedVerdict")) {
        operation.expectedVerdict = fromRawValue<DetectionVerdict>(*expected);
        if (!operation.expectedVerdict) reader.fail(json::DecodeError{"expectedVerdict", "not a verdict"});
    }
    operation.modelName = reader.optionalString("modelName");
    operation.detectionID = reader.optionalUuid("detectionID");
    operation.detectedAtSeconds = reader.optionalDouble("detectedAtSeconds");
    operation.clipReference = reader.optionalClipReference("clipReference");
    if (!reader.ok()) return std::unexpected(*reader.error());
    return operation;
}

namespace {

namespace fs = std::filesystem;

// The largest store file read, in bytes: checked before anything is allocated.
constexpr std::int64_t maximumStoreBytes = 16 * 1024 * 1024;

}  // namespace

PendingVerdictsStore::PendingVerdictsStore(fs::path url) : url_(std::move(url)) { load(); }

PendingVerdictsStore& PendingVerdictsStore::shared() {
    static PendingVerdictsStore store(TestRun::applicationSupport() / "Burlix" / "pending-verdicts.json");
    return store;
}

fs::path PendingVerdictsStore::rejectedURL() const { return url_.parent_path() / "pending-verdicts.rejected.ndjson"; }
fs::path PendingVerdictsStore::damagedURL() const { return url_.parent_path() / "pending-verdicts.damaged.json"; }

void PendingVerdictsStore::load() {
    auto bytes = readFileContents(url_, maximumStoreBytes);
    if (!bytes) return;
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_array()) {
        // Kept for a person to look at, out of the way of the next write.
        if (std::rename(url_.c_str(), damagedURL().c_str()) == 0) Log::line("pending-verdicts-damaged-set-aside");
        return;
    }
    std::string rejected;
    for (const json::Value& element : *parsed) {
        auto operation = Operation::fromJSON(element);
        if (operation) {
            pending_.push_back(std::move(*operation));
        } else {
            rejected += element.dump() + "\n";
            Log::line("pending-verdict-rejected", {{"reason", operation.error().describe()}});
        }
    }
    if (rejected.empty()) return;
    auto earlier = DurableIO::readIfPresent(rejectedURL());
    if (earlier && *earlier) rejected = **earlier + rejected;
    (void)DurableIO::write(rejected, rejectedURL());
}

std::vector<PendingVerdictsStore::Operation> PendingVerdictsStore::pending() const {
    std::lock_guard guard(lock_);
    return pending_;
}

std::expected<void, PosixError> PendingVerdictsStore::write(const std::vector<Operation>& operations) const {
    json::Value array = json::Value::array();
    for (const Operation& operation : operations) array.push_back(operation.toJSON());
    auto text = json::compact(array);
    if (!text) return std::unexpected(PosixError::fromErrno(EINVAL));
    return DurableIO::write(*text, url_);
}

std::string PendingVerdictsStore::detectionKey(const Operation& operation) {
    // Fixed notation at any size: 1700000000 is "1700000000.0", never "1.7e+09".
    char digits[400];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, unixSeconds(operation.detectedAt), std::chars_format::fixed);
    std::string text(digits, error == std::errc() ? end : digits);
    if (text.find('.') == std::string::npos) text += ".0";
    return operation.sound + "@" + text;
}

void PendingVerdictsStore::process(const Apply& apply) {
    std::lock_guard processing(processingLock_);
    const std::vector<Operation> snapshot = pending();
    std::set<std::string> failed;
    for (const Operation& operation : snapshot) {
        const std::string key = detectionKey(operation);
        // A detection's later verdicts wait behind its failed one, so they land in their order.
        if (failed.contains(key)) continue;
        auto payload = json::compact(operation.toJSON());
        if (!payload) {
            failed.insert(key);
            Log::line(CaptureDiagnostics::message(CaptureDiagnostics::Operation::pendingVerdictRetained,
                                                  PosixError::fromErrno(EINVAL), operation.detectionID));
            continue;
        }
        if (!apply(operation.id, *payload)) {
            failed.insert(key);
            continue;
        }
        std::lock_guard guard(lock_);
        std::vector<Operation> remaining;
        for (const Operation& listed : pending_) {
            if (listed.id != operation.id) remaining.push_back(listed);
        }
        if (auto written = write(remaining); written) {
            pending_ = std::move(remaining);
        } else {
            failed.insert(key);
            Log::line(CaptureDiagnostics::message(CaptureDiagnostics::Operation::pendingVerdictRetained, written.error(),
                                                  operation.detectionID));
        }
    }
}

}  // namespace burlix
