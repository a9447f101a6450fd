#pragma once
// A capture worker for the missed-call road's tests: it answers at once with what the test
// scripted, lets each save take its time on the fake clock, and can hold a save (as a full disk
// does) until the test ends it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/clips/TemplateProcessing.h"
#include "Platform/Clock.h"
#include "Platform/Uuid.h"

namespace burlix::test {

struct ScriptedMissedCallWorker final : TemplateProcessing {
    void update(const PopDetectorSettings&) override {}
    void updateHiss(const HissDetectorSettings&) override {}
    void setNativeDetectionEnabled(bool) override {}
    void setHissDetectionEnabled(bool) override {}

    void prepareMissedCall(double seconds, std::chrono::system_clock::time_point pressedAt,
                           std::function<void(std::optional<Uuid>)> done) override {
        prepared.push_back({seconds, pressedAt});
        done(token);
    }
    void commitMissedCall(const Uuid& committedToken, MissedCallCommitDone done, MissedCallCommitHeld held) override {
        committed.push_back(committedToken);
        if (hold) {
            // The save waits for room: said now, done once the test lets it end (`endHeld`).
            held(hold->first, hold->second);
            endHeld = [this, done] { finish(done); };
            return;
        }
        finish(done);
    }
    void discardMissedCall(const Uuid&, std::function<void(bool)> done) override { done(discards); }

    std::shared_ptr<FakeClock> clock;
    std::optional<Uuid> token;           // what a prepare cuts; none: no audio
    std::optional<SavedPop> saved;       // what a commit saves; none: nothing
    std::chrono::system_clock::time_point pressed;
    double saveSeconds = 0.12;
    // A commit whose save is held: the cause's name and the clip it will write.
    std::optional<std::pair<std::string, std::filesystem::path>> hold;
    std::function<void()> endHeld;
    bool discards = false;
    std::vector<std::pair<double, std::chrono::system_clock::time_point>> prepared;
    std::vector<Uuid> committed;

private:
    void finish(const MissedCallCommitDone& done) {
        clock->advance(saveSeconds);
        if (!saved) return done(nullptr, clock->now(), 0);
        done(&*saved, pressed, 6.5);
    }
};

}  // namespace burlix::test
