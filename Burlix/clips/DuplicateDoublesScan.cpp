// The inventory side of duplicate doubles: the content identity of a clip, the stamps and checked
// reads, the census of a folder tree and the change-checked scan of a day folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/DuplicateDoublesInternal.h"
#include "Burlix/persistence/StrictJSON.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Digest.h"
#include "Platform/Uuid.h"

namespace burlix::DuplicateDoubles {

std::expected<Identity, Error> identity(std::string_view bytes) {
    auto layout = FLACMetadata::layout(bytes);
    if (!layout) return std::unexpected(Error(layout.error()));
    const std::string& body = layout->streamInfo;
    if (body.size() != 34) return std::unexpected(Error(Failure::unsafe));
    // Bytes 10 … 17: 20 bits of sample rate, 3 of channels, 5 of bits per sample, 36 of samples.
    std::uint64_t packed = 0;
    for (std::size_t i = 10; i < 18; ++i) packed = (packed << 8) | static_cast<std::uint8_t>(body[i]);
    Identity result;
    result.sampleRate = packed >> 44;
    result.sampleCount = packed & ((std::uint64_t{1} << 36) - 1);
    if (result.sampleRate == 0 || result.sampleCount == 0) return std::unexpected(Error(Failure::unsafe));
    const auto audioOffset = static_cast<std::size_t>(layout->audioOffset);
    if (audioOffset > bytes.size()) return std::unexpected(Error(Failure::unsafe));
    result.fileSha256 = Digest::sha256Hex(bytes);
    result.audioFramesSha256 = Digest::sha256Hex(bytes.substr(audioOffset));
    result.streamInfoSha256 = Digest::sha256Hex(std::string_view(body));
    const std::string_view md5 = std::string_view(body).substr(18, 16);
    result.pcmMD5 = Digest::hex({reinterpret_cast<const std::uint8_t*>(md5.data()), md5.size()});
    return result;
}

json::Value Identity::toJSON() const {
    return {{"fileSha256", fileSha256},
            {"audioFramesSha256", audioFramesSha256},
            {"streamInfoSha256", streamInfoSha256},
            {"pcmMD5", pcmMD5},
            {"sampleCount", sampleCount},
            {"sampleRate", sampleRate}};
}

std::expected<Identity, json::DecodeError> Identity::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    Identity identity;
    for (auto [key, field] : {std::pair{"fileSha256", &identity.fileSha256},
                              std::pair{"audioFramesSha256", &identity.audioFramesSha256},
                              std::pair{"streamInfoSha256", &identity.streamInfoSha256},
                              std::pair{"pcmMD5", &identity.pcmMD5}}) {
        auto text = json::requireString(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    for (auto [key, field] : {std::pair{"sampleCount", &identity.sampleCount},
                              std::pair{"sampleRate", &identity.sampleRate}}) {
        auto number = json::requireInt(value, key);
        if (!number) return std::unexpected(number.error());
        if (*number < 0) return std::unexpected(json::DecodeError{std::string(key), "a count is never negative"});
        *field = static_cast<std::uint64_t>(*number);
    }
    return identity;
}


// ---------------------------------------------------------------------------------------------
// Stamps and checked reads

namespace {

namespace fs = std::filesystem;

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

Error unreadable(std::string message) { return Error(Unreadable{std::move(message)}); }

std::string lowerExtension(const fs::path& url) {
    std::string extension = url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

const std::set<std::string, std::less<>>& audioExtensions() {
    static const std::set<std::string, std::less<>> extensions{
        "flac", "wav", "wave", "aif", "aiff", "aifc", "caf", "mp3", "m4a", "mp4", "aac",
        "ogg", "oga", "opus", "wma", "alac", "snd", "au", "m4b", "mp2", "ac3", "amr"};
    return extensions;
}

// The shared MIME database's answer per lower-case extension: whether the heaviest "*.ext" glob
// names an "audio/" type. Read once from every "mime/globs2" of $XDG_DATA_DIRS; without any, no
// extension is known beyond the 22.
const std::map<std::string, bool, std::less<>>& mimeAudioExtensions() {
    static const std::map<std::string, bool, std::less<>> table = [] {
        std::map<std::string, std::pair<int, bool>, std::less<>> heaviest;
        const char* dirs = std::getenv("XDG_DATA_DIRS");
        std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
        std::size_t start = 0;
        while (start <= list.size()) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            const std::string dir = list.substr(start, end - start);
            start = end + 1;
            if (dir.empty()) continue;
            auto text = readFileContents(fs::path(dir) / "mime/globs2", 16 * 1024 * 1024);
            if (!text) continue;
            std::size_t lineStart = 0;
            while (lineStart < text->size()) {
                std::size_t lineEnd = text->find('\n', lineStart);
                if (lineEnd == std::string::npos) lineEnd = text->size();
                const std::string_view line(text->data() + lineStart, lineEnd - lineStart);
                lineStart = lineEnd + 1;
                if (line.empty() || line.front() == '#') continue;
                const std::size_t first = line.find(':');
                const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
                if (second == std::string_view::npos) continue;
                int weight = 0;
                const auto [ptr, ec] = std::from_chars(line.data(), line.data() + first, weight);
                if (ec != std::errc() || ptr != line.data() + first) continue;
                const std::string_view type = line.substr(first + 1, second - first - 1);
                std::string_view glob = line.substr(second + 1);
                if (const std::size_t flags = glob.find(':'); flags != std::string_view::npos) glob = glob.substr(0, flags);
                if (glob.size() < 3 || glob.substr(0, 2) != "*.") continue;
                std::string extension(glob.substr(2));
                if (extension.find_first_of("*?[]") != std::string::npos) continue;
                for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const bool audio = type.starts_with("audio/");
                auto found = heaviest.find(extension);
                if (found == heaviest.end()) {
                    heaviest.emplace(extension, std::pair{weight, audio});
                } else if (weight > found->second.first) {
                    found->second = {weight, audio};
                }
            }
        }
        std::map<std::string, bool, std::less<>> result;
        for (const auto& [extension, entry] : heaviest) result.emplace(extension, entry.second);
        return result;
    }();
    return table;
}

// The names in a folder, hidden ones included, as full paths in byte order.
Result<std::vector<fs::path>> listing(const fs::path& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) return std::unexpected(Error(PosixError::last()));
    std::vector<std::string> paths;
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") paths.push_back((folder / std::string(name)).string());
        errno = 0;
    }
    const int readError = errno;
    ::closedir(directory);
    if (readError != 0) return std::unexpected(Error(PosixError::fromErrno(readError)));
    std::ranges::sort(paths);
    return std::vector<fs::path>(paths.begin(), paths.end());
}

}  // namespace

