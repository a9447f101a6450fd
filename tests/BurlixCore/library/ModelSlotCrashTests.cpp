// The slot under real crashes: a forked child runs an install (or a recovery) and stops at a
// chosen point; it tells the parent through a pipe, and the parent kills it with SIGKILL. Whatever
// the point, recovery and load afterwards give the old model or the new one, never a broken one.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/library/ModelSlotFixture.h"

namespace burlix {
namespace model_slot_crash_tests {
namespace {

using test::entriesOf;
using test::stateOf;
using test::tagOfLoad;
using test::writeModelFolder;

// Both ends of a pipe, closed when the object goes away.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int& end : ends) closeEnd(end);
    }
    static void closeEnd(int& end) {
        if (end >= 0) ::close(end);
        end = -1;
    }
    int& reading() { return ends[0]; }
    int& writing() { return ends[1]; }
    int ends[2] = {-1, -1};
};

// A forked child that may stop itself at a point of its choosing and be killed there.
class Child {
public:
    using Stop = std::function<void()>;

    // Runs `body` in a child process. `stop()`, called by the body, tells the parent and then
    // waits for ever (until the parent kills it). The child ends with `_exit(status)`, 0 when the
    // body returns true: no test framework code runs in it.
    explicit Child(const std::function<bool(const Stop& stop)>& body) {
        pid_ = fork();
        if (pid_ == 0) {
            Pipe::closeEnd(stopped_.reading());
            Pipe::closeEnd(resume_.writing());
            const Stop stop = [this] {
                const char mark = 's';
                (void)!::write(stopped_.writing(), &mark, 1);
                char resumed = 0;
                // Returns only when the parent says so (or has gone away).
                (void)!::read(resume_.reading(), &resumed, 1);
            };
            _exit(body(stop) ? 0 : 1);
        }
        Pipe::closeEnd(stopped_.writing());
        Pipe::closeEnd(resume_.reading());
    }

    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Whether the child has not ended yet (it is not reaped here).
    bool running() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    // Waits until the child stops; false when it ended without stopping.
    bool waitUntilStopped() {
        char mark = 0;
        return ::read(stopped_.reading(), &mark, 1) == 1;
    }

    // Kills the stopped child and reaps it; true when it died of the signal.
    bool kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        reaped_ = waitpid(pid_, &status, 0) == pid_;
        return reaped_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // Lets a stopped child go on, then waits for its end; its exit status, or -1.
    int resumeAndWait() {
        const char go = 'g';
        (void)!::write(resume_.writing(), &go, 1);
        return wait();
    }

    int wait() {
        int status = 0;
        reaped_ = waitpid(pid_, &status, 0) == pid_;
        return reaped_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    Pipe stopped_;
    Pipe resume_;
};

// Where a child stops: at one of the install's checkpoints, or at a point inside a step.
struct StopPoint {
    enum class Inside { none, bindingWrite, stateRename, commitSync };
    std::optional<ModelSlot::Step> step;
    Inside inside = Inside::none;

    std::string describe() const {
        if (step) return std::string(rawValue(*step));
        switch (inside) {
            case Inside::bindingWrite: return "while binding the staged manifest";
            case Inside::stateRename: return "before renaming the new state into place";
            case Inside::commitSync: return "while syncing the folder after the rename";
            case Inside::none: break;
        }
        return "nowhere";
    }
};

std::vector<StopPoint> everyStopPoint() {
    std::vector<StopPoint> points;
    for (auto step : allCases<ModelSlot::Step>()) points.push_back({step});
    for (auto inside : {StopPoint::Inside::bindingWrite, StopPoint::Inside::stateRename, StopPoint::Inside::commitSync}) {
        points.push_back({std::nullopt, inside});
    }
    return points;
}

bool committedBy(const StopPoint& point) {
    return point.step == ModelSlot::Step::committed || point.inside == StopPoint::Inside::commitSync;
}

// Runs `operation` on a slot whose hooks stop at `point` (in the child).
bool runStoppingAt(const StopPoint& point, const std::filesystem::path& root, const Child::Stop& stop,
                   const std::function<bool(const ModelSlot&, const ModelSlot::Checkpoint&)>& operation) {
    if (point.inside == StopPoint::Inside::bindingWrite) {
        RoviroModel::writeManifestAtomically = [stop](std::string_view, const std::filesystem::path&)
            -> std::expected<void, PosixError> {
            stop();
            return {};
        };
    }
    std::optional<SystemCallOverride> renaming;
    if (point.inside == StopPoint::Inside::stateRename) {
        renaming.emplace([stop](SystemCalls& calls) {
            calls.rename = [stop, real = calls.rename](const char* from, const char* to) {
                if (std::string_view(to).ends_with("/slot.json")) stop();
                return real(from, to);
            };
        });
    }
    ModelSlot::SyncCommitDirectory sync;
    if (point.inside == StopPoint::Inside::commitSync) {
        sync = [stop](const std::filesystem::path&) -> std::expected<void, RoviroModelFailure> {
            stop();
            return {};
        };
    }
    const ModelSlot slot(root, sync);
    return operation(slot, [&](ModelSlot::Step step) -> std::expected<void, RoviroModelFailure> {
        if (point.step == step) stop();
        return {};
    });
}

class ModelSlotCrashTest : public ::testing::Test {
protected:
    std::filesystem::path source(const std::string& tag, const test::ModelFolderOptions& options = {}) {
        const auto folder = sources.path() / tag;
        if (!std::filesystem::exists(folder)) writeModelFolder(folder, tag, options);
        return folder;
    }

