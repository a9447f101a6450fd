#include "Burlix/popgate/PopClickEmitter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Burlix/popgate/PopEventBridge.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Process.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace pop_click_emitter_tests {
namespace {

// Synthetic input without a display: records what would be posted.
class FakeInput final : public InputEvents {
public:
    bool isTrusted() override { return trusted; }
    std::optional<ScreenPoint> pointerLocation() override { return location; }
    bool postButton(int button, bool pressed, int clickState) override {
        posts.push_back({button, pressed, clickState});
        return true;
    }
    double doubleClickInterval() override { return interval; }

    struct Post {
        int button;
        bool pressed;
        int clickState;
        bool operator==(const Post&) const = default;
    };
    bool trusted = true;
    std::optional<ScreenPoint> location = ScreenPoint{100, 100};
    double interval = 0.5;
    std::vector<Post> posts;

    // The click states of the presses so far.
    std::vector<int> clickStates() const {
        std::vector<int> states;
        for (const auto& post : posts)
            if (post.pressed) states.push_back(post.clickState);
        return states;
    }
};

// Runs jq over the double-click log; returns its output.
std::string jq(const std::string& filter) {
    Process::Options options;
    options.executable = "/usr/bin/jq";
    options.arguments = {"-c", "-s", filter, PopDoubleClick::logFile().string()};
    options.environment = {"PATH=/usr/bin:/bin"};
    options.outputLimit = 1 << 16;
    options.timeLimitSeconds = 20;
    const auto result = Process::run(options);
    EXPECT_TRUE(result && result->succeeded()) << "jq failed on " << PopDoubleClick::logFile();
    return result ? result->output : std::string();
}

struct Click {
    double after;  // seconds after the previous one
    ScreenPoint at;
};

struct EmitterFixture {
    // Clicks with the fake input, after moving the clock; returns the press states.
    std::vector<int> click(const std::vector<Click>& clicks) {
        input.posts.clear();
        for (const auto& next : clicks) {
            clock.advance(next.after);
            input.location = next.at;
            EXPECT_TRUE(PopClickEmitter::emitLeftClick(input, defaults, clock));
        }
        PopDoubleClick::waitForLogWrites();
        return input.clickStates();
    }
    // Lets the previous click fall far behind.
    void pause() { clock.advance(60); }

    FakeClock clock;
    UserDefaults defaults;
    FakeInput input;
};

TEST(PopDoubleClick, QuickSecondClickInPlaceIsADoubleClick) {
    const ScreenPoint here{100, 100};
    struct Case {
        const char* name;
        bool setting;
        std::vector<Click> clicks;
        std::vector<int> states;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"setting off: two single clicks, one would-be double", false, {{0, here}, {0.3, here}}, {1, 1},
         {"[Burlix] Pop would make a double-click: 300 ms after the last (interval 500 ms)"}},
        {"setting on: the second click is posted as a double", true, {{0, here}, {0.3, here}}, {1, 2},
         {"[Burlix] Pop made a double-click: 300 ms after the last (interval 500 ms)"}},
        {"five points away is no double click", true, {{0, here}, {0.1, {103, 104.0001}}}, {1, 1}, {}},
        {"exactly four points away still is", true, {{0, here}, {0.1, {100, 104}}}, {1, 2},
         {"[Burlix] Pop made a double-click: 100 ms after the last (interval 500 ms)"}},
        {"a gap of exactly the interval still is", false, {{0, here}, {0.5, here}}, {1, 1},
         {"[Burlix] Pop would make a double-click: 500 ms after the last (interval 500 ms)"}},
        {"a gap beyond the interval is not", true, {{0, here}, {0.5001, here}}, {1, 1}, {}},
        {"single, double, single, double", true, {{0, here}, {0.1, here}, {0.1, here}, {0.1, here}}, {1, 2, 1, 2},
         {"[Burlix] Pop made a double-click: 100 ms after the last (interval 500 ms)",
          "[Burlix] Pop made a double-click: 100 ms after the last (interval 500 ms)"}},
        {"a would-be double also ends the pair", false, {{0, here}, {0.1, here}, {0.1, here}}, {1, 1, 1},
         {"[Burlix] Pop would make a double-click: 100 ms after the last (interval 500 ms)"}},
    };
    EmitterFixture fixture;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fixture.pause();
        ASSERT_TRUE(fixture.defaults.set(PopDoubleClick::settingKey, test.setting));
        Log::Capture capture;
        EXPECT_EQ(fixture.click(test.clicks), test.states);
        EXPECT_EQ(capture.lines(), test.lines);
    }
}

