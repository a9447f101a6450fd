#include "Burlix/clips/ClipComments.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/clips/ClipSounds.h"
#include "BurlixCore/recognizer/HarvestInfo.h"
#include "Platform/Bundle.h"
#include "Platform/FileComments.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "Platform/Json.h"

namespace burlix::ClipComments {
namespace {

namespace fs = std::filesystem;
using JSON = nlohmann::json;

constexpr std::string_view separator = " \xC2\xB7 ";  // space, MIDDLE DOT, space

const JSON* member(const JSON& object, const char* key, JSON::value_t type) {
    const auto found = object.find(key);
    if (found == object.end() || found->type() != type) return nullptr;
    return &*found;
}

std::optional<std::string> stringIn(const JSON& object, const char* key, const char* field) {
    const JSON* inner = member(object, key, JSON::value_t::object);
    if (inner == nullptr) return std::nullopt;
    const JSON* text = member(*inner, field, JSON::value_t::string);
    return text ? std::optional(text->get<std::string>()) : std::nullopt;
}

// The shadow object and its Boolean "live", when both are there.
std::optional<std::pair<const JSON*, bool>> shadowOf(const JSON& sidecar) {
    const JSON* shadow = member(sidecar, "shadow", JSON::value_t::object);
    if (shadow == nullptr) return std::nullopt;
    const JSON* live = member(*shadow, "live", JSON::value_t::boolean);
    if (live == nullptr) return std::nullopt;
    return std::pair{shadow, live->get<bool>()};
}

std::optional<std::string> shadowModels(const JSON& sidecar) {
    const auto shadow = shadowOf(sidecar);
    if (!shadow) return std::nullopt;
    std::vector<std::string> pieces;
    for (const auto& [key, prefix] : {std::pair{"liveModel", "Live: "}, std::pair{"model", "Shadow: "}}) {
        const JSON* model = member(*shadow->first, key, JSON::value_t::string);
        if (model == nullptr) continue;
        const std::string text = model->get<std::string>();
        const std::string name = text.substr(0, text.find(separator));
        if (!name.empty()) pieces.push_back(prefix + name);
    }
    if (pieces.empty()) return std::nullopt;
    return pieces.size() == 1 ? pieces[0] : pieces[0] + std::string(separator) + pieces[1];
}

bool isArrayOfObjects(const JSON& value) {
    if (!value.is_array() || value.empty()) return false;
    for (const auto& entry : value) {
        if (!entry.is_object()) return false;
    }
    return true;
}

fs::path sidecarFor(const fs::path& clip) { return CaptureLayout::metadataURL(clip); }

}  // namespace

Services Services::standard() {
    Services services;
    services.current = [](const fs::path& clip) { return ClipIndex::shared().current(clip); };
    services.setComment = [](const fs::path& clip, std::string_view text) { return FileComments::set(clip, text); };
    services.remember = [](const fs::path& sidecar, const std::string& text) {
        return SidecarStore::update(sidecar, true, [&](json::Value& object) { object["finderComment"] = text; });
    };
    return services;
}

std::optional<std::string> commentText(const JSON& sidecar) {
    if (!sidecar.is_object()) return std::nullopt;
    std::vector<std::string> parts;
    if (auto missed = stringIn(sidecar, "missed", "summary")) parts.push_back(std::move(*missed));
    if (const JSON* harvest = member(sidecar, "harvest", JSON::value_t::object)) {
        if (const auto info = HarvestInfo::fromJSON(*harvest)) parts.push_back(info->summary());
    }
    if (const JSON* veto = member(sidecar, "speechVeto", JSON::value_t::object)) {
        const JSON* vetoed = member(*veto, "vetoed", JSON::value_t::boolean);
        if (vetoed != nullptr && vetoed->get<bool>()) parts.emplace_back("Blocked by speech");
    }
    if (const auto shadow = shadowOf(sidecar)) parts.emplace_back(shadow->second ? "Live only" : "Shadow only");
    if (const JSON* transcript = member(sidecar, "transcript", JSON::value_t::string)) {
        const std::string text = transcript->get<std::string>();
        if (!text.empty()) parts.push_back("\xE2\x80\x9C" + text + "\xE2\x80\x9D");
    }
    const auto panns = sidecar.find("panns");
    const JSON* sounds = panns != sidecar.end() ? &*panns : nullptr;
    if (sounds == nullptr) {
        const auto found = sidecar.find("sounds");
        if (found != sidecar.end()) sounds = &*found;
    }
    if (sounds != nullptr && isArrayOfObjects(*sounds)) parts.push_back(ClipSounds::summary(*sounds));
    for (const char* key : {"roviroMiss", "korvathMiss", "pairedRoviro"}) {
        if (auto summary = stringIn(sidecar, key, "summary")) parts.push_back(std::move(*summary));
    }
    if (auto models = shadowModels(sidecar)) parts.push_back(std::move(*models));

    if (parts.empty()) return std::nullopt;
    std::string text = parts[0];
    for (std::size_t index = 1; index < parts.size(); ++index) text += std::string(separator) + parts[index];
    return text;
}

Result send(const std::vector<Item>& items, const Services& services, std::stop_token stop) {
    struct Target {
        std::size_t index;
        fs::path location;
        fs::path sidecar;
    };
    std::vector<Target> targets;
    for (std::size_t index = 0; index < items.size(); ++index) {
        const Item& item = items[index];
        if (CaptureBackup::isProtected(item.audio) || CaptureBackup::isProtected(item.sidecar)) continue;
        fs::path location = services.current ? services.current(item.audio) : item.audio;
        if (location.empty()) location = item.audio;
        std::error_code error;
        if (CaptureBackup::isProtected(location) || !fs::exists(fs::symlink_status(location, error))) continue;
        targets.push_back({index, location, location == item.audio ? item.sidecar : sidecarFor(location)});
    }

    Result result;
    for (std::size_t start = 0; start < targets.size(); start += batchSize) {
        const std::size_t end = std::min(targets.size(), start + batchSize);
        for (std::size_t position = start; position < end; ++position) {
            if (stop.stop_requested()) return result;
            const Target& target = targets[position];
            const std::string& text = items[target.index].text;
            const auto set = services.setComment(target.location, text);
            if (!set) {
                result.failed.push_back(target.index);
                // The clip's name only: the text reaches standard error and control replies, which
                // never carry the folders of the user's clips.
                if (!result.error) {
                    result.error = "File comments: " + target.location.filename().string() + ": " + set.error().describe();
                }
                continue;
            }
            (void)services.remember(target.sidecar, text);
            ++result.written;
        }
    }
    return result;
}

Result apply(const fs::path& clips, const Services& services, std::stop_token stop) {
    std::vector<Item> items;
    for (const fs::path& path : CaptureBackup::liveFiles(clips)) {
        if (stop.stop_requested()) return {};
        if (path.extension() != ".json" || path.parent_path().filename() != ".metadata") continue;
        const auto parsed = SidecarFiles::readObject(path);
        if (!parsed) continue;
        const JSON& sidecar = *parsed;
        const auto text = commentText(sidecar);
        if (!text || text->empty()) continue;
        const JSON* remembered = member(sidecar, "finderComment", JSON::value_t::string);
        if (remembered != nullptr && remembered->get<std::string>() == *text) continue;
        fs::path clip = path.parent_path().parent_path() / path.filename();
        clip.replace_extension(".flac");
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(clip, error))) continue;
        items.push_back({clip, path, *text});
    }
    return send(items, services, std::move(stop));
}

