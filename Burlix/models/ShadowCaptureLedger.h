#pragma once
// ShadowCaptureLedger: the outcome of each live detection's clip capture, by sound and detection
// time, so that a live-only disagreement can wait for its clip however the capture and the
// comparison result race. A live detection path completes its key once the capture ended (with
// the saved clip or none); a disagreement asks for the key and hears the clip now or at completion.
//
// Main actor only. Completed entries are kept for the newest `maximumCompleted` completions;
// waiting entries have no time limit.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Burlix/clips/PopAudioPipeline.h"

namespace burlix {

class ShadowCaptureLedger {
public:
    static constexpr std::size_t maximumCompleted = 256;
    using Callback = std::function<void(const std::optional<SavedPop>& clip)>;

    // Records the capture of (sound, at) as ended with `clip` and calls its waiters in order.
    // Completing a key again replaces its clip and calls nothing.
    void complete(const std::string& sound, double at, std::optional<SavedPop> clip);
    // Calls `callback` with the clip of (sound, at) now when the key is complete, else at its
    // completion.
    void whenComplete(const std::string& sound, double at, Callback callback);

    std::size_t size() const { return entries_.size(); }

private:
    using Key = std::pair<std::string, double>;  // the time compared exactly
    struct Completed {
        std::optional<SavedPop> clip;
    };
    std::map<Key, std::variant<std::vector<Callback>, Completed>> entries_;
    std::deque<Key> completed_;  // in completion order, a key once per completion
};

}  // namespace burlix
