// Who was right by the user's verdicts: each disagreement's clip found again and its tags read.
// A file of its own: only the settings' verdict counts need the verdict readers.
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/models/ShadowScoreboard.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"

namespace burlix {

std::map<std::string, ShadowScoreboard::Verdicts> ShadowScoreboard::verdicts(const VerdictReader& read) const {
    std::map<std::string, Verdicts> result;
    for (const Disagreement& disagreement : disagreements) {
        const std::filesystem::path clip(disagreement.clip);
        std::optional<DetectionVerdict> verdict;
        if (read) {
            verdict = read(clip);
        } else {
            const auto current = [](const std::filesystem::path& url) { return ClipIndex::shared().current(url); };
            verdict = FalsePositiveLog::verdictOf(CaptureLayout::locate(clip, disagreement.detectionID, current)).verdict;
        }
        Verdicts& counts = result[disagreement.sound];
        const bool decided = verdict && *verdict != DetectionVerdict::unsure;
        const bool liveOnly = disagreement.outcome == ShadowPairing::Outcome::liveOnly;
        if (!decided || (!liveOnly && disagreement.outcome != ShadowPairing::Outcome::shadowOnly)) {
            ++counts.undecided;
            continue;
        }
        const bool real = *verdict != DetectionVerdict::falsePositive;
        // The model that alone heard a real sound was right; one that alone heard nothing was not.
        ++(real == liveOnly ? counts.liveRight : counts.shadowRight);
    }
    return result;
}

}  // namespace burlix
