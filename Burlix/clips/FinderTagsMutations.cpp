// The journaled tag changes of FinderTags: update, the locked apply step, receipts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Platform/XAttr.h"

namespace burlix::FinderTags {

namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, ClipFileError>;

ClipFileError eio() { return ClipFileError::posix(EIO); }

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::ranges::find(list, text) != list.end();
}

std::vector<std::string> namesOf(const std::vector<JournalTag>& tags) {
    std::vector<std::string> names;
    for (const JournalTag& tag : tags) names.push_back(tag.name);
    return names;
}

std::vector<std::string> texts(const json::Value& sidecar, std::string_view key) {
    std::vector<std::string> result;
    auto found = sidecar.find(key);
    if (found == sidecar.end() || !found->is_array()) return result;
    for (const json::Value& item : *found) {
        if (item.is_string()) result.push_back(item.get<std::string>());
    }
    return result;
}

void recordReceipt(json::Value& sidecar, const Uuid& id, const TagMutation& mutation, const fs::path& clip, bool conflict) {
    if (!sidecar.is_object()) return;
    std::vector<std::string> intents = texts(sidecar, "journalTagIntents");
    const std::string text = id.uuidString();
    if (contains(intents, text)) return;
    json::Value history = sidecar.contains("tagHistory") && sidecar["tagHistory"].is_array() ? sidecar["tagHistory"]
                                                                                             : json::Value::array();
    json::Value entry = {{"at", text::iso8601(Clock::system().now())}, {"source", conflict ? "conflict" : "burlix"}};
    if (conflict) {
        std::vector<std::string> visible;
        for (const Tag& tag : read(clip)) visible.push_back(tag.name);
        entry["tags"] = ClipMetadataPrivacy::approved(visible);
        entry["retainedTags"] = namesOf(mutation.after);
    } else {
        entry["tags"] = namesOf(mutation.after);
    }
    history.push_back(std::move(entry));
    sidecar["tagHistory"] = std::move(history);
    intents.push_back(text);
    sidecar["journalTagIntents"] = intents;
}

Result persistReceipt(const Uuid& id, const TagMutation& mutation, const fs::path& clip, bool conflict) {
    const fs::path sidecar = CaptureLayout::metadataURL(clip);
    if (!SidecarStore::update(sidecar, false, [&](json::Value& object) { recordReceipt(object, id, mutation, clip, conflict); })) {
        return std::unexpected(eio());
    }
    if (auto synced = syncFile(clip); !synced) return synced;
    return syncFile(sidecar);
}

std::expected<bool, ClipFileError> hasReceipt(const Uuid& id, const fs::path& clip) {
    const fs::path sidecar = CaptureLayout::metadataURL(clip);
    auto bytes = SidecarFiles::readBytes(sidecar);
    if (!bytes) return std::unexpected(ClipFileError::posix(bytes.error().code));
    auto parsed = json::parse(*bytes);
    if (!parsed) return std::unexpected(ClipFileError::file(ClipFileError::fileReadCorruptFile));
    if (!parsed->is_object()) return std::unexpected(eio());
    if (!contains(texts(*parsed, "journalTagIntents"), id.uuidString())) return false;
    if (auto synced = syncFile(clip); !synced) return std::unexpected(synced.error());
    if (!SidecarStore::flush(sidecar)) return std::unexpected(eio());
    return true;
}

// A stale or foreign guard: the field's version moved past the mutation's, or the sequence is
// no longer a lone one.
std::expected<bool, ClipFileError> guardPasses(const TagMutation& mutation, const fs::path& clip) {
    if (!mutation.guardField || !mutation.guardVersion) return true;
    auto bytes = SidecarFiles::readBytes(CaptureLayout::metadataURL(clip));
    if (!bytes) return std::unexpected(eio());
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object()) return std::unexpected(eio());
    const std::string& field = *mutation.guardField;
    double current = -INFINITY;
    if (auto versions = parsed->find("journalSequenceVersions"); versions != parsed->end() && versions->is_object()) {
        bool allNumbers = std::ranges::all_of(versions->items(), [](const auto& item) { return item.value().is_number(); });
        if (allNumbers && versions->contains(field)) current = (*versions)[field].get<double>();
    }
    if (auto object = parsed->find(field); object != parsed->end() && object->is_object()) {
        if (auto version = object->find("journalVersion"); version != object->end() && version->is_number()) {
            current = std::max(current, version->get<double>());
        }
    }
    if (current > *mutation.guardVersion) return false;
    if (field == "sequence") {
        auto sequence = parsed->find("sequence");
        if (sequence == parsed->end() || !sequence->is_object()) return false;
        auto outcome = sequence->find("outcome");
        return outcome != sequence->end() && outcome->is_string() && outcome->get<std::string>() == "lone";
    }
    return true;
}

