// The Clips page offscreen, found through object names: its rows, the preferences they write,
// the job lines over a runner with scripted jobs, the preview confirmation and the blocked grid.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include "BurlixCore/support/TestRun.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/clips/ModelUsageRecords.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/QtMainExecutor.h"
#include "Burlix/ui/SpeechPowerMeter.h"
#include "Burlix/ui/settings/BackfillButton.h"
#include "Burlix/ui/settings/BlockedCaptureGrid.h"
#include "Burlix/ui/settings/ClipsSettingsPage.h"
#include "tests/Burlix/ui/WindowController.h"
#include "tests/Burlix/ui/settings/SettingsDoubles.h"
#include "tests/support/CountingPublications.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clips_settings_page_tests {
namespace {

using Job = ClipBackfill::Job;
using Report = ClipBackfill::Report;

Report report(std::string id, std::string summary = {}, std::int64_t changes = 0, std::optional<std::string> error = std::nullopt) {
    Report made;
    made.id = std::move(id);
    made.summary = std::move(summary);
    made.changes = changes;
    made.error = std::move(error);
    return made;
}

class ClipsPage : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        executor = std::make_shared<QtMainExecutor>();
        MainActor::install(executor);
        ControlPrefs::owners().defaults = [this] { return &parts.defaults; };
        doubles.clipsFolder = clips.path();

