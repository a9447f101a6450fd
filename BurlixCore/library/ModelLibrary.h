#pragma once
// ModelLibrary: which Roviro models are on this computer, which of them the trained-model slot
// holds, and which ones the remote catalogue offers. One observable object on the main actor
// (`shared()`); its published fields and queries serve the model browser and menu, latest-model
// following, shadow-model choices, per-model settings and the control socket.
//
// Library folder (`root`, default "Burlix/Models/Library" in Application Support):
//   <name>/                      an installed model: the manifest, the weights, optional "card.json"
//   .<name>.download/<UUID>/     a download or adoption being staged (one folder per attempt,
//   .<name>.download/<UUID>.lock   held locked by the attempt while it runs)
//   catalog.json                 the last catalogue body received, byte for byte
//   seen.json                    the names of catalogue models marked as seen, sorted
//
// A model folder only ever appears whole: downloads and adoptions are staged in a folder of
// their own, synced, and then renamed into place (a replaced model is swapped out atomically,
// never deleted first), so a crash at any point leaves the old model or the new one listed.
//
// Threads: every member runs on the main actor. Transfers run on the HTTP session's threads
// and report back there; the asynchronous operations take a completion that runs on the main
// actor. Nothing here serialises downloads or refreshes: they may overlap freely.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/runtime/RoviroModelError.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Http.h"
#include "Platform/Published.h"

namespace burlix {

class UserDefaults;

class ModelLibrary : public std::enable_shared_from_this<ModelLibrary> {
public:
    // A name that cannot be a library folder. Its text is the name's output form in straight
    // double quotes, then " isn't a valid model name".
    struct NameError {
        std::string name;
        std::string describe() const;
        bool operator==(const NameError&) const = default;
    };
    enum class IdentityError {
        ambiguous,        // two or more different models answer to a requested name
        invalidManifest,  // a model folder's manifest yields no card for its name
    };
    using InstallFailure = std::variant<NameError, IdentityError, RoviroModelFailure>;
    using DownloadFailure = std::variant<NameError, IdentityError, Http::Error, PosixError>;

    // Moments of a download or adoption at which a test may stop the process.
    enum class Step {
        downloadFileWritten,  // one file of a download is complete in its staging folder
        downloadStaged,       // the staging folder is complete and synced; the model is not yet in place
        downloadSwapped,      // the new model is in place; the one it replaced is still in staging
        adoptionStaged,       // the slot's files are copied into staging and synced
    };

    // The two files every model folder holds, in this order.
    static constexpr std::array<std::string_view, 2> files = {ModelSlot::manifest, ModelSlot::weights};
    static constexpr std::string_view catalogFile = "catalog.json";
    static constexpr std::string_view seenFile = "seen.json";
    static constexpr std::string_view indexFile = "index.json";
    static constexpr std::string_view catalogURLKey = "modelCatalogURL";
    // Largest catalogue body and card accepted.
    static constexpr std::int64_t maximumCatalogBytes = 4 * 1024 * 1024;
    static constexpr std::int64_t maximumCardBytes = 4 * 1024 * 1024;

    // Called after every install attempt and every slot recovery notice, on the main actor. The
    // application sets it once at start-up, before the library is first used, to drop its cached
    // per-model calibration; the default does nothing.
    static inline std::function<void()> invalidateCalibration;
    // Replaces a whole file atomically and durably ("catalog.json", "seen.json", an adopted
    // "card.json"). Empty means Files' whole-file replacement (mode 0644 less the umask); tests
    // install a recording or failing writer. A failed write is ignored like any other.
    static inline std::function<std::expected<void, PosixError>(std::string_view bytes,
                                                                const std::filesystem::path& path)>
        writeFileAtomically;
    // Tests only: called at each `Step`, on the main actor, with the staging folder in question.
    static inline std::function<void(Step step, const std::filesystem::path& staging)> stepHook;

    // "Burlix/Models/Library" and "Burlix/Models/Trained" in TestRun's Application Support.
    static std::filesystem::path defaultRoot();
    static std::filesystem::path defaultTrainedDirectory();
    // The built-in catalogue address, and the user's override under "modelCatalogURL" when it
    // is a valid URL (read each time).
    static const std::string& defaultCatalogURL();
    static std::string configuredCatalogURL(const UserDefaults& defaults);