std::expected<std::int64_t, ClipFileError> sizeOf(const fs::path& file) {
    struct stat info{};
    if (::lstat(file.c_str(), &info) != 0) return std::unexpected(ClipFileError::posix(errno));
    return static_cast<std::int64_t>(info.st_size);
}

ClipFileError fromRecovery(ClipMetadataRecovery::RecoveryError error) { return recoveryError(error); }

}  // namespace

std::string TagMutation::encoded() const {
    nlohmann::json object = nlohmann::json::object();
    if (clip) object["clip"] = clip->toJSON();
    for (auto [key, list] : {std::pair{"before", &before}, std::pair{"after", &after}}) {
        nlohmann::json array = nlohmann::json::array();
        for (const JournalTag& tag : *list) array.push_back({{"name", tag.name}, {"color", tag.color}});
        object[key] = std::move(array);
    }
    if (guardField) object["guardField"] = *guardField;
    if (guardVersion) object["guardVersion"] = *guardVersion;
    return object.dump();
}

std::optional<TagMutation> TagMutation::decode(std::string_view payload) {
    auto parsed = json::parse(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    TagMutation mutation;
    for (auto [key, list] : {std::pair{"before", &mutation.before}, std::pair{"after", &mutation.after}}) {
        auto array = parsed->find(key);
        if (array == parsed->end() || !array->is_array()) return std::nullopt;
        for (const nlohmann::json& item : *array) {
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("color") ||
                !item["color"].is_number_integer()) {
                return std::nullopt;
            }
            list->push_back({item["name"].get<std::string>(), item["color"].get<std::int64_t>()});
        }
    }
    if (auto clip = parsed->find("clip"); clip != parsed->end()) {
        auto reference = JournalClipReference::fromJSON(*clip);
        if (!reference) return std::nullopt;
        mutation.clip = *reference;
    }
    if (auto field = parsed->find("guardField"); field != parsed->end()) {
        if (!field->is_string()) return std::nullopt;
        mutation.guardField = field->get<std::string>();
    }
    if (auto version = parsed->find("guardVersion"); version != parsed->end()) {
        if (!version->is_number() || !std::isfinite(version->get<double>())) return std::nullopt;
        mutation.guardVersion = version->get<double>();
    }
    return mutation;
}

std::string journalCopyName(const Uuid& id) { return ".journal-tags-" + id.uuidString() + ".flac"; }

std::vector<JournalTag> approvedForJournal(const std::vector<Tag>& tags) {
    std::vector<JournalTag> approved;
    for (const Tag& tag : tags) {
        if (ClipMetadataPrivacy::approvedTags().contains(tag.name)) approved.push_back({tag.name, tag.color});
    }
    std::ranges::stable_sort(approved, {}, &JournalTag::name);
    return approved;
}

ClipFileError recoveryError(ClipMetadataRecovery::RecoveryError error) {
    return ClipFileError::status(9100 + static_cast<std::int64_t>(error));
}

bool isRecoveryCapacity(const ClipFileError& error) {
    return error == recoveryError(ClipMetadataRecovery::RecoveryError::capacity);
}