TEST(PopDoubleClick, ButtonIsPressedThenReleasedWithTheChosenState) {
    EmitterFixture fixture;
    ASSERT_TRUE(fixture.defaults.set(PopDoubleClick::settingKey, true));
    fixture.click({{0, {5, 5}}, {0.2, {5, 5}}});
    EXPECT_EQ(fixture.input.posts, (std::vector<FakeInput::Post>{{1, true, 1}, {1, false, 1}, {1, true, 2}, {1, false, 2}}));
}

TEST(PopDoubleClick, WithoutSyntheticInputNothingIsPostedAndTheLastClickStays) {
    EmitterFixture fixture;
    fixture.click({{0, {10, 10}}});
    const auto before = PopDoubleClick::last();

    Log::Capture log;
    fixture.input.trusted = false;
    fixture.clock.advance(0.1);
    EXPECT_FALSE(PopClickEmitter::emitLeftClick(fixture.input, fixture.defaults, fixture.clock));
    fixture.input.trusted = true;
    fixture.input.location.reset();
    EXPECT_FALSE(PopClickEmitter::emitLeftClick(fixture.input, fixture.defaults, fixture.clock));
    EXPECT_EQ(fixture.input.posts.size(), 2u) << "only the first, trusted click was posted";
    ASSERT_TRUE(before && PopDoubleClick::last());
    EXPECT_EQ(PopDoubleClick::last()->at, before->at);

    // The next trusted pop is compared with the last click actually attempted.
    fixture.input.location = ScreenPoint{10, 10};
    ASSERT_TRUE(fixture.defaults.set(PopDoubleClick::settingKey, true));
    EXPECT_EQ(fixture.click({{0.1, {10, 10}}}), std::vector<int>{2});

    // A pop that does not click says why, once for a run of failures; a click ends the run.
    fixture.input.location.reset();
    EXPECT_FALSE(PopClickEmitter::emitLeftClick(fixture.input, fixture.defaults, fixture.clock));
    const auto failures = [&] {
        std::vector<std::string> said;
        for (const auto& line : log.lines())
            if (line.find("pop-click-failed") != std::string::npos) said.push_back(line);
        return said;
    };
    EXPECT_EQ(failures(), (std::vector<std::string>{"[Burlix] pop-click-failed reason=no-synthetic-input",
                                                    "[Burlix] pop-click-failed reason=no-pointer"}));
}