    // The application's library: made on first use with `forCurrentProcess()`. Main actor.
    static std::shared_ptr<ModelLibrary> shared();
    static std::shared_ptr<ModelLibrary> forCurrentProcess();

    // Starts a library: runs the slot's recovery (when the slot folder exists), subscribes to its
    // recovery notices, adopts the slot's model, scans, and reads "catalog.json" and "seen.json".
    // `session` must outlive the library. Main actor.
    static std::shared_ptr<ModelLibrary> make(std::filesystem::path root, std::filesystem::path trainedDirectory,
                                              std::string catalogURL, Http::Session& session);

    static bool isSafeName(std::string_view name);
    // The one model a requested name means among `cards` (by its raw name or its output form),
    // the name itself when none matches; `ambiguous` when two different names match.
    static std::expected<std::string, IdentityError> lookupName(std::string_view name,
                                                                const std::vector<ModelCard>& cards);

    // --- published state ---
    Published<std::vector<ModelCard>> installed;   // library folder's cards, newest first
    Published<std::vector<ModelCard>> catalog;     // what the catalogue offers
    Published<std::optional<std::string>> downloading;  // the model being fetched
    Published<std::optional<std::string>> error;   // text for the user about the last operation
    Published<std::set<std::string>> seen;         // catalogue models marked as seen
    // How the last catalogue check ended: when (the main actor's clock), and why when it failed.
    // Unlike `error`, which the next download or install replaces, only a check changes it.
    struct CatalogCheck {
        Clock::Date at;
        std::optional<std::string> problem;
        bool operator==(const CatalogCheck&) const = default;
    };
    Published<std::optional<CatalogCheck>> lastCatalogCheck;
    ChangeNotice changed;                          // sent explicitly after installs and recoveries

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& trainedDirectory() const { return trainedDirectory_; }
    const std::string& catalogURL() const { return catalogURL_; }
    // False until a catalogue refresh succeeds; never false again.
    bool catalogIsFresh() const { return catalogIsFresh_; }

    // --- installed models and selection ---
    // Re-lists the library folder into `installed` (published even when nothing changed).
    void scan();
    // The name in the manifest of the slot's selected generation (through the manifest cache).
    std::optional<std::string> activeName() const;
    std::optional<std::filesystem::path> activeDirectory() const;
    // Installs a library model into the trained-model slot. `error` becomes the slot's warning on
    // success; the summary cache, the calibration hook and the change notice run either way.
    std::expected<void, InstallFailure> install(std::string_view name);
    // Makes a model the active trained model, downloading it first when needed; the completion
    // gets true on success. Failures publish "Couldn't use " and the requested name's output form.
    void use(std::string name, std::move_only_function<void(bool)> completion = {});

    // --- catalogue and downloads ---
    // Replaces `catalog` with the server's list (newest first) and saves the body; on failure
    // publishes "Catalog unavailable: " and the reason. The completion runs when it has ended.
    void refreshCatalog(std::move_only_function<void()> completion = {});
    static constexpr std::string_view catalogUnavailable = "Catalog unavailable: ";
    // The reason the last catalogue check failed; none after one that came, or before any.
    std::optional<std::string> catalogProblem() const;
    // Makes sure a model's files are in the library, downloading them when needed (the slot is
    // left alone). Failures publish "Couldn't download " and the requested name's output form.
    void fetch(std::string name, std::move_only_function<void(bool)> completion = {});

    // --- catalogue views ---
    // The card to show for a name: the catalogue's, with the local card's settings merged in
    // until a refresh has succeeded; else the local card.
    std::optional<ModelCard> card(std::string_view name) const;
    bool isDownloaded(std::string_view name) const;
    std::vector<ModelCard> downloadable() const;
    // Unseen, dated catalogue cards newer than every model on this computer.
    std::vector<ModelCard> newModels() const;
    // Adds the names of `newModels()` to `seen` and saves "seen.json".
    void markNewSeen();
    // The catalogue card latest-model following runs: the newest card that is not held.
    std::optional<ModelCard> latestFollowable() const;
    // Held catalogue cards newer than `latestFollowable()`, newest first.
    std::vector<ModelCard> heldNewerThanLatest() const;