std::expected<std::vector<std::string>, ClipFileError> appliedIDs(const fs::path& file) {
    auto size = XAttr::size(file, appliedIntentAttributeName());
    if (!size) {
        if (size.error().code == ENODATA) return std::vector<std::string>{};
        return std::unexpected(eio());
    }
    if (*size == 0) return std::vector<std::string>{};
    if (*size > maximumAttributeBytes) return std::unexpected(eio());
    auto value = XAttr::get(file, appliedIntentAttributeName());
    if (!value || value->size() != *size) return std::unexpected(eio());
    auto parsed = json::parse(*value);
    if (parsed && parsed->is_array()) {
        std::vector<std::string> ids;
        bool allIDs = true;
        for (const nlohmann::json& item : *parsed) {
            if (!item.is_string() || !Uuid::parse(item.get<std::string>())) {
                allIDs = false;
                break;
            }
            ids.push_back(item.get<std::string>());
        }
        if (allIDs) return ids;
    }
    if (Uuid::parse(*value)) return std::vector<std::string>{*value};
    return std::unexpected(eio());
}

Result applyMutationLocked(const Uuid& id, const TagMutation& mutation, const fs::path& clip,
                           const std::optional<std::vector<Tag>>& liveTags,
                           const std::optional<std::vector<Tag>>& liveBefore, bool persistReceipt) {
    const fs::path folder = clip.parent_path();
    const fs::path copy = folder / journalCopyName(id);
    const std::string idText = id.uuidString();
    auto receipt = [&](bool conflict) -> Result {
        if (!persistReceipt) return {};
        return FinderTags::persistReceipt(id, mutation, clip, conflict);
    };

    // 1. A leftover journal copy: an unswapped new version goes, anything else is kept.
    std::error_code error;
    if (fs::exists(fs::symlink_status(copy, error))) {
        auto listed = appliedIDs(copy);
        if (!listed) return std::unexpected(listed.error());
        if (contains(*listed, idText)) {
            if (!fs::remove(copy, error) || error) return std::unexpected(ClipFileError::posix(error ? error.value() : EIO));
        } else {
            auto bytes = sizeOf(copy);
            if (!bytes) return std::unexpected(bytes.error());
            auto recovery = ClipMetadataRecovery::prepare(clip, *bytes);
            if (!recovery) return std::unexpected(fromRecovery(recovery.error()));
            auto kept = ClipMetadataRecovery::retain(*recovery, copy, clip, true, std::nullopt);
            if (!kept) return std::unexpected(fromRecovery(kept.error()));
        }
    }
    // 2. Settled before.
    if (persistReceipt) {
        auto settled = hasReceipt(id, clip);
        if (!settled) return std::unexpected(settled.error());
        if (*settled) return {};
    }
    // 3. The version guard.
    auto passes = guardPasses(mutation, clip);
    if (!passes) return std::unexpected(passes.error());
    if (!*passes) return receipt(true);
    // 4-7.
    auto live = readChecked(clip);
    if (!live) return std::unexpected(live.error());
    const std::vector<JournalTag> approvedLive = approvedForJournal(*live);
    auto applied = appliedIDs(clip);
    if (!applied) return std::unexpected(applied.error());
    if (contains(*applied, idText)) return receipt(approvedLive != mutation.after);
    if (approvedLive == mutation.after && (!liveTags || sameTags(*live, *liveTags))) return receipt(false);
    if (approvedLive != mutation.before || (liveBefore && !sameTags(*live, *liveBefore))) return receipt(true);

    // 9. Apply through a full copy swapped into the clip's place.
    auto oldAttributes = ClipMetadataSync::checkedExtendedAttributes(clip);
    if (!oldAttributes) return std::unexpected(eio());
    auto bytes = sizeOf(clip);
    if (!bytes) return std::unexpected(bytes.error());
    auto recovery = ClipMetadataRecovery::prepare(clip, *bytes);
    if (!recovery) return std::unexpected(fromRecovery(recovery.error()));
    if (auto copied = copyWithMetadata(clip, copy); !copied) return std::unexpected(ClipFileError::posix(copied.error().code));
    if (testPoint) testPoint("copied");
    struct RemoveUnlessSwapped {
        const fs::path& copy;
        bool swapped = false;
        ~RemoveUnlessSwapped() {
            if (!swapped) ::unlink(copy.c_str());
        }
    } cleanup{copy};
    struct stat info{};
    if (::lstat(copy.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(eio());
    std::vector<std::string> receipted;
    if (auto sidecar = SidecarFiles::readBytes(CaptureLayout::metadataURL(clip))) {
        if (auto parsed = json::parse(*sidecar); parsed && parsed->is_object()) receipted = texts(*parsed, "journalTagIntents");
    }
    std::vector<std::string> carried;
    for (std::string& listed : *applied) {
        if (!contains(receipted, listed)) carried.push_back(std::move(listed));
    }
    if (!contains(carried, idText)) carried.push_back(idText);
    if (!XAttr::set(copy, appliedIntentAttributeName(), nlohmann::json(carried).dump())) return std::unexpected(eio());
    if (testPoint) testPoint("marked");
    std::vector<Tag> newTags;
    if (liveTags) {
        newTags = *liveTags;
    } else {
        for (const Tag& tag : *live) {
            if (!ClipMetadataPrivacy::approvedTags().contains(tag.name)) newTags.push_back(tag);
        }
        for (const JournalTag& tag : mutation.after) newTags.push_back({tag.name, tag.color});
    }
    if (auto written = write(newTags, copy); !written) return written;
    if (auto synced = syncFile(copy); !synced) return synced;
    if (testPoint) testPoint("synced");
    // Another writer (the user in the file manager) may have changed the clip meanwhile.
    auto again = readChecked(clip);
    if (!again) return std::unexpected(again.error());
    if (approvedForJournal(*again) != mutation.before) return receipt(true);
    if (!exchangePaths(copy, clip)) return std::unexpected(eio());
    cleanup.swapped = true;
    if (testPoint) testPoint("swapped");
    {
        UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folderFd || systemCalls().fsyncDirectory(folderFd.get()) != 0) return std::unexpected(eio());
    }
    auto kept = ClipMetadataRecovery::retain(*recovery, copy, clip, false, *oldAttributes);
    if (!kept) return std::unexpected(fromRecovery(kept.error()));
    if (testPoint) testPoint("retained");
    if (auto recorded = receipt(false); !recorded) return recorded;
    ClipMetadataSync::schedule(clip, "tags", true);
    return {};
}

std::expected<void, ClipFileError> update(const fs::path& clip, PersistenceJournal* journal,
                                          const std::function<void(std::vector<Tag>&)>& change) {
    const Uuid id = Uuid::random();
    struct Prepared {
        TagMutation mutation;
        std::vector<Tag> read;
        std::vector<Tag> changed;
    };
    std::optional<Prepared> prepared;
    bool journaled = false;
    fs::path locked = clip;

    auto lockedStep = [&](const fs::path& current) -> Result {
        locked = current;
        struct stat info{};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(eio());
        if (!prepared) {
            auto tags = readChecked(current);
            if (!tags) return std::unexpected(tags.error());
            std::vector<Tag> changed = *tags;
            change(changed);
            prepared = Prepared{{JournalClipReference::identified(current), approvedForJournal(*tags), approvedForJournal(changed),
                                 std::nullopt, std::nullopt},
                                *tags,
                                std::move(changed)};
        }
        if (sameTags(prepared->changed, prepared->read)) return {};
        if (!prepared->mutation.clip) return write(prepared->changed, current);
        if (journal && !journaled) {
            if (!journal->appendSynchronously(journalKind, prepared->mutation.encoded(), id)) return std::unexpected(eio());
            journaled = true;
            if (testPoint) testPoint("appended");
        }
        if (auto applied = applyMutationLocked(id, prepared->mutation, current, prepared->changed, prepared->read,
                                               journal != nullptr);
            !applied) {
            return applied;
        }
        if (testPoint) testPoint("receipted");
        if (journal && !journal->completeSynchronously(id)) return std::unexpected(eio());
        return {};
    };
    auto outcome = ClipMetadataRecovery::withCapacityRetry(
        [&]() -> Result {
            auto pinned = ClipFileLock::withCurrent(clip, lockedStep);
            if (!pinned) {
                if (pinned.error().kind == ClipFileLock::Error::Kind::lock) return std::unexpected(ClipFileError::posix(pinned.error().posix.code));
                return std::unexpected(eio());
            }
            return *pinned;
        },
        isRecoveryCapacity);
    if (!outcome) return outcome;
    if (prepared && !sameTags(prepared->changed, prepared->read)) ClipMetadataSync::schedule(locked, "tags", true);
    return {};
}

}  // namespace burlix::FinderTags