    // Kills a child at `point` of `operation`, then recovers and loads in this process.
    std::string crashThenLoad(const std::filesystem::path& root, const StopPoint& point,
                              const std::function<bool(const ModelSlot&, const ModelSlot::Checkpoint&)>& operation) {
        Child child([&](const Child::Stop& stop) { return runStoppingAt(point, root, stop, operation); });
        EXPECT_TRUE(child.waitUntilStopped()) << point.describe();
        EXPECT_TRUE(child.kill()) << point.describe();

        const ModelSlot slot(root);
        const auto recovered = slot.recover();
        EXPECT_TRUE(recovered.has_value()) << point.describe();
        EXPECT_EQ(recovered.value_or("recovery failed"), std::nullopt) << point.describe();
        for (const auto& name : entriesOf(root / "generations")) EXPECT_FALSE(name.starts_with(".staging-")) << point.describe();
        for (const auto& name : entriesOf(root)) EXPECT_FALSE(name.ends_with(".tmp")) << point.describe();
        return tagOfLoad(slot.load());
    }

    test::ManifestWriter writer;
    test::TempDir folder{"slot"};
    test::TempDir sources{"sources"};
};

TEST_F(ModelSlotCrashTest, AnInstallKilledAnywhereLeavesTheOldModelOrTheNewOne) {
    const auto install = [&](const ModelSlot& slot, const ModelSlot::Checkpoint& checkpoint) {
        return slot.install(source("new"), checkpoint).has_value();
    };
    int round = 0;
    for (const auto& point : everyStopPoint()) {
        const auto root = folder / ("slotted-" + std::to_string(round++));
        ASSERT_TRUE(ModelSlot(root).install(source("older")).has_value());
        ASSERT_TRUE(ModelSlot(root).install(source("old")).has_value());

        EXPECT_EQ(crashThenLoad(root, point, install), committedBy(point) ? "new" : "old") << point.describe();
        // The killed process's lock went with it: the slot takes the next install.
        ASSERT_TRUE(ModelSlot(root).install(source("after")).has_value()) << point.describe();
        EXPECT_EQ(tagOfLoad(ModelSlot(root).load()), "after") << point.describe();
    }
}

TEST_F(ModelSlotCrashTest, AFirstInstallOverAFlatLegacyModelKilledAnywhereKeepsAUsableModel) {
    const auto install = [&](const ModelSlot& slot, const ModelSlot::Checkpoint& checkpoint) {
        return slot.install(source("new"), checkpoint).has_value();
    };
    int round = 0;
    for (const auto& point : everyStopPoint()) {
        const auto root = folder / ("flat-" + std::to_string(round++));
        writeModelFolder(root, "legacy", {.bound = true});
        EXPECT_EQ(crashThenLoad(root, point, install), committedBy(point) ? "new" : "legacy") << point.describe();
        if (committedBy(point)) {
            // The legacy model was kept as the generation to fall back to.
            EXPECT_EQ(tagOfLoad(RoviroModel::load(root / "generations" / *stateOf(root).previous / ModelSlot::manifest,
                                                  root / "generations" / *stateOf(root).previous / ModelSlot::weights,
                                                  false)),
                      "legacy");
        }
    }
}

TEST_F(ModelSlotCrashTest, ALegacyImportKilledAnywhereIsCompletedByTheNextRecovery) {
    const auto recover = [](const ModelSlot& slot, const ModelSlot::Checkpoint& checkpoint) {
        return slot.recover(checkpoint).has_value();
    };
    using Step = ModelSlot::Step;
    const std::vector<StopPoint> points{{Step::manifestWritten}, {Step::weightsWritten}, {Step::cardWritten},
                                        {Step::generationSynced}, {Step::beforeCommit},
                                        {std::nullopt, StopPoint::Inside::stateRename}};
    int round = 0;
    for (const auto& point : points) {
        const auto root = folder / ("import-" + std::to_string(round++));
        ASSERT_TRUE(ModelSlot(root).install(source("current")).has_value());
        writeModelFolder(root, "legacy", {.bound = true, .card = "{}"});
        EXPECT_EQ(crashThenLoad(root, point, recover), "legacy") << point.describe();
        EXPECT_EQ(stateOf(root).acknowledgedLegacyRoot.has_value(), true) << point.describe();
    }
}

TEST_F(ModelSlotCrashTest, ARestoreKilledBeforeItsStateIsInPlaceIsDoneAgain) {
    const auto root = folder / "restore";
    ASSERT_TRUE(ModelSlot(root).install(source("old")).has_value());
    ASSERT_TRUE(ModelSlot(root).install(source("new")).has_value());
    test::corruptOneByte(root / "generations" / stateOf(root).current / ModelSlot::weights);

    Child child([&](const Child::Stop& stop) {
        return runStoppingAt({std::nullopt, StopPoint::Inside::stateRename}, root, stop,
                             [](const ModelSlot& slot, const ModelSlot::Checkpoint&) { return slot.load().has_value(); });
    });
    ASSERT_TRUE(child.waitUntilStopped());
    ASSERT_TRUE(child.kill());

    const auto recovered = ModelSlot(root).recover();
    ASSERT_TRUE(recovered.has_value());
    EXPECT_TRUE(recovered->value_or("").starts_with("Model rejected: ")) << recovered->value_or("");
    EXPECT_EQ(tagOfLoad(ModelSlot(root).load()), "old");
    // The restore ends that recovery; the killed child's temporary state goes with the next one.
    ASSERT_EQ(ModelSlot(root).recover().value_or("recovery failed"), *recovered);
    EXPECT_EQ(entriesOf(root), (std::vector<std::string>{".slot-lock", "generations", "slot.json"}));
}

// Whether /proc/locks shows `pid` waiting for a flock.
bool waitsForFlock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string owner = " " + std::to_string(pid) + " ";
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(owner) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(ModelSlotCrashTest, TwoProcessesInstallingAtOnceTakeTurns) {
    const auto root = folder / "shared";
    ASSERT_TRUE(ModelSlot(root).install(source("start")).has_value());
    source("first");
    source("second");

    // The first installer stops just before its commit, holding the slot's lock.
    Child first([&](const Child::Stop& stop) {
        return ModelSlot(root)
            .install(sources / "first",
                     [&](ModelSlot::Step step) -> std::expected<void, RoviroModelFailure> {
                         if (step == ModelSlot::Step::beforeCommit) stop();
                         return {};
                     })
            .has_value();
    });
    ASSERT_TRUE(first.waitUntilStopped());
    UniqueFd probe(::open((root / ".slot-lock").c_str(), O_RDWR | O_CLOEXEC));
    const auto taken = FileLock::acquire(std::move(probe), LockMode::exclusive, LockWait::dontBlock);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().code, EAGAIN);

    // The second one starts meanwhile and waits for the lock (seen in the kernel's lock table).
    Child second([&](const Child::Stop&) { return ModelSlot(root).install(sources / "second").has_value(); });
    while (second.running() && !waitsForFlock(second.pid())) sched_yield();
    ASSERT_TRUE(second.running());

    EXPECT_EQ(first.resumeAndWait(), 0);
    EXPECT_EQ(second.wait(), 0);
    // The second install saw the first one's generation as current and kept it as previous.
    const auto state = stateOf(root);
    ASSERT_TRUE(state.previous.has_value());
    EXPECT_EQ(tagOfLoad(RoviroModel::load(root / "generations" / *state.previous / ModelSlot::manifest,
                                          root / "generations" / *state.previous / ModelSlot::weights, false)),
              "first");
    EXPECT_EQ(tagOfLoad(ModelSlot(root).load()), "second");
}

}  // namespace
}  // namespace model_slot_crash_tests
}  // namespace burlix