std::string Stamp::token() const {
    return fmt::format("{}:{}:{}:{}:{}:{}", device, inode, mode, size, modified, changed);
}

Stamp Stamp::of(const struct stat& status) {
    Stamp result;
    result.device = static_cast<std::int64_t>(status.st_dev);
    result.inode = static_cast<std::uint64_t>(status.st_ino);
    result.mode = static_cast<std::uint16_t>(status.st_mode);
    if (!S_ISDIR(status.st_mode)) {
        result.size = static_cast<std::int64_t>(status.st_size);
        result.modified = nanoseconds(status.st_mtim);
        result.changed = nanoseconds(status.st_ctim);
    }
    return result;
}

Result<std::optional<Stamp>> stamp(const fs::path& url) {
    struct stat status {};
    if (::lstat(url.c_str(), &status) != 0) {
        if (errno == ENOENT) return std::optional<Stamp>();
        return std::unexpected(Error(Failure::unsafe));
    }
    return Stamp::of(status);
}

Result<std::string> checkedData(const fs::path& url, const Stamp& expected, std::int64_t limit) {
    if (!expected.isRegular() || expected.size > limit) return std::unexpected(Error(Failure::unsafe));
    const int fd = ::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error(Failure::unsafe));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat before {};
    if (::fstat(fd, &before) != 0 || Stamp::of(before) != expected) return std::unexpected(Error(Failure::changed));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(expected.size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error(PosixError::last()));
        }
        if (count == 0) break;
        // A file that grows past what its stamp said has changed: never read without bound.
        if (static_cast<std::int64_t>(bytes.size()) + count > expected.size) return std::unexpected(Error(Failure::changed));
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0 || Stamp::of(after) != Stamp::of(before)) return std::unexpected(Error(Failure::changed));
    auto again = stamp(url);
    if (!again) return std::unexpected(again.error());
    if (!*again || **again != Stamp::of(before)) return std::unexpected(Error(Failure::changed));
    return bytes;
}

