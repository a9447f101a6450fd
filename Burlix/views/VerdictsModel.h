#pragma once
// VerdictsModel: what the Verdicts tab shows and does, without drawing it. It lists the newest
// verdict-log records (one row each, keyed by the record's `id`), with the verdict each clip's
// tags carry now and the records whose clip cannot be found, and it turns a press on a verdict
// into one "verdict" operation through the admission step the catch-up stack shares.
//
// Reading the log and probing the clips runs in the background; only the latest load publishes
// (`loadGeneration`), whatever order loads finish in. A change's privacy gate, admission and
// journal wait run off the main actor; its last step sets `current` on the main actor. Results
// that arrive after the model is gone do nothing.
//
// Threads: every member runs on the main actor (which must be installed); the static texts and
// `clipLocation` run anywhere.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/clips/DetectionVerdict.h"
#include "Burlix/review/VerdictLog.h"
#include "Burlix/views/NamedColour.h"
#include "Platform/Clock.h"
#include "Platform/Uuid.h"

namespace burlix {

class PersistenceJournal;

class VerdictsModel : public std::enable_shared_from_this<VerdictsModel> {
public:
    // The newest records shown, at most.
    static constexpr std::size_t recordLimit = 500;

    // What the model reads and writes through; the defaults are the program's own.
    struct Services {
        std::function<std::vector<VerdictRecord>(std::size_t limit)> read;                   // VerdictLog::recent
        // Empty: `clipLocation`, with references resolved through a clip index of the load's own.
        std::function<std::optional<std::filesystem::path>(const VerdictRecord&)> resolve;
        PersistenceJournal* journal = nullptr;                                               // the shared one
    };

    static std::shared_ptr<VerdictsModel> make();
    static std::shared_ptr<VerdictsModel> make(Services services);
    VerdictsModel(const VerdictsModel&) = delete;
    VerdictsModel& operator=(const VerdictsModel&) = delete;

    const std::vector<VerdictRecord>& records() const { return records_; }
    const std::map<std::string, DetectionVerdict>& current() const { return current_; }
    const std::set<std::string>& missing() const { return missing_; }
    // The clips the last load found, by record id.
    const std::map<std::string, std::filesystem::path>& clips() const { return clips_; }
    const Uuid& loadGeneration() const { return loadGeneration_; }

    // Runs on the main actor after a load published or a change set `current`.
    std::function<void()> onChanged;

    // Starts a reload; only the latest load started publishes its result.
    void load();
    // Starts recording `verdict` for `record`; a record in `missing` is ignored. Refusals (the
    // privacy gate, another verdict for the detection on its way) change nothing and say nothing;
    // a journal failure logs "pending verdict save failed" once and keeps the shown verdict.
    void change(const VerdictRecord& record, DetectionVerdict verdict);

    // The verdict buttons of a record, left to right.
    static std::vector<DetectionVerdict> choices(const VerdictRecord& record);
    // The fixed look of a verdict button.
    struct Look {
        std::string_view label;
        NamedColour colour;
    };
    static Look look(DetectionVerdict verdict);

    // Row texts. The time: "MMM d  h:mm:ssa" with "am"/"pm", in the user's locale (`localeName`
    // empty: the date locale of the environment) and the local zone.
    static std::string timeText(Clock::Date date, std::string_view localeName = {});
    // A built-in or registered sound's title in lower case; any other label with blanks for "_".
    static std::string soundText(const std::string& sound);
    // floor(c × 1000) ÷ 10 in 32-bit float as "%.1f%%"; empty without a confidence.
    static std::string confidenceText(const std::optional<float>& confidence);

    // The clip location rule: the clip reference's resolution, else the clip path located by its
    // detection, else none. Reads the disk; any thread.
    static std::optional<std::filesystem::path> clipLocation(const VerdictRecord& record);

private:
    explicit VerdictsModel(Services services);
    void changed();

    Services services_;
    std::vector<VerdictRecord> records_;
    std::map<std::string, DetectionVerdict> current_;
    std::set<std::string> missing_;
    std::map<std::string, std::filesystem::path> clips_;
    Uuid loadGeneration_ = Uuid::random();
};

}  // namespace burlix