        ClipBackfill::Work work;
        work.clips = [this] { return clips.path(); };
        work.retireOrange = [this](const std::filesystem::path&, const ClipBackfill::Progress&, const ClipBackfill::ShouldStop&) {
            gate.wait();
            return OrangeRetirement::Result{3, {}};
        };
        work.dedupeDoubles = [this](const std::filesystem::path&, const std::filesystem::path&, bool dryRun,
                                    const std::optional<Report>& approved, const ClipBackfill::ShouldStop&) {
            applied.push_back(approved ? approved->id : "dry");
            Report report = next;
            report.dryRun = dryRun;
            return report;
        };
        runner = ClipBackfill::make(std::move(work), counters);
    }
    void TearDown() override {
        open();
        runner->shutdown();
        page.reset();
        turn();
        runner.reset();
        ControlPrefs::owners() = {};
        parts.controller.reset();
        MainActor::install(nullptr);
        executor.reset();
        application.reset();
    }

    ClipsSettingsPage& show() {
        environment = doubles.environment(parts.defaults);
        environment.backfill = runner.get();
        page = std::make_unique<ClipsSettingsPage>(parts.controller, environment);
        page->resize(640, 1400);
        page->show();
        turn();
        return *page;
    }
    void open() {
        if (gate.wait_for(std::chrono::seconds(0)) != std::future_status::ready) opened.set_value();
    }
    // Lets a job end: its worker posts to the main actor, which the event loop runs.
    void finishJob() {
        open();
        runner->join();
        turn();
    }
    static void turn() {
        for (int i = 0; i < 4; ++i) QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template <typename T = QWidget>
    T* find(const char* name) const {
        T* found = page->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static bool shown(const QWidget* widget) { return widget->isVisibleTo(widget->window()); }
    std::vector<std::string> rowTitles() const {
        std::vector<std::string> titles;
        QGridLayout& grid = page->grid();
        for (int row = 0; row < grid.rowCount(); ++row) {
            QLayoutItem* item = grid.itemAtPosition(row, 0);
            auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
            if (label != nullptr && !label->text().isEmpty()) titles.push_back(label->text().toStdString());
        }
        return titles;
    }

    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<QtMainExecutor> executor;
    test::WindowController parts;
    test::SettingsDoubles doubles;
    test::TempDir clips{"clips-page"};
    SettingsEnvironment environment;
    test::CountingPublications counters;
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    Report next;
    std::vector<std::string> applied;
    std::shared_ptr<ClipBackfill> runner;
    std::unique_ptr<ClipsSettingsPage> page;
};

TEST_F(ClipsPage, ElevenRowsWhoseControlsFollowTheirPreferences) {
    ASSERT_TRUE(parts.defaults.set("missedCallSeconds", 3.0));
    ASSERT_TRUE(parts.defaults.set("speechDropoutSpacing", 20.0));
    ASSERT_TRUE(parts.defaults.set("flacMetadataSyncStopped", "backfill-snapshot-unverified"));
    show();
    EXPECT_EQ(rowTitles(), (std::vector<std::string>{"Missed calls", "Background", "Extend lone horse clips (s)", "Horse singles",
                                                     "Record blocked", "Speech dropouts", "FLAC metadata", "Transcription",
                                                     "Model", "OpenAI key", "Backfill"}));
    // Values outside the choices select nothing, and stay stored.
    auto* segments = find("missedCallSeconds");
    for (QPushButton* segment : segments->findChildren<QPushButton*>()) EXPECT_FALSE(segment->isChecked());
    EXPECT_EQ(find<QComboBox>("speechDropoutSpacing")->currentIndex(), -1);
    segments->findChildren<QPushButton*>()[2]->click();
    EXPECT_EQ(parts.defaults.number("missedCallSeconds"), 6.0);
    EXPECT_TRUE(segments->findChildren<QPushButton*>()[2]->isChecked());

    // The speech classifier's line and the meter follow the harvests.
    EXPECT_FALSE(shown(find("appleSpeechLine")));
    EXPECT_FALSE(shown(find("speechPowerMeter")));
    page->recordSpeechBox()->click();
    turn();
    EXPECT_TRUE(shown(find("appleSpeechLine")));
    EXPECT_EQ(find<QLabel>("appleSpeechLineValue")->text().toStdString(), "50%");
    EXPECT_TRUE(shown(find("speechPowerMeter")));
    page->recordSpeechBox()->click();
    turn();
    EXPECT_FALSE(shown(find("speechPowerMeter")));

    // Quiet hits: the floor line only while on; its value kept.
    EXPECT_FALSE(shown(find("quietBoostLine")));
    find<QCheckBox>("quietBoostEnabled")->click();
    EXPECT_EQ(parts.defaults.boolean("quietBoostEnabled"), true);
    EXPECT_TRUE(shown(find("quietBoostLine")));
    EXPECT_EQ(find<QLabel>("quietBoostLineValue")->text().toStdString(), "3");

    // FLAC: the stop note until sync is on again, which clears the reason first.
    EXPECT_TRUE(shown(find("flacMetadataSyncStopped")));
    EXPECT_EQ(find<QLabel>("flacMetadataSyncStopped")->text().toStdString(), "Stopped: backfill-snapshot-unverified");
    EXPECT_FALSE(page->jobLine(Job::syncFLACMetadata)->button()->isEnabled()) << "sync off";
    find<QCheckBox>("flacMetadataSync")->click();
    EXPECT_FALSE(parts.defaults.string("flacMetadataSyncStopped").has_value());
    EXPECT_FALSE(shown(find("flacMetadataSyncStopped")));

    // The dropout transcription waits for clip transcription.
    find<QCheckBox>("transcribeClips")->click();
    EXPECT_EQ(parts.defaults.boolean("transcribeClips"), false);
    EXPECT_FALSE(find<QCheckBox>("transcribeSpeechDropout")->isEnabled());
    EXPECT_EQ(find<QLabel>("transcriptionModelSlot")->text().toStdString(), "Transcription is not built yet");
}

RoviroLiveFrame liveFrame(float power) {
    RoviroLiveFrame frame;
    frame.power = power;
    frame.probabilities.insert_or_assign(RoviroSound::speech, 0.0f);
    return frame;
}

TEST_F(ClipsPage, TheHarvestMeterRunsOnTheLiveFramesOnlyWhileItIsOnScreen) {
    BurlixController& controller = *parts.controller;
    ASSERT_TRUE(parts.defaults.set("recordBackgroundPower", 300.0));
    show();
    SpeechPowerMeter* meter = page->harvestMeter();
    ASSERT_NE(meter, nullptr);
    EXPECT_EQ(meter->objectName().toStdString(), "speechPowerMeter");
    EXPECT_FALSE(controller.isHarvestMeterVisible) << "both harvests off: no meter";
    EXPECT_FALSE(controller.liveFramesWanted);

    // Speech alone: both marks at speech's power; the live frames flow into the meter.
    page->recordSpeechBox()->click();
    turn();
    EXPECT_TRUE(controller.isHarvestMeterVisible);
    EXPECT_TRUE(controller.liveFramesWanted);
    EXPECT_EQ(meter->thresholds().powerMinimum, 100.0f);
    EXPECT_EQ(meter->thresholds().continuationPower, 100.0f);
    EXPECT_FALSE(meter->thresholds().gatePower.has_value());
    EXPECT_EQ(meter->toolTip().toStdString(),
              "Live window power. Solid line: speech loudness; dashed: background loudness (when both are on).");
    EXPECT_LE(meter->maximumWidth(), 360);
    controller.routeLiveFrame(liveFrame(12.5f), 1);
    turn();
    EXPECT_EQ(meter->readout()->text().toStdString(), "now 13");

    // Both on: background's power dashed; a power stored elsewhere (the socket) moves its mark.
    page->recordBackgroundBox()->click();
    turn();
    EXPECT_EQ(meter->thresholds().powerMinimum, 100.0f);
    EXPECT_EQ(meter->thresholds().continuationPower, 300.0f);
    ASSERT_TRUE(parts.defaults.set("recordSpeechPower", 40.0));
    turn();
    EXPECT_EQ(meter->thresholds().powerMinimum, 40.0f);

    // Off the screen: the flag drops and the meter pauses; back on, it runs again.
    page->hide();
    turn();
    EXPECT_FALSE(controller.isHarvestMeterVisible);
    EXPECT_FALSE(controller.liveFramesWanted);
    EXPECT_FALSE((*controller.speechPower.level).has_value()) << "paused";
    page->show();
    turn();
    EXPECT_TRUE(controller.isHarvestMeterVisible);

    // Both harvests off, then on again and the page closed: each time the meter leaves.
    page->recordSpeechBox()->click();
    page->recordBackgroundBox()->click();
    turn();
    EXPECT_FALSE(controller.isHarvestMeterVisible);
    page->recordSpeechBox()->click();
    turn();
    EXPECT_TRUE(controller.isHarvestMeterVisible);
    page.reset();
    EXPECT_FALSE(controller.isHarvestMeterVisible);
    EXPECT_FALSE(controller.liveFramesWanted);
}

TEST_F(ClipsPage, AJobLineTurnsIntoStopAndEveryOtherJobWaits) {
    show();
    BackfillButton* orange = page->jobLine(Job::retireOrange);
    BackfillButton* dedupe = page->jobLine(Job::dedupeDoubles);
    ASSERT_TRUE(orange && dedupe);
    EXPECT_EQ(orange->button()->text().toStdString(), "Remove the Orange label from clips");
    EXPECT_FALSE(shown(orange->spinner()));
    EXPECT_FALSE(page->jobLine(Job::explainMissed)->button()->isEnabled()) << "not built yet";

    orange->button()->click();
    turn();
    EXPECT_EQ(orange->button()->text().toStdString(), "Stop");
    EXPECT_TRUE(shown(orange->spinner()));
    EXPECT_FALSE(dedupe->button()->isEnabled());
    EXPECT_FALSE(test::saveScreenshot(*page, {640, 1400}, "_JobRunning").empty());

    orange->button()->click();
    turn();
    EXPECT_FALSE(orange->button()->isEnabled()) << "Stop waits for the job to notice";
    finishJob();
    EXPECT_EQ(orange->button()->text().toStdString(), "Remove the Orange label from clips");
    EXPECT_TRUE(orange->button()->isEnabled());
    EXPECT_EQ(orange->note()->text().toStdString(), "Stopped \u00B7 Removed Orange from 3 files");
    EXPECT_TRUE(dedupe->button()->isEnabled());
}

TEST_F(ClipsPage, APreviewOpensItsConfirmationWhichAppliesThatPreview) {
    show();
    BackfillButton* dedupe = page->jobLine(Job::dedupeDoubles);
    struct Case {
        Report preview;
        bool opens;
        bool confirmable;
    };
    for (const Case& c : {Case{report("E", {}, 0, "flac-sync-enabled"), false, false}, Case{report("Z", "0 groups", 0), true, false},
                          Case{report("P", "2 groups \u00B7 3 clips to retire", 2), true, true}}) {
        SCOPED_TRACE(c.preview.id);
        next = c.preview;
        dedupe->button()->click();
        runner->join();
        turn();
        ASSERT_EQ(page->confirmation() != nullptr, c.opens);
        if (!c.opens) continue;
        QMessageBox& box = *page->confirmation();
        EXPECT_EQ(box.text().toStdString(), "Mark duplicate doubles?");
        EXPECT_EQ(box.informativeText().toStdString(), c.preview.summary);
        EXPECT_EQ(box.windowModality(), Qt::WindowModal);
        auto* apply = box.findChild<QPushButton*>("backfillConfirm");
        ASSERT_NE(apply, nullptr);
        EXPECT_EQ(apply->isEnabled(), c.confirmable);
        if (!c.confirmable) {
            box.button(QMessageBox::Cancel)->click();
            turn();
            continue;
        }
        EXPECT_FALSE(test::saveScreenshot(box, {420, 160}, "_Confirmation").empty());
        next = report("A");
        next.applied = 3;
        next.skipped = 1;
        apply->click();
        runner->join();
        turn();
    }
    EXPECT_EQ(applied, (std::vector<std::string>{"dry", "dry", "dry", "P"})) << "the apply names the preview shown";
    EXPECT_EQ(dedupe->note()->text().toStdString(), "Marked 3 \u00B7 0 conflicts \u00B7 1 skipped");
}

TEST_F(ClipsPage, TheGridsCellsTickDashAndExplainOnHover) {
    show();
    BlockedCaptureGrid& grid = *page->blockedGrid();
    auto* typing = qobject_cast<QCheckBox*>(grid.cell(RoviroSound::pop, BlockedCaptureCategory::typing));
    ASSERT_NE(typing, nullptr);
    EXPECT_TRUE(typing->isChecked()) << "the pop's default";
    auto* dash = qobject_cast<QLabel*>(grid.cell(RoviroSound::pop, BlockedCaptureCategory::background));
    ASSERT_NE(dash, nullptr);
    EXPECT_EQ(grid.title(RoviroSound::speech), nullptr) << "speech only blocks";

    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    const int height = grid.hoverLine()->height();
    QApplication::sendEvent(dash, &enter);
    EXPECT_EQ(grid.hoverLine()->text().toStdString(), "Only Pop's speaking and typing guards hold its pops.");
    QApplication::sendEvent(dash, &leave);
    EXPECT_EQ(grid.hoverLine()->text().toStdString(), "");
    EXPECT_EQ(grid.hoverLine()->height(), height) << "an empty hover line keeps its height";
    QApplication::sendEvent(typing, &enter);
    EXPECT_EQ(grid.hoverLine()->text().toStdString(), "Pop: 0 blocked clips today, 0 in all \u00B7 saving those blocked by typing");

    typing->click();
    turn();
    EXPECT_EQ(parts.controller->settingsFor(RoviroSound::pop).blockedCaptures,
              BlockedCaptureCategorySet{BlockedCaptureCategory::speech});
    EXPECT_FALSE(qobject_cast<QCheckBox*>(grid.cell(RoviroSound::pop, BlockedCaptureCategory::typing))->isChecked());
}

// The grid's lines are there on the page's first paint; the counts, read off the main thread,
// fill in the hover line when they come, and nothing below the grid moves.
TEST_F(ClipsPage, TheGridShowsOnTheFirstPaintAndCountsFillInWithoutMovingThePage) {
    const auto blocked = clips.path() / ModelUsageDay::dayString(Clock::system().now()) / "Blocked";
    std::filesystem::create_directories(blocked);
    std::ofstream(blocked / "10-00-00 pop 0.93.flac") << "x";
    std::vector<std::function<void()>> waiting;
    environment = doubles.environment(parts.defaults);
    environment.backfill = runner.get();
    environment.runInBackground = [&waiting](std::function<void()> work) { waiting.push_back(std::move(work)); };
    page = std::make_unique<ClipsSettingsPage>(parts.controller, environment);
    page->resize(640, 1400);
    page->show();
    // The layout pass that comes before the first paint, and nothing else.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    BlockedCaptureGrid& grid = *page->blockedGrid();
    auto* typing = grid.cell(RoviroSound::pop, BlockedCaptureCategory::typing);
    ASSERT_NE(typing, nullptr);
    EXPECT_TRUE(typing->isVisible());
    EXPECT_TRUE(grid.title(RoviroSound::pop)->isVisible());
    QWidget* below = find("captureSpeechDropout");
    const int firstY = below->mapTo(page.get(), QPoint()).y();

    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(typing, &enter);
    EXPECT_EQ(grid.hoverLine()->text().toStdString().rfind("Pop: 0 blocked clips today", 0), 0u);
    ASSERT_FALSE(waiting.empty());
    for (auto& work : waiting) work();
    turn();
    EXPECT_EQ(grid.hoverLine()->text().toStdString().rfind("Pop: 1 blocked clip", 0), 0u)
        << grid.hoverLine()->text().toStdString();
    EXPECT_EQ(below->mapTo(page.get(), QPoint()).y(), firstY);
}

TEST_F(ClipsPage, CountsArrivingAfterThePageClosedAreDropped) {
    std::vector<std::function<void()>> waiting;
    environment = doubles.environment(parts.defaults);
    environment.backfill = runner.get();
    environment.runInBackground = [&waiting](std::function<void()> work) { waiting.push_back(std::move(work)); };
    page = std::make_unique<ClipsSettingsPage>(parts.controller, environment);
    page->show();
    turn();
    ASSERT_FALSE(waiting.empty()) << "the dropout and blocked counts are read off the main thread";
    page.reset();
    for (auto& work : waiting) work();
    turn();  // nothing left to take them: no crash, nothing shown
}

// "Super+E records a missed call" ticked while Super+E could not be registered says so beside
// the switch, with why; a held key or a switch turned off says nothing.
TEST_F(ClipsPage, TheHotKeySwitchSaysWhenSuperECouldNotBeRegistered) {
    std::optional<int> error;
    doubles.clipsFolder = clips.path();
    environment = doubles.environment(parts.defaults);
    environment.backfill = runner.get();
    environment.missedCallHotKeyError = [&error] { return error; };
    struct Case {
        std::optional<int> error;
        bool on;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {std::nullopt, true, std::nullopt},
        {10, true, "Super+E could not be registered: another program holds it."},
        {-1, true, "Super+E could not be registered: there is no display."},
        {7, true, "Super+E could not be registered (X error 7)."},
        {10, false, std::nullopt},
    };
    page = std::make_unique<ClipsSettingsPage>(parts.controller, environment);
    page->resize(640, 1400);
    page->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.value_or(0));
        error = c.error;
        ASSERT_TRUE(parts.defaults.set("missedCallHotKey", c.on));
        page->refresh();
        auto* note = find<QLabel>("missedCallHotKeyNote");
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(shown(note), c.note.has_value());
        if (c.note) {
            EXPECT_EQ(note->text().toStdString(), *c.note);
        }
    }
}