    ModelLibrary(const ModelLibrary&) = delete;
    ModelLibrary& operator=(const ModelLibrary&) = delete;
    ~ModelLibrary();

private:
    ModelLibrary(std::filesystem::path root, std::filesystem::path trainedDirectory, std::string catalogURL,
                 Http::Session& session);
    void start();

    ModelSlot slot() const { return ModelSlot(trainedDirectory_); }
    // The model folder of `name` (or its staging parent ".<name>.download"); NameError when the
    // name is unsafe or the folder would not lie directly in `root`.
    std::expected<std::filesystem::path, NameError> folder(std::string_view name, bool staging) const;
    // A card made from a model's manifest for `name`: its labels and training date; none when
    // the name is unsafe or the manifest cannot be read, does not decode or names another model.
    std::optional<ModelCard> cardFromManifest(const std::filesystem::path& manifest, std::string_view name) const;
    void adoptTrainedSlot();
    // Scans, then resolves a requested name over the installed cards followed by the catalogue's.
    std::expected<std::string, IdentityError> rescanAndResolve(std::string_view name);
    void recovered(const std::filesystem::path& slotRoot, const std::optional<std::string>& warning);

    // A fresh staging folder for one attempt on `name`, held locked while the attempt runs;
    // attempts of earlier (ended or crashed) runs are removed first, live ones are left alone.
    struct Staging {
        std::filesystem::path parent;    // root/".<name>.download"
        std::filesystem::path folder;    // parent/<UUID>
        std::filesystem::path lockFile;  // parent/<UUID>.lock
        std::optional<FileLock> lock;    // held while the attempt runs

        // Ends the attempt: the lock and its file go; the folder stays as it is (a failed
        // attempt's folder is removed by the next attempt on the name), and an empty parent goes.
        void end();
        ~Staging() { end(); }
    };
    std::expected<std::shared_ptr<Staging>, DownloadFailure> beginStaging(std::string_view name) const;
    // Moves a complete staging folder into place as the model folder of `name`, swapping out a
    // model already there; the old one is removed afterwards.
    std::expected<void, PosixError> commitStaging(Staging& staging, std::string_view name, bool replace) const;

    void download(std::string name, std::move_only_function<void(std::expected<void, DownloadFailure>)> done);
    void downloadFile(std::shared_ptr<Staging> staging, std::string name, std::size_t index,
                      std::move_only_function<void(std::expected<void, DownloadFailure>)> done);
    void finishDownload(std::shared_ptr<Staging> staging, const std::string& name,
                        std::move_only_function<void(std::expected<void, DownloadFailure>)> done);

    // The bytes of folder/"card.json", when it can be read within the card size cap.
    std::optional<std::string> readCardBytes(const std::filesystem::path& folder) const;
    // Replaces a whole file through `writeFileAtomically`; a failure is ignored.
    static void writeWhole(std::string_view bytes, const std::filesystem::path& path);

    // Makes a file's or folder's content durable: open read-only (never through a link), fsync.
    static std::expected<void, PosixError> syncPath(const std::filesystem::path& path);
    // A card's date, or the distant past when it has none.
    static Clock::Date dateOrDistantPast(const ModelCard& card);
    // A stable sort by date, newest first.
    static void sortNewestFirst(std::vector<ModelCard>& cards);
    // The cards of a catalogue body (a JSON array of cards), or the text of why it is not one.
    static std::expected<std::vector<ModelCard>, std::string> decodeCatalog(std::string_view body);
    // The safe cards of a decoded catalogue, cleaned of inadmissible sound names.
    static std::vector<ModelCard> admittedCatalog(std::vector<ModelCard> cards);

    const std::filesystem::path root_;
    const std::filesystem::path trainedDirectory_;
    const std::string catalogURL_;
    Http::Session& session_;
    bool catalogIsFresh_ = false;
    ModelSlot::Observation recoveryObserver_;
};

std::string describe(const ModelLibrary::InstallFailure& failure);
std::string describe(const ModelLibrary::DownloadFailure& failure);

}  // namespace burlix