double flushDelay(const UserDefaults& defaults) {
    const auto stored = defaults.number(flushDelayKey);
    return stored && *stored > 0 && *stored < flushDelaySeconds ? *stored : flushDelaySeconds;
}

Writer::Writer(std::shared_ptr<Executor> executor, Services services)
    : executor_(std::move(executor)), services_(std::move(services)) {}

Writer& Writer::shared() {
    static SerialQueue queue(std::string(Bundle::identifier) + ".finder-comments");
    // Never destroyed: at exit the queue's destructor waits for a flush that may be running, and
    // that flush works on the writer.
    static Writer& writer = *new Writer(queue.executor(), Services::standard());
    return writer;
}

void Writer::write(std::string text, fs::path audio, fs::path sidecar) {
    if (text.empty() || CaptureBackup::isProtected(audio) || CaptureBackup::isProtected(sidecar)) return;
    executor_->post([this, item = Item{std::move(audio), std::move(sidecar), std::move(text)}]() mutable {
        enqueue({Queued{std::move(item), 0}}, flushDelay_);
    });
}

void Writer::setFlushDelay(double seconds) {
    executor_->post([this, seconds] { flushDelay_ = seconds; });
}

void Writer::enqueue(std::vector<Queued> items, double delaySeconds) {
    for (auto& item : items) queued_.push_back(std::move(item));
    if (flushScheduled_ || queued_.empty()) return;
    flushScheduled_ = true;
    executor_->postAfter(delaySeconds, [this] {
        CPULedger::shared().measure(CPULedger::clipSaving, [this] { flush(); });
    });
}

std::optional<Writer::Queued> Writer::current(Queued queued) const {
    fs::path location = services_.current ? services_.current(queued.item.audio) : queued.item.audio;
    if (location.empty()) location = queued.item.audio;
    const fs::path sidecarPath = location == queued.item.audio ? queued.item.sidecar : sidecarFor(location);
    const auto parsed = SidecarStore::current(sidecarPath);
    if (!parsed) return queued;
    const auto text = commentText(*parsed);
    if (!text || text->empty()) return std::nullopt;
    const JSON* remembered = member(*parsed, "finderComment", JSON::value_t::string);
    if (remembered != nullptr && remembered->get<std::string>() == *text) return std::nullopt;
    return Queued{Item{location, sidecarPath, *text}, queued.failures};
}

void Writer::flush() {
    flushScheduled_ = false;
    std::vector<Queued> batch;
    for (auto& queued : queued_) {
        if (auto refreshed = current(std::move(queued))) batch.push_back(std::move(*refreshed));
    }
    queued_.clear();
    if (batch.empty()) return;
    std::vector<Item> items;
    for (const auto& queued : batch) items.push_back(queued.item);
    const Result result = send(items, services_);
    if (!result.error) return;
    // Only the clips the file system refused are tried again; the others are done.
    std::vector<Queued> retried;
    for (const std::size_t index : result.failed) {
        Queued again = batch[index];
        if (++again.failures < attempts) retried.push_back(std::move(again));
    }
    Log::line(fmt::format("Finder comments: {} not written ({}); retrying {} in {} s", result.failed.size(), *result.error,
                          retried.size(), static_cast<int>(retryDelaySeconds)));
    if (!retried.empty()) enqueue(std::move(retried), retryDelaySeconds);
}

void write(std::string text, fs::path audio, fs::path sidecar) {
    Writer::shared().write(std::move(text), std::move(audio), std::move(sidecar));
}

}  // namespace burlix::ClipComments