TEST_F(ClipsPage, Pictures) {
    show();
    EXPECT_FALSE(test::saveScreenshot(*page, {640, 1400}, "_Default").empty());
    page->recordBackgroundBox()->click();
    page->recordSpeechBox()->click();
    turn();
    EXPECT_FALSE(test::saveScreenshot(*page, {640, 1700}, "_HarvestsOn").empty());
}


// Transcription is on by default, and with an OpenAI model and no key it does nothing: the row
// says so and where the key goes, until a key is saved, a model on this computer is chosen or the
// switch is turned off.
TEST_F(ClipsPage, TranscriptionWithoutAKeySaysItDoesNothingAndWhereTheKeyGoes) {
    bool hasKey = false;
    TranscriptionChoices::transcriber = {[&] { return hasKey; },
                                         [&](const std::string& key) { hasKey = !key.empty(); },
                                         [](auto) {},
                                         [] { return TestRun::home() / ".config/burlix/openai-api-key"; }};
    show();
    TranscriptionChoices::transcriber = {};
    auto* note = find<QLabel>("transcriptionNote");
    ASSERT_TRUE(find<QCheckBox>("transcribeClips")->isChecked()) << "on by default";
    ASSERT_TRUE(shown(note));
    EXPECT_EQ(note->text().toStdString(),
              "Nothing is transcribed: the Model is OpenAI's and Burlix has no OpenAI key. Save one in OpenAI key "
              "below (kept in ~/.config/burlix/openai-api-key), or start Burlix with OPENAI_API_KEY set, or choose a "
              "Model on this computer.");
    EXPECT_FALSE(test::saveScreenshot(*page, {640, 1400}, "_NoKey").empty());

    find<QCheckBox>("transcribeClips")->click();
    EXPECT_FALSE(shown(note)) << "off: nothing to say";
    find<QCheckBox>("transcribeClips")->click();
    EXPECT_TRUE(shown(note));
    auto* button = find<QPushButton>("openAIKeyButton");
    find<QLineEdit>("openAIKey")->setText("sk-test");
    button->click();
    EXPECT_FALSE(shown(note)) << "a saved key transcribes";
    button->click();  // Remove
    EXPECT_TRUE(shown(note));
    auto* model = find<QComboBox>("transcriptionModel");
    model->activated(model->findData("apple-speech"));
    EXPECT_FALSE(shown(note)) << "a model on this computer needs no key";
}

