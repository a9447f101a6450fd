#include "BurlixCore/recognizer/PopEvidenceLog.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>


namespace burlix {

json::Value PopEvidenceLog::Entry::toJSON() const {
    json::Value object = json::Value::object();
    object["at"] = at;
    object["evidence"] = evidence.toJSON();
    return object;
}

std::expected<PopEvidenceLog::Entry, json::DecodeError> PopEvidenceLog::Entry::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto at = json::requireDouble(value, "at");
    if (!at) return std::unexpected(at.error());
    auto member = json::requireObjectMember(value, "evidence");
    if (!member) return std::unexpected(member.error());
    auto evidence = PopEvidence::fromJSON(**member);
    if (!evidence) return std::unexpected(evidence.error().under("evidence"));
    return Entry{*at, *evidence};
}

void PopEvidenceLog::record(const PopEvidence& evidence, double at) {
    std::lock_guard guard(lock_);
    entries_.push_back(Entry{at, evidence});
    if (at - entries_.front().at > retention_) {
        std::erase_if(entries_, [&](const Entry& entry) { return at - entry.at > retention_; });
    }
}

std::vector<PopEvidenceLog::Entry> PopEvidenceLog::entries(double near, double within) const {
    std::lock_guard guard(lock_);
    std::vector<Entry> found;
    for (const auto& entry : entries_) {
        if (within >= std::fabs(entry.at - near)) found.push_back(entry);
    }
    return found;
}

std::vector<PopEvidenceLog::Entry> PopEvidenceLog::all() const {
    std::lock_guard guard(lock_);
    return entries_;
}

}  // namespace burlix
