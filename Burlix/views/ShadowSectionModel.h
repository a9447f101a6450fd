#pragma once
// ShadowSectionModel: what the settings window's shadow-model section shows, computed without any
// widget: the picker's entries (none first, then the shadow choices) and which one is current,
// the swap button, the note on the silent shadows, and with a shadow the scoreboard of the
// current pair beside the user's verdicts, and today's counts of the sounds only the shadow
// knows and of compound components.
//
// Main actor only: it reads the controller and the library.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Burlix/controller/ShadowModelRef.h"
#include "Burlix/models/ShadowScoreboard.h"
#include "Platform/Clock.h"

namespace burlix {

class ControlledController;
class ModelLibrary;

namespace ShadowSectionModel {

struct Choice {
    std::optional<std::string> key;  // none: "None", no shadow
    std::string title;
};
struct ScoreRow {
    std::string sound;
    std::string name;
    std::int64_t both = 0;
    std::int64_t liveOnly = 0;
    std::int64_t shadowOnly = 0;
    std::int64_t liveRight = 0;
    std::int64_t shadowRight = 0;
    bool operator==(const ScoreRow&) const = default;
};
struct CountLine {
    std::string sound;
    std::string name;
    std::int64_t count = 0;
    std::string tooltip;
    std::string identifier;  // "shadowSoundCount:<sound>" or "shadowComponentCount:<sound>"
    bool operator==(const CountLine&) const = default;
};
struct Section {
    std::vector<Choice> choices;
    std::optional<std::size_t> selected;  // none: the stored key is no offered choice
    bool showsSwap = false;               // a shadow is set
    bool swapEnabled = false;             // and the live model can become the shadow
    std::optional<std::string> silentNote;
    std::string silentTooltip;
    bool hasShadow = false;               // the scoreboard and today's rows show
    std::vector<ScoreRow> scoreboard;     // sounds with both, live-only or shadow-only results
    std::optional<std::vector<CountLine>> shadowSoundsToday;  // none: no shadow-only sounds
    std::optional<std::vector<CountLine>> componentsToday;    // none: no components
};

Section section(const ControlledController& controller, const ModelLibrary& library,
                const std::map<std::string, ShadowScoreboard::Verdicts>& verdicts, Clock::Date now);

// A known sound's title in lower case; any other name with "_" shown as spaces.
std::string soundName(const std::string& sound);
// "Silent: " and the silent models' names (keys that do not parse are skipped), with
// " (paused: no shadow model)" without a shadow.
std::string silentNote(const std::vector<std::string>& keys, bool hasShadow);
std::string silentTooltip();
// One line per sound, by name, with its count (0 when absent).
std::vector<CountLine> countLines(const std::set<std::string>& sounds, const std::map<std::string, std::int64_t>& counts,
                                  bool component);

}  // namespace ShadowSectionModel
}  // namespace burlix