namespace burlix::FinderTags {

namespace {

// Runs `step` on the clip's current URL under its folder lock, with one maintenance pass when
// the recovery copies are full.
std::expected<bool, ClipFileError> underCurrentLock(const fs::path& clip,
                                                    const std::function<std::expected<bool, ClipFileError>(const fs::path&)>& step) {
    return ClipMetadataRecovery::withCapacityRetry(
        [&]() -> std::expected<bool, ClipFileError> {
            auto pinned = ClipFileLock::withCurrent(clip, step);
            if (!pinned) {
                if (pinned.error().kind == ClipFileLock::Error::Kind::lock) {
                    return std::unexpected(ClipFileError::posix(pinned.error().posix.code));
                }
                return std::unexpected(eio());
            }
            return *pinned;
        },
        isRecoveryCapacity);
}

bool canEverApply(const TagMutation& mutation) {
    for (const auto* list : {&mutation.before, &mutation.after}) {
        for (const JournalTag& tag : *list) {
            if (!ClipMetadataPrivacy::approvedTags().contains(tag.name) || static_cast<std::uint64_t>(tag.color) > 7) return false;
        }
    }
    if (mutation.guardField && *mutation.guardField != "sequence" && *mutation.guardField != "sequenceAction" &&
        *mutation.guardField != "tag") {
        return false;
    }
    if (mutation.guardVersion && !std::isfinite(*mutation.guardVersion)) return false;
    return mutation.clip.has_value();
}

}  // namespace

Uuid addIntentID(const Uuid& parentID, std::string_view text) {
    std::string bytes = parentID.uuidString();
    bytes.push_back('\0');
    bytes.append(text);
    const auto digest = Digest::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::array<std::uint8_t, 16> first{};
    std::copy_n(digest.begin(), first.size(), first.begin());
    first[6] = static_cast<std::uint8_t>((first[6] & 0x0F) | 0x50);
    first[8] = static_cast<std::uint8_t>((first[8] & 0x3F) | 0x80);
    return Uuid(first);
}

std::expected<bool, ClipFileError> replayAdd(const Uuid& id, const std::string& name, std::int64_t color, const fs::path& clip,
                                             PersistenceJournal& journal, std::optional<std::string> guardField,
                                             std::optional<double> guardVersion) {
    return underCurrentLock(clip, [&](const fs::path& current) -> std::expected<bool, ClipFileError> {
        auto settled = hasReceipt(id, current);
        if (!settled) return std::unexpected(settled.error());
        if (*settled) {
            if (!journal.completeSynchronously(id)) return std::unexpected(eio());
            return true;
        }
        std::optional<TagMutation> mutation;
        for (const auto& [pendingID, payload] : journal.pendingPayloads(journalKind)) {
            if (pendingID != id) continue;
            mutation = TagMutation::decode(payload);
            if (!mutation) return std::unexpected(ClipFileError::file(ClipFileError::fileReadCorruptFile));
            break;
        }
        if (!mutation) {
            auto address = JournalClipReference::identified(current);
            if (!address) return false;
            auto tags = readChecked(current);
            if (!tags) return std::unexpected(tags.error());
            std::vector<Tag> changed = *tags;
            if (std::ranges::none_of(changed, [&](const Tag& tag) { return tag.name == name; })) changed.push_back({name, color});
            mutation = TagMutation{address, approvedForJournal(*tags), approvedForJournal(changed), guardField, guardVersion};
        }
        if (!journal.appendSynchronously(journalKind, mutation->encoded(), id)) return std::unexpected(eio());
        if (auto applied = applyMutationLocked(id, *mutation, current, std::nullopt, std::nullopt, true); !applied) {
            return std::unexpected(applied.error());
        }
        if (!journal.completeSynchronously(id)) return std::unexpected(eio());
        return true;
    });
}

std::expected<bool, ClipFileError> replaySiblingVerdict(const Uuid& id, DetectionVerdict verdict,
                                                        std::optional<DetectionVerdict> expected,
                                                        const std::vector<Tag>& personal, const fs::path& clip,
                                                        PersistenceJournal& journal) {
    return underCurrentLock(clip, [&](const fs::path& current) -> std::expected<bool, ClipFileError> {
        auto address = JournalClipReference::make(current);
        if (!address) return false;
        auto bytes = SidecarFiles::readBytes(CaptureLayout::metadataURL(current));
        if (!bytes) return std::unexpected(ClipFileError::posix(bytes.error().code));
        auto sidecar = json::parse(*bytes);
        if (!sidecar) return std::unexpected(ClipFileError::file(ClipFileError::fileReadCorruptFile));
        const std::vector<std::string> former = sidecar->is_object() ? texts(*sidecar, "journalPathIDs") : std::vector<std::string>{};

        // The sibling may have received this verdict under an earlier name: every identifier the
        // clip has had names a candidate child intent.
        std::vector<Uuid> candidates;
        std::vector<std::string> pathIDs{address->pathID};
        pathIDs.insert(pathIDs.end(), former.begin(), former.end());
        for (const std::string& pathID : pathIDs) {
            if (ClipMetadataPrivacy::allows(pathID, ClipMetadataPrivacy::Rule::sha256)) {
                candidates.push_back(addIntentID(id, "sibling-verdict:" + pathID));
            }
        }
        for (const Uuid& candidate : candidates) {
            auto settled = hasReceipt(candidate, current);
            if (!settled) return std::unexpected(settled.error());
            if (*settled) {
                if (!journal.completeSynchronously(candidate)) return std::unexpected(eio());
                return true;
            }
        }

        Uuid child = addIntentID(id, "sibling-verdict:" + address->pathID);
        std::optional<TagMutation> mutation;
        for (const auto& [pendingID, payload] : journal.pendingPayloads(journalKind)) {
            if (std::ranges::find(candidates, pendingID) == candidates.end()) continue;
            child = pendingID;
            mutation = TagMutation::decode(payload);
            if (!mutation) return std::unexpected(ClipFileError::file(ClipFileError::fileReadCorruptFile));
            break;
        }
        if (!mutation) {
            auto tags = readChecked(current);
            if (!tags) return std::unexpected(tags.error());
            std::vector<Tag> before = *tags;
            FalsePositiveLog::applyVerdict(expected, before);
            std::vector<Tag> after = *tags;
            FalsePositiveLog::applyVerdict(verdict, after);
            for (const Tag& tag : personal) {
                if (!FalsePositiveLog::personalTags().contains(tag.name)) continue;
                if (std::ranges::none_of(after, [&](const Tag& present) { return present.name == tag.name; })) after.push_back(tag);
            }
            mutation = TagMutation{address, approvedForJournal(before), approvedForJournal(after), std::nullopt, std::nullopt};
        }
        if (!journal.appendSynchronously(journalKind, mutation->encoded(), child)) return std::unexpected(eio());
        if (testPoint) testPoint("sibling-appended");
        if (auto applied = applyMutationLocked(child, *mutation, current, std::nullopt, std::nullopt, true); !applied) {
            return std::unexpected(applied.error());
        }
        if (!journal.completeSynchronously(child)) return std::unexpected(eio());
        return true;
    });
}

bool replayMutation(const Uuid& id, const TagMutation& mutation) {
    if (!canEverApply(mutation)) return false;
    const JournalClipReference::Resolution resolved = mutation.clip->resolution();
    if (!resolved.url) return false;
    auto settled = underCurrentLock(*resolved.url, [&](const fs::path& current) -> std::expected<bool, ClipFileError> {
        if (auto applied = applyMutationLocked(id, mutation, current, std::nullopt, std::nullopt, true); !applied) {
            return std::unexpected(applied.error());
        }
        return true;
    });
    return settled.value_or(false);
}

std::expected<void, ClipFileError> add(const std::string& name, std::int64_t color, const fs::path& clip,
                                       PersistenceJournal* journal) {
    return update(clip, journal, [&](std::vector<Tag>& tags) {
        if (std::ranges::none_of(tags, [&](const Tag& tag) { return tag.name == name; })) tags.push_back({name, color});
    });
}

void registerJournalHandlers(PersistenceJournal& journal) {
    journal.registerHandler(journalKind, [&journal](const Uuid& id, std::string_view payload) {
        auto mutation = TagMutation::decode(payload);
        if (!mutation || !canEverApply(*mutation)) {
            journal.recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
            return false;
        }
        return replayMutation(id, *mutation);
    });
}

}  // namespace burlix::FinderTags
