// The network side of the library: the catalogue refresh, `fetch` and the download of a
// model's files into a staging folder that is then moved into place.
#include <unistd.h>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

// Seconds the catalogue request waits for the next byte.
constexpr double catalogTimeoutSeconds = 60;
// Why a catalogue body could not be used, as the user is told.
constexpr std::string_view unreadableCatalog = "The data couldn't be read because it isn't in the correct format.";

struct RemoteFile {
    std::string_view name;
    std::int64_t maximumBytes;
    bool required;
};
constexpr std::array<RemoteFile, 3> remoteFiles = {{
    {ModelSlot::manifest, RoviroModel::maximumManifestBytes, true},
    {ModelSlot::weights, RoviroModel::maximumWeightsBytes, true},
    {ModelSlot::card, ModelLibrary::maximumCardBytes, false},
}};

}  // namespace

std::expected<std::vector<ModelCard>, std::string> ModelLibrary::decodeCatalog(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_array()) return std::unexpected(std::string(unreadableCatalog));
    std::vector<ModelCard> cards;
    cards.reserve(parsed->size());
    for (const auto& element : *parsed) {
        auto card = ModelCard::fromJSON(element);
        if (!card) return std::unexpected(std::string(unreadableCatalog));
        cards.push_back(std::move(*card));
    }
    return cards;
}

std::vector<ModelCard> ModelLibrary::admittedCatalog(std::vector<ModelCard> cards) {
    std::vector<ModelCard> admitted;
    for (auto& card : cards) {
        if (RawModelName::isSafeName(card.name)) admitted.push_back(card.admittingSoundNames());
    }
    return admitted;
}

// --- catalogue refresh --------------------------------------------------------------------------

namespace {

// Why the catalogue could not be fetched, shown on the Models page: where the client library
// names the host it could not reach ("Could not resolve host: updates.burlix.app", "Failed to
// connect to … port 443"), its own words; otherwise the kind's text.
std::string catalogFailure(const Http::Error& error) {
    using Kind = Http::Error::Kind;
    const bool namesTheHost = error.kind == Kind::cannotFindHost || error.kind == Kind::cannotConnectToHost;
    return namesTheHost && !error.detail.empty() ? error.detail : error.describe();
}

}  // namespace

void ModelLibrary::refreshCatalog(std::move_only_function<void()> completion) {
    Http::Request request{.url = Http::appendingPathComponent(catalogURL_, indexFile),
                          .timeoutSeconds = catalogTimeoutSeconds,
                          .maximumBodyBytes = maximumCatalogBytes};
    session_.get(std::move(request), MainActor::executor(),
                 [self = shared_from_this(), completion = std::move(completion)](Http::Result result) mutable {
                     std::optional<std::string> problem;
                     const auto unavailable = [&](const std::string& reason) {
                         problem = reason;
                         self->error.set(std::string(catalogUnavailable) + reason);
                     };
                     if (!result) {
                         unavailable(catalogFailure(result.error()));
                     } else if (result->status != 200) {
                         unavailable(fmt::format("The server answered with HTTP status {}.", result->status));
                     } else if (auto cards = decodeCatalog(result->body); !cards) {
                         unavailable(cards.error());
                     } else {
                         std::vector<ModelCard> offered = admittedCatalog(std::move(*cards));
                         sortNewestFirst(offered);
                         self->catalogIsFresh_ = true;
                         self->catalog.set(std::move(offered));
                         std::error_code ignored;
                         std::filesystem::create_directories(self->root_, ignored);
                         writeWhole(result->body, self->root_ / catalogFile);
                         self->error.set(self->slot().warning());
                     }
                     self->lastCatalogCheck.set(CatalogCheck{MainActor::executor()->clock().now(), std::move(problem)});
                     if (completion) completion();
                 });
}

std::optional<std::string> ModelLibrary::catalogProblem() const {
    const std::optional<CatalogCheck>& check = *lastCatalogCheck;
    return check ? check->problem : std::nullopt;
}

// --- fetch ----------------------------------------------------------------------------------------

void ModelLibrary::fetch(std::string name, std::move_only_function<void(bool)> completion) {
    const std::string failure = "Couldn't download " + CaptureNameAdmission::modelOutput(name);
    auto resolved = rescanAndResolve(name);
    if (!resolved) {
        error.set(failure);
        if (completion) completion(false);
        return;
    }
    if (isDownloaded(*resolved)) {
        if (completion) completion(true);
        return;
    }
    downloading.set(*resolved);
    download(*resolved, [self = shared_from_this(), failure, completion = std::move(completion)](
                            std::expected<void, DownloadFailure> result) mutable {
        if (!result) {
            self->downloading.set(std::nullopt);
            self->error.set(failure);
        } else {
            self->scan();
            self->error.set(self->slot().warning());
            self->downloading.set(std::nullopt);
        }
        if (completion) completion(result.has_value());
    });
}

// --- download -------------------------------------------------------------------------------------

void ModelLibrary::download(std::string name,
                            std::move_only_function<void(std::expected<void, DownloadFailure>)> done) {
    auto staging = beginStaging(name);
    if (!staging) return done(std::unexpected(staging.error()));
    downloadFile(std::move(*staging), std::move(name), 0, std::move(done));
}

void ModelLibrary::downloadFile(std::shared_ptr<Staging> staging, std::string name, std::size_t index,
                                std::move_only_function<void(std::expected<void, DownloadFailure>)> done) {
    if (index == remoteFiles.size()) return finishDownload(std::move(staging), name, std::move(done));
    const RemoteFile& file = remoteFiles[index];
    const auto target = staging->folder / file.name;
    Http::Request request{
        .url = Http::appendingPathComponent(
            Http::appendingPathComponent(catalogURL_, Http::percentEncodedPathComponent(name)), file.name),
        .maximumBodyBytes = file.maximumBytes,
        .bodyFile = target};
    session_.get(std::move(request), MainActor::executor(),
                 [self = shared_from_this(), staging = std::move(staging), name = std::move(name), index, target = target,
                  done = std::move(done)](Http::Result result) mutable {
                     const RemoteFile& received = remoteFiles[index];
                     if (!result) return done(std::unexpected(result.error()));
                     if (result->status == 200) {
                         if (auto synced = syncPath(target); !synced) return done(std::unexpected(synced.error()));
                         if (stepHook) stepHook(Step::downloadFileWritten, staging->folder);
                     } else {
                         ::unlink(target.c_str());
                         if (received.required) {
                             return done(std::unexpected(Http::Error{Http::Error::Kind::fileDoesNotExist, ""}));
                         }
                     }
                     self->downloadFile(std::move(staging), std::move(name), index + 1, std::move(done));
                 });
}

void ModelLibrary::finishDownload(std::shared_ptr<Staging> staging, const std::string& name,
                                  std::move_only_function<void(std::expected<void, DownloadFailure>)> done) {
    if (!cardFromManifest(staging->folder / ModelSlot::manifest, name)) {
        return done(std::unexpected(IdentityError::invalidManifest));
    }
    if (auto synced = syncPath(staging->folder); !synced) return done(std::unexpected(synced.error()));
    if (stepHook) stepHook(Step::downloadStaged, staging->folder);
    if (auto committed = commitStaging(*staging, name, true); !committed) {
        return done(std::unexpected(committed.error()));
    }
    done({});
}

}  // namespace burlix