TEST(PopDoubleClick, RecordsAreAppendedOneLineEach) {
    // The first record of the process makes the folder: one process of its own.
    test::inAFreshProcess([] {
        EmitterFixture fixture;
        const auto folder = PopDoubleClick::logFile().parent_path();
        ASSERT_FALSE(std::filesystem::exists(folder));
        fixture.click({{0, {1, 1}}, {0.25, {1, 1}}});
        ASSERT_TRUE(std::filesystem::exists(PopDoubleClick::logFile()));
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(PopDoubleClick::logFile().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        ASSERT_TRUE(fixture.defaults.set(PopDoubleClick::settingKey, true));
        fixture.pause();
        fixture.click({{0, {1, 1}}, {0.0125, {1, 1}}});
        EXPECT_EQ(jq("[.[] | [.gapMs, .intervalMs, .posted]]"), "[[250,500,false],[13,500,true]]\n");
        // The wall-clock time of the logging, in UTC with seconds.
        EXPECT_EQ(jq("[.[] | .at]"), "[\"2023-11-14T22:13:20Z\",\"2023-11-14T22:14:20Z\"]\n");
        EXPECT_EQ(jq("[.[] | keys]"), "[[\"at\",\"gapMs\",\"intervalMs\",\"posted\"],[\"at\",\"gapMs\",\"intervalMs\",\"posted\"]]\n");
        const auto text = test::readFile(PopDoubleClick::logFile());
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    });
}

TEST(PopDoubleClick, FailedOpenLeavesTheFileAsItWas) {
    EmitterFixture fixture;
    std::filesystem::create_directories(PopDoubleClick::logFile().parent_path());
    test::writeFile(PopDoubleClick::logFile(), "{\"earlier\":true}\n");
    {
        SystemCallOverride failingOpen([](SystemCalls& calls) {
            calls.open = [](const char*, int, mode_t) {
                errno = EACCES;
                return -1;
            };
        });
        Log::Capture capture;
        fixture.click({{0, {1, 1}}, {0.1, {1, 1}}});
        EXPECT_EQ(capture.lines().size(), 1u) << "the console line is written first in any case";
    }
    EXPECT_EQ(test::readFile(PopDoubleClick::logFile()), "{\"earlier\":true}\n");
}

TEST(PopClickEmitter, PopClicksAtThePointerOfAPrivateDisplay) {
    // The previous click is the process's and never reset, and the log holds the process's double
    // clicks: the first pop meets neither in a process of its own.
    test::inAFreshProcess([] {
        test::XvfbDisplay display;
        if (!display.started()) GTEST_SKIP() << display.problem();
        test::XTestWindow window(display.name());
        ASSERT_TRUE(window.opened());
        auto input = InputEvents::openDisplay(display.name());

        Process::Options move;
        move.executable = "/usr/bin/xdotool";
        move.arguments = {"mousemove", "60", "70"};
        move.environment = display.environment();
        move.timeLimitSeconds = 20;
        const auto moved = Process::run(move);
        ASSERT_TRUE(moved && moved->succeeded()) << "xdotool mousemove failed";

        FakeClock clock;
        UserDefaults defaults;
        PopEventBridge bridge(0.125, 0.05, std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{5, 5.0}),
                              [&] { return PopClickEmitter::emitLeftClick(*input, defaults, clock); }, clock);
        EXPECT_EQ(bridge.submitAcceptedPop(PopEventSource::talon, 1.0).submission.result,
                  PopEventResult::clicked());
        const auto press = window.nextButtonEvent();
        const auto release = window.nextButtonEvent();
        ASSERT_TRUE(press && release);
        EXPECT_TRUE(press->pressed);
        EXPECT_FALSE(release->pressed);
        EXPECT_EQ(press->button, 1u);
        EXPECT_EQ(std::pair(press->x, press->y), std::pair(60, 70));
        EXPECT_EQ(std::pair(release->x, release->y), std::pair(60, 70));

        // A second pop 0.2 s later at the same place: a would-be double click under the default interval.
        clock.advance(0.2);
        EXPECT_EQ(bridge.submitAcceptedPop(PopEventSource::talon, 1.2).submission.result,
                  PopEventResult::clicked());
        PopDoubleClick::waitForLogWrites();
        EXPECT_EQ(jq("[.[] | [.gapMs, .intervalMs, .posted]]"), "[[200,400,false]]\n");
    });
}

TEST(PopClickEmitter, WithoutADisplayThePopFailsToClick) {
    // No click is the last one only in a process that has made none.
    test::inAFreshProcess([] {
        auto input = InputEvents::openDisplay(":65000");
        FakeClock clock;
        UserDefaults defaults;
        PopEventBridge bridge(0.125, 0.05, std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{5, 5.0}),
                              [&] { return PopClickEmitter::emitLeftClick(*input, defaults, clock); }, clock);
        EXPECT_EQ(bridge.submitAcceptedPop(PopEventSource::native, 1.0).submission,
                  (PopSubmission{PopEventResult::clickFailed(), std::nullopt}));
        EXPECT_FALSE(PopDoubleClick::last());
    });
}

}  // namespace
}  // namespace pop_click_emitter_tests
}  // namespace burlix