TEST_F(ClipsPage, TheKeyGoesStraightToTheTranscriberAndOnlyTheNewerModelListApplies) {
    bool hasKey = false;
    std::vector<std::string> keys;
    std::vector<std::function<void(std::optional<std::vector<TranscriptionChoices::Model>>)>> asked;
    TranscriptionChoices::transcriber = {[&] { return hasKey; },
                                         [&](const std::string& key) {
                                             keys.push_back(key);
                                             hasKey = key.find_first_not_of(" \t\r\n") != std::string::npos;
                                         },
                                         [&](auto done) { asked.push_back(std::move(done)); },
                                         {}};
    show();
    TranscriptionChoices::transcriber = {};  // the page holds what it needs
    auto* field = find<QLineEdit>("openAIKey");
    auto* button = find<QPushButton>("openAIKeyButton");
    auto* model = find<QComboBox>("transcriptionModel");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(button->text().toStdString(), "Save");
    EXPECT_FALSE(button->isEnabled()) << "nothing to save, nothing to remove";
    EXPECT_TRUE(asked.empty()) << "no key, no list";
    EXPECT_EQ(model->count(), 3);
    EXPECT_EQ(model->currentText().toStdString(), "gpt-transcribe");

    field->setText("  sk-test \n");
    button->click();
    turn();
    EXPECT_EQ(keys, std::vector<std::string>{"  sk-test \n"});
    EXPECT_TRUE(field->text().isEmpty()) << "the typed key leaves the page at once";
    EXPECT_EQ(button->text().toStdString(), "Remove");
    EXPECT_EQ(field->placeholderText().toStdString(), "Saved in the key file");

    page->hide();
    page->show();
    turn();
    ASSERT_EQ(asked.size(), 2u) << "one list after the save, one per showing";
    asked[1](std::vector<TranscriptionChoices::Model>{{"whisper-1", std::nullopt}});
    asked[0](std::vector<TranscriptionChoices::Model>{{"old-model", std::nullopt}});
    turn();
    std::vector<std::string> offered;
    for (int i = 0; i < model->count(); ++i) offered.push_back(model->itemData(i).toString().toStdString());
    EXPECT_EQ(offered, (std::vector<std::string>{"apple-speech", "apple-dictation", "whisper-1", "gpt-transcribe"}));
    model->activated(2);
    EXPECT_EQ(parts.defaults.string("transcriptionModel"), "whisper-1");

    button->click();  // Remove: an empty key
    EXPECT_EQ(keys.back(), "");
    EXPECT_EQ(button->text().toStdString(), "Save");
    page.reset();
    asked.back()(std::vector<TranscriptionChoices::Model>{});  // an answer for a page that is gone
    turn();
}

}  // namespace
}  // namespace clips_settings_page_tests
}  // namespace burlix