bool isAudio(const fs::path& url) {
    const std::string extension = lowerExtension(url);
    if (extension.empty()) return false;
    if (audioExtensions().contains(extension)) return true;
    const auto& known = mimeAudioExtensions();
    const auto found = known.find(extension);
    return found != known.end() && found->second;
}

std::string hash(std::string_view bytes) { return Digest::sha256Hex(bytes); }

std::optional<std::string> uuid(const json::Value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto parsed = Uuid::parse(value->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    return parsed->uuidString();
}

fs::path sidecarURL(const fs::path& clip) { return CaptureLayout::metadataURL(clip); }

// ---------------------------------------------------------------------------------------------
// Census

namespace {

Result<void> visit(const fs::path& folder, Census& census) {
    auto folderStamp = stamp(folder);
    if (!folderStamp) return std::unexpected(folderStamp.error());
    if (!*folderStamp || !(*folderStamp)->isDirectory()) return std::unexpected(Error(Failure::unsafe));
    census.entries[folder.string()] = **folderStamp;
    auto entries = listing(folder);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> names;
    for (const fs::path& entry : *entries) {
        // The trim's backups, and anything that leads into them, are never part of an inventory.
        if (CaptureBackup::isProtected(entry)) continue;
        auto entryStamp = stamp(entry);
        if (!entryStamp) return std::unexpected(entryStamp.error());
        if (!*entryStamp) return std::unexpected(Error(Failure::changed));
        const Stamp& found = **entryStamp;
        const std::string name = entry.filename().string();
        if (name == ".metadata") {
            if (!found.isDirectory()) return std::unexpected(Error(Failure::unsafe));
            std::set<std::string> expected;
            for (const fs::path& sibling : *entries) {
                if (isAudio(sibling)) expected.insert((entry / (sibling.stem().string() + ".json")).string());
            }
            auto members = listing(entry);
            if (!members) return std::unexpected(members.error());
            for (const fs::path& member : *members) {
                auto memberStamp = stamp(member);
                if (!memberStamp) return std::unexpected(memberStamp.error());
                if (!*memberStamp || isAudio(member)) return std::unexpected(Error(Failure::unsafe));
                const bool isExpected = expected.contains(member.string());
                if ((*memberStamp)->isDirectory()) {
                    auto inside = listing(member);
                    if (!inside) return std::unexpected(inside.error());
                    if (!isExpected || !inside->empty()) return std::unexpected(Error(Failure::unsafe));
                } else if (!(*memberStamp)->isRegular() && !isExpected) {
                    return std::unexpected(Error(Failure::unsafe));
                }
            }
            continue;
        }
        if (name == ".tags.lock") {
            if (!found.isRegular()) return std::unexpected(Error(Failure::unsafe));
            continue;
        }
        if (name == manifestName) {
            if (!found.isRegular()) return std::unexpected(Error(Failure::privateManifest));
            continue;
        }
        names.push_back(name);
        census.entries[entry.string()] = found;
        if (found.isDirectory()) {
            if (isAudio(entry)) return std::unexpected(Error(Failure::unsafe));
            if (auto inner = visit(entry, census); !inner) return inner;
        } else if (found.isRegular()) {
            // Nothing that large is read: the day is not scanned at all.
            if (found.size > maximumFileBytes) return std::unexpected(Error(Failure::unsafe));
        } else {
            return std::unexpected(Error(Failure::unsafe));
        }
    }
    census.directories[folder.string()] = std::move(names);
    return {};
}

}  // namespace

Result<Census> census(const fs::path& root) {
    Census result;
    if (auto walked = visit(root, result); !walked) return std::unexpected(walked.error());
    return result;
}

// ---------------------------------------------------------------------------------------------
// Metadata objects

Result<std::optional<json::Value>> embeddedCaptureJSON(std::string_view bytes) {
    auto layout = FLACMetadata::layout(bytes);
    if (!layout) return std::unexpected(Error(layout.error()));
    static constexpr std::string_view prefix = "BURLIX_METADATA_JSON=";
    const std::string* found = nullptr;
    for (const std::string& comment : layout->comments) {
        if (comment.size() < prefix.size()) continue;
        bool matches = true;
        for (std::size_t i = 0; i < prefix.size() && matches; ++i) {
            matches = std::toupper(static_cast<unsigned char>(comment[i])) == prefix[i];
        }
        if (!matches) continue;
        if (found) return std::unexpected(Error(Failure::unsafe));
        found = &comment;
    }
    if (!found) return std::optional<json::Value>();
    auto object = StrictJSON::object(std::string_view(*found).substr(prefix.size()));
    if (!object) return std::unexpected(unreadable("embedded metadata: " + object.error().message));
    return std::optional<json::Value>(std::move(*object));
}

Result<std::optional<std::string>> captureIdentity(const json::Value& object) {
    std::vector<const json::Value*> candidates{&object};
    for (const char* key : {"siblingOf", "primary"}) {
        if (const json::Value* member = json::member(object, key)) {
            if (!member->is_object()) return std::unexpected(Error(Failure::unsafe));
            candidates.push_back(member);
        }
    }
    std::optional<std::string> identity;
    for (const json::Value* candidate : candidates) {
        const json::Value* detection = json::member(*candidate, "detectionID");
        if (!detection) continue;
        auto text = uuid(detection);
        if (!text) return std::unexpected(Error(Failure::unsafe));
        if (identity && *identity != *text) return std::unexpected(Error(Failure::unsafe));
        identity = std::move(text);
    }
    return identity;
}

Result<std::set<std::string>> capturedIDs(const json::Value* object) {
    std::set<std::string> ids;
    if (!object) return ids;
    auto own = captureIdentity(*object);
    if (!own) return std::unexpected(own.error());
    if (*own) ids.insert(**own);
    if (const json::Value* sequence = json::member(*object, "sequence")) {
        if (!sequence->is_object()) return std::unexpected(Error(Failure::unsafe));
        if (const json::Value* calls = json::member(*sequence, "calls")) {
            if (!calls->is_array()) return std::unexpected(Error(Failure::unsafe));
            for (const json::Value& call : *calls) {
                if (!call.is_object()) return std::unexpected(Error(Failure::unsafe));
                auto callID = captureIdentity(call);
                if (!callID) return std::unexpected(callID.error());
                if (!*callID) return std::unexpected(Error(Failure::unsafe));
                auto inner = capturedIDs(&call);
                if (!inner) return std::unexpected(inner.error());
                ids.insert(inner->begin(), inner->end());
            }
        }
    }
    for (const char* key : {"primary", "siblingOf"}) {
        if (const json::Value* member = json::member(*object, key)) {
            if (!member->is_object()) return std::unexpected(Error(Failure::unsafe));
            auto inner = capturedIDs(member);
            if (!inner) return std::unexpected(inner.error());
            ids.insert(inner->begin(), inner->end());
        }
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Day scan

Result<DayScan> scan(const fs::path& day) {
    auto first = census(day);
    if (!first) return std::unexpected(first.error());

    // The sidecar stamps as they were when the census was taken.
    std::map<std::string, std::optional<Stamp>> sidecarsAtCensus;
    for (const auto& [path, entryStamp] : first->entries) {
        if (!isAudio(path)) continue;
        const fs::path sidecar = sidecarURL(path);
        auto sidecarStamp = stamp(sidecar);
        if (!sidecarStamp) return std::unexpected(sidecarStamp.error());
        sidecarsAtCensus[sidecar.string()] = *sidecarStamp;
    }

    std::vector<std::string> lines;
    for (const auto& [path, entryStamp] : first->entries) lines.push_back(path + ":" + entryStamp.token());

    DayScan result;
    result.day = day;
    std::vector<std::pair<fs::path, std::optional<Stamp>>> remembered;
    for (const auto& [path, entryStamp] : first->entries) {
        if (!isAudio(path)) continue;
        const fs::path url(path);
        if (!entryStamp.isRegular() || lowerExtension(url) != "flac") return std::unexpected(Error(Failure::unsafe));
        auto bytes = checkedData(url, entryStamp);
        if (!bytes) return std::unexpected(bytes.error());
        auto embedded = embeddedCaptureJSON(*bytes);
        if (!embedded) return std::unexpected(embedded.error());
        std::optional<std::string> captureID;
        if (*embedded) {
            auto embeddedID = captureIdentity(**embedded);
            if (!embeddedID) return std::unexpected(embeddedID.error());
            captureID = *embeddedID;
        }

        const fs::path sidecar = sidecarURL(url);
        const auto atCensus = sidecarsAtCensus.find(sidecar.string());
        const std::optional<Stamp> censusStamp = atCensus == sidecarsAtCensus.end() ? std::nullopt : atCensus->second;
        auto currentStamp = stamp(sidecar);
        if (!currentStamp) return std::unexpected(currentStamp.error());
        std::string sidecarPart;
        std::optional<json::Value> sidecarObject;
        if (!censusStamp && !*currentStamp) {
            sidecarPart = "absent";
            remembered.emplace_back(sidecar, std::nullopt);
        } else if (!censusStamp || !*currentStamp || *censusStamp != **currentStamp) {
            return std::unexpected(Error(Failure::changed));
        } else {
            remembered.emplace_back(sidecar, *censusStamp);
            sidecarPart = censusStamp->token();
            if (censusStamp->isRegular()) {
                auto sidecarBytes = checkedData(sidecar, *censusStamp, maximumSidecarBytes);
                if (!sidecarBytes && sidecarBytes.error() == Error(Failure::changed)) {
                    return std::unexpected(Error(Failure::changed));
                }
                if (sidecarBytes) {
                    auto object = StrictJSON::object(*sidecarBytes);
                    if (!object) return std::unexpected(unreadable("sidecar: " + object.error().message));
                    sidecarPart += hash(*sidecarBytes);
                    auto sidecarID = captureIdentity(*object);
                    if (!sidecarID) return std::unexpected(sidecarID.error());
                    if (*sidecarID) {
                        if (captureID && *captureID != **sidecarID) return std::unexpected(Error(Failure::unsafe));
                        captureID = *sidecarID;
                    }
                    sidecarObject = std::move(*object);
                }
            }
        }
        if (!captureID) return std::unexpected(Error(Failure::unsafe));

        auto fromSidecar = capturedIDs(sidecarObject ? &*sidecarObject : nullptr);
        if (!fromSidecar) return std::unexpected(fromSidecar.error());
        auto fromEmbedded = capturedIDs(*embedded ? &**embedded : nullptr);
        if (!fromEmbedded) return std::unexpected(fromEmbedded.error());
        std::set<std::string> membership = std::move(*fromSidecar);
        membership.insert(fromEmbedded->begin(), fromEmbedded->end());

        std::string token = path + hash(*bytes) + sidecarPart + *captureID;
        auto clipIdentity = identity(*bytes);
        if (!clipIdentity) return std::unexpected(clipIdentity.error());
        lines.push_back(token);
        result.evidence.push_back(Evidence{url, std::move(sidecarObject), *captureID, std::move(membership),
                                           std::move(*clipIdentity), std::move(token)});
    }

    auto second = census(day);
    if (!second) return std::unexpected(second.error());
    if (*second != *first) return std::unexpected(Error(Failure::changed));

    for (const auto& [sidecar, before] : remembered) {
        struct stat status {};
        const bool exists = ::lstat(sidecar.c_str(), &status) == 0;
        if (!exists && errno != ENOENT) return std::unexpected(Error(Failure::unsafe));
        if (!before) {
            if (exists) return std::unexpected(Error(Failure::changed));
            continue;
        }
        if (!exists) return std::unexpected(Error(Failure::changed));
        if (Stamp::of(status) != *before) return std::unexpected(Error(Failure::changed));
    }

    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    result.inventory = hash(joined);
    result.census = std::move(*first);
    return result;
}

}  // namespace burlix::DuplicateDoubles
