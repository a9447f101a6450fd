#include "Burlix/ui/settings/ClipsSettingsPage.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>

#include "Burlix/clips/ClipMetadataWatcher.h"
#include "Burlix/clips/SpeechDropoutCapture.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/clips/ModelUsageRecords.h"
#include "Burlix/settings/BackfillButtons.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Burlix/settings/SettingsPreferences.h"
#include "Burlix/settings/SettingsRegistry.h"
#include "Burlix/controller/LiveWorkSwitch.h"
#include "Burlix/ui/CluckValueField.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/SpeechPowerMeter.h"
#include "Burlix/ui/settings/BackfillButton.h"
#include "Burlix/ui/settings/BlockedCaptureGrid.h"
#include "Burlix/ui/settings/ClipHarvestControls.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"
#include "BurlixCore/recognizer/ClipHarvest.h"
#include "BurlixCore/recognizer/QuietBoost.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

namespace burlix {

using Job = ClipBackfill::Job;

namespace {

QCheckBox* toggle(const char* label, const char* name, const std::string& help) {
    auto* box = new QCheckBox(label);
    box->setObjectName(name);
    box->setAccessibleName(label);
    box->setToolTip(QString::fromStdString(help));
    return box;
}

// A line indented 20 points: a secondary text, a slider of 140 points and its value text.
QWidget* namedSliderLine(const char* name, const char* text, DoubleSlider*& slider, QLabel*& value) {
    auto* line = new QWidget;
    line->setObjectName(name);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(20, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new PrefNote(text));
    slider = new DoubleSlider;
    slider->setFixedWidth(140);
    layout->addWidget(slider);
    value = new QLabel;
    value->setObjectName(QString(name) + "Value");
    layout->addWidget(value);
    layout->addStretch(1);
    return line;
}

}  // namespace

ClipsSettingsPage::ClipsSettingsPage(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                                     QWidget* parent)
    : SettingsPageBase(parent), controller_(std::move(controller)), environment_(environment) {
    setObjectName("clipsPage");
    const auto prefToggle = [this](const char* label, const char* name, const char* pref, const std::string& help) {
        QCheckBox* box = toggle(label, name, help);
        connect(box, &QCheckBox::toggled, this, [this, pref](bool on) {
            setPref(pref, on);
            refresh();
        });
        return box;
    };

    // 1. Missed calls.
    auto* missed = new RowContent;
    missed->append(prefToggle("Super+E records a missed call", "missedCallHotKey", "missedCallHotKey",
                              "System-wide: saves the last few seconds of the mic to the day's Missed folder. While on, "
                              "Super+E doesn't reach other programs."));
    hotKeyNote_ = new PrefNote("");
    hotKeyNote_->setObjectName("missedCallHotKeyNote");
    missed->append(hotKeyNote_);
    auto* segments = new QWidget;
    segments->setObjectName("missedCallSeconds");
    segments->setToolTip("How far back from Super+E the clip reaches. 8 s is all the audio Burlix keeps.");
    auto* segmentsLayout = new QHBoxLayout(segments);
    segmentsLayout->setContentsMargins(0, 0, 0, 0);
    segmentsLayout->setSpacing(0);
    // The label keeps its whole text; the segments give up width first (a push button would
    // otherwise refuse to shrink below its wide default and the label would be cut).
    auto* saveLast = new QLabel("Save the last");
    saveLast->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    segmentsLayout->addWidget(saveLast);
    segmentsLayout->addSpacing(8);
    missedSeconds_ = new QButtonGroup(this);
    missedSeconds_->setExclusive(false);  // a stored value outside the list selects nothing
    for (std::size_t index = 0; index < ClipsPageModel::missedCallSecondsChoices.size(); ++index) {
        const double seconds = ClipsPageModel::missedCallSecondsChoices[index];
        auto* segment = new QPushButton(QString::fromStdString(ClipsPageModel::missedCallSecondsLabel(seconds)));
        segment->setCheckable(true);
        segment->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        segment->setMinimumWidth(segment->fontMetrics().horizontalAdvance(segment->text()) + 16);
        segmentsLayout->addWidget(segment);
        missedSeconds_->addButton(segment, static_cast<int>(index));
        connect(segment, &QPushButton::clicked, this, [this, seconds] {
            setPref("missedCallSeconds", seconds);
            refresh();
        });
    }
    segmentsLayout->addStretch(1);
    missed->append(segments);
    missed->append(prefToggle("Open its folder in the file manager", "missedCallOpensFolder", "missedCallOpensFolder",
                              "Once the candidates are written, each with a comment saying why Burlix didn't fire."));
    addRow("Missed calls", missed);

    // 2. Background.
    auto* row = new RowContent;
    background_ = prefToggle("Record loud sounds", "recordBackgroundSounds", "recordBackground",
                             "Loud windows go to ~/Documents/Roviro Warehouse/<day>/Background, outside the clip folder. "
                             "Confidence is the closest command sound's score, so raising it keeps near misses.");
    row->append(background_);
    // The harvests' controls take the column's width (their own grid keeps its controls at the
    // leading edge): their counts wrap at the column's edge, and only where they must.
    backgroundControls_ = new ClipHarvestControls(ClipHarvest::background, false, environment_);
    row->stack().addWidget(backgroundControls_);
    speech_ = prefToggle("Record speech", "recordSpeechSamples", "recordSpeech",
                         "Loud windows the model calls speech wait in ~/Documents/Roviro Warehouse/<day>/Speech "
                         "Samples/.pending for the sound classifier's check, then move into Speech Samples unless the "
                         "classifier also hears speech (the line below).");
    row->append(speech_);
    speechControls_ = new ClipHarvestControls(ClipHarvest::speech, false, environment_);
    row->stack().addWidget(speechControls_);
    appleLine_ = namedSliderLine("appleSpeechLine", "Drop if the sound classifier hears speech \u2265", appleSlider_, appleValue_);
    appleLine_->setToolTip(
        "The sound classifier (the standard noise model over 0.75 s windows) checks each speech clip and deletes the "
        "ones it calls speech at or above this confidence, leaving the model's speech false positives.");
    appleSlider_->setRange(ClipsPageModel::appleSpeechMinimum, ClipsPageModel::appleSpeechMaximum);
    appleSlider_->moved = [this](double value) {
        (void)environment_.defaults->set(std::string(Harvest::appleSpeechMaximumKey), value);
        Harvest::reload(*environment_.defaults);
        refresh();
    };
    row->append(appleLine_);
    if (const auto owner = controller_.lock()) {
        // The live meter over the controller's shared state, as wide as the column up to 360 points.
        meter_ = new SpeechPowerMeter(owner, owner->speechPower, {}, 0);
        meter_->setAccessibleName("Harvest power meter");
        meter_->setMinimumWidth(200);
        meter_->setMaximumWidth(360);
        row->stack().addWidget(meter_);
        // Both harvests' powers mark the meter, whoever changes them (the rows above, the socket).
        QPointer<ClipsSettingsPage> self(this);
        for (const char* key : {"recordBackgroundPower", "recordSpeechPower"}) {
            observers_.push_back(environment_.defaults->observe(key, [self](std::string_view) {
                QMetaObject::invokeMethod(
                    self.data(), [self] { if (self) self->refreshMeter(); }, Qt::QueuedConnection);
            }));
        }
    }
    quiet_ = toggle("Record quiet hits", "quietBoostEnabled", ClipsPageModel::quietHitsHelp());
    connect(quiet_, &QCheckBox::toggled, this, [this](bool on) {
        (void)environment_.defaults->set(std::string(QuietBoost::enabledKey), on);
        QuietBoost::reload(*environment_.defaults);
        refresh();
    });
    row->append(quiet_);
    quietLine_ = namedSliderLine("quietBoostLine", "Down to power", quietSlider_, quietValue_);
    quietLine_->setToolTip("Quieter windows aren't boosted (room tone). Lower costs more CPU.");
    quietSlider_->setRange(ClipsPageModel::quietFloorMinimum, ClipsPageModel::quietFloorMaximum);
    quietSlider_->moved = [this](double value) {
        const double snapped = std::round(value / ClipsPageModel::quietFloorStep) * ClipsPageModel::quietFloorStep;
        (void)environment_.defaults->set(std::string(QuietBoost::floorKey), snapped);
        QuietBoost::reload(*environment_.defaults);
        refresh();
    };
    row->append(quietLine_);
    addJob(*row, Job::trashBackground);
    addRow("Background", row);

    // 3. The lone horse clips' extension, when the registry has its row.
    const auto& rows = SettingsRegistry::byID();
    if (const auto found = rows.find("horseSingleExtensionSeconds"); found != rows.end()) {
        const SettingPresentation& shown = found->second->presentation;
        auto* line = new QWidget;
        line->setObjectName("horseSingleExtensionLine");
        line->setToolTip(QString::fromStdString(shown.help));
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        extensionSlider_ = new DoubleSlider;
        extensionSlider_->setAccessibleName(QString::fromStdString(shown.label));
        extensionSlider_->setRange(shown.range.lower, shown.range.upper);
        const double step = shown.step.value_or(0.1);
        extensionSlider_->moved = [this, step](double value) {
            setPref("horseSingleExtensionSeconds", std::round(value / step) * step);
            refresh();
        };
        layout->addWidget(extensionSlider_);
        extensionField_ = new CluckValueField(
            shown.label,
            DoubleBinding{[this] { return SettingsPreferences::number(*environment_.defaults, "horseSingleExtensionSeconds"); },
                          [this](double value) {
                              setPref("horseSingleExtensionSeconds", value);
                              refresh();
                          }},
            shown.range);
        extensionField_->setObjectName("horseSingleExtensionSecondsValue");
        layout->addWidget(extensionField_);
        layout->addStretch(1);
        auto* content = new RowContent;
        content->append(line);
        // The longest title of the page: it keeps its width when the page is narrow.
        QLabel* title = addRow(shown.label, content);
        title->setMinimumWidth(title->sizeHint().width());
    }

    // 4. Horse singles.
    auto* singles = new RowContent;
    singles->append(prefToggle(
        "File singles that overlap speech under Speech", "horseSpeechVeto", "speechVetoSingles",
        "A lone horse call whose call overlaps sustained speech (the live model's speech label, at the speech blocker's "
        "cutoff) goes to Horse Singles/Speech instead of Horse Singles: nearly always speech, not a call. Lone calls "
        "never act, so nothing live changes."));
    addJob(*singles, Job::speechSingles);
    addRow("Horse singles", singles);

    // 5. Record blocked.
    auto* blocked = new RowContent;
    grid_ = new BlockedCaptureGrid(controller_, environment_);
    blocked->append(grid_);
    addRow("Record blocked", blocked);

    // 6. Speech dropouts.
    auto* dropouts = new RowContent;
    dropout_ = prefToggle("Record", "captureSpeechDropout", "speechDropouts", ClipsPageModel::dropoutHelp({}));
    dropouts->append(dropout_);
    auto* spacingLine = new QWidget;
    auto* spacingLayout = new QHBoxLayout(spacingLine);
    spacingLayout->setContentsMargins(0, 0, 0, 0);
    spacingLayout->addWidget(new QLabel("At most"));
    dropoutSpacing_ = new QComboBox;
    dropoutSpacing_->setObjectName("speechDropoutSpacing");
    dropoutSpacing_->setToolTip("Spacing between dropout clips. Every one suits dictation; 30 s keeps calls and meetings "
                                "from filling the folder.");
    for (const double seconds : SpeechDropoutCapture::spacingChoices) {
        dropoutSpacing_->addItem(QString::fromStdString(ClipsPageModel::dropoutSpacingLabel(seconds)), seconds);
    }
    connect(dropoutSpacing_, &QComboBox::activated, this, [this](int index) {
        setPref("speechDropoutSpacing", SpeechDropoutCapture::spacingChoices[static_cast<std::size_t>(index)]);
        refresh();
    });
    spacingLayout->addWidget(dropoutSpacing_);
    spacingLayout->addStretch(1);
    dropouts->append(spacingLine);
    dropoutTranscribe_ = prefToggle("Transcribe", "transcribeSpeechDropout", "transcribeDropouts",
                                    "Sends speech dropout clips to OpenAI like other clips. Leave off when other people may be "
                                    "talking (calls, meetings).");
    dropouts->append(dropoutTranscribe_);
    addRow("Speech dropouts", dropouts);

    // 7. FLAC metadata.
    auto* flac = new RowContent;
    flac_ = prefToggle("Keep each clip's FLAC metadata in sync", "flacMetadataSync", "flacMetadataSync",
                       "Rewrites a clip's embedded metadata (BURLIX_METADATA_JSON) whenever its sidecar or tags change, in "
                       "Burlix or the file manager, so a clip carries its outcome, tags and sound areas on its own. Only "
                       "the metadata changes, never the audio. Transcripts and file comments are left out; a yes/no "
                       "speechDetected goes in instead. Off: clips are left as saved.");
    flac->append(flac_);
    flacStop_ = new PrefNote("");
    flacStop_->setObjectName("flacMetadataSyncStopped");
    flac->append(flacStop_);
    flac->append(prefToggle("Observe external tag changes in the file manager", "observeExternalClipTags",
                            "observeExternalClipTags",
                            "Records tag changes made in the file manager in clip sidecars independently of FLAC rewriting. "
                            "Burlix's own tag changes are always journaled."));
    watcherNote_ = new PrefNote("");
    watcherNote_->setObjectName("clipWatcherNote");
    watcherNote_->hide();
    flac->append(watcherNote_);
    addJob(*flac, Job::syncFLACMetadata, [this] { return !SettingsPreferences::boolean(*environment_.defaults, "flacMetadataSync"); });
    addRow("FLAC metadata", flac);

    addDivider();
    buildTranscriptionRows();
    addDivider();

    // 11. Backfill.
    auto* backfill = new RowContent;
    for (const Job job : BackfillButtons::backfillRow()) {
        std::function<bool()> disabled;
        if (job == Job::transcribe) {
            disabled = [this] {
                return BackfillButtons::transcribeDisabled(
                    hasKey_, environment_.defaults->string("transcriptionModel").value_or(std::string(TranscriptionChoices::defaultModel)));
            };
        }
        BackfillButton* line = addJob(*backfill, job, std::move(disabled));
        if (BackfillButtons::isPreview(job)) line->pressed = [this, job] { preview(job); };
    }
    addRow("Backfill", backfill);
    refresh();
}

ClipsSettingsPage::~ClipsSettingsPage() {
    for (const auto token : observers_) environment_.defaults->removeObserver(token);
    // A page closed with its meter on screen takes the meter off the screen.
    showMeter(false);
}

void ClipsSettingsPage::refreshMeter() {
    const UserDefaults& defaults = *environment_.defaults;
    const bool background = SettingsPreferences::boolean(defaults, "recordBackgroundSounds");
    const bool speech = SettingsPreferences::boolean(defaults, "recordSpeechSamples");
    const bool wanted = ClipsPageModel::meterShown(background, speech);
    if (meter_ == nullptr) return;
    meter_->setVisible(wanted);
    const ClipsPageModel::MeterLevels levels =
        ClipsPageModel::meterLevels(background, speech, SettingsPreferences::number(defaults, "recordBackgroundPower"),
                                    SettingsPreferences::number(defaults, "recordSpeechPower"));
    meter_->setThresholds({levels.solid, levels.dashed, std::nullopt});
    // The page's own help in place of the meter's scale help.
    meter_->setToolTip("Live window power. Solid line: speech loudness; dashed: background loudness (when both are on).");
    showMeter(wanted && isVisible());
}

void ClipsSettingsPage::showMeter(bool shown) {
    if (meter_ == nullptr || shown == meterOnScreen_) return;
    meterOnScreen_ = shown;
    if (const auto owner = controller_.lock()) LiveWorkSwitch::showHarvestMeter(*owner, shown);
}

ClipBackfill& ClipsSettingsPage::runner() const {
    return environment_.backfill != nullptr ? *environment_.backfill : ClipBackfill::shared();
}

BackfillButton* ClipsSettingsPage::jobLine(Job job) const {
    const auto found = jobs_.find(job);
    return found == jobs_.end() ? nullptr : found->second;
}

BackfillButton* ClipsSettingsPage::addJob(RowContent& row, Job job, std::function<bool()> disabled) {
    auto* line = new BackfillButton(runner(), job, std::move(disabled));
    jobs_[job] = line;
    row.append(line);
    return line;
}

void ClipsSettingsPage::setPref(const char* name, json::Value value) {
    const auto controller = controller_.lock();
    const ControlPrefs::Pref* pref = ControlPrefs::find(name);
    if (controller && pref) (void)pref->set(*controller, value);
}

void ClipsSettingsPage::buildTranscriptionRows() {
    auto* transcription = new RowContent;
    transcribe_ = toggle("Transcribe new clips", "transcribeClips",
                         "Transcribes each new clip with the Model below (on this computer, or OpenAI); words become a "
                         "Speech tag and the file comment.");
    connect(transcribe_, &QCheckBox::toggled, this, [this](bool on) {
        setPref("transcribeClips", on);
        refresh();
    });
    transcription->append(transcribe_);
    // On by default, and without a key for the chosen OpenAI model it does nothing: said here, not
    // only in the log.
    transcriptionNote_ = new PrefNote("");
    transcriptionNote_->setObjectName("transcriptionNote");
    transcriptionNote_->hide();
    transcription->append(transcriptionNote_);
    addRow("Transcription", transcription);

    transcriber_ = TranscriptionChoices::transcriber;
    const TranscriptionChoices::Transcriber& transcriber = transcriber_;
    auto* modelRow = new RowContent;
    auto* keyRow = new RowContent;
    if (!transcriber.built()) {
        modelRow->append(new SettingsSlot("transcriptionModelSlot", "Transcription is not built yet"));
        keyRow->append(new SettingsSlot("openAIKeySlot", "Transcription is not built yet"));
        addRow("Model", modelRow);
        addRow("OpenAI key", keyRow);
        return;
    }
    hasKey_ = transcriber.hasKey();
    model_ = new QComboBox;
    model_->setObjectName("transcriptionModel");
    model_->setAccessibleName("Model");
    model_->setToolTip("The transcribers on this computer (free, nothing leaves it), then OpenAI's models for this key, "
                       "newest first. Also used by Backfill; the command-line transcriber uses OpenAI only.");
    connect(model_, &QComboBox::activated, this, [this](int index) {
        setPref("transcriptionModel", model_->itemData(index).toString().toStdString());
        refresh();
    });
    modelRow->append(model_);
    addRow("Model", modelRow);

    auto* line = new QWidget;
    line->setToolTip("Stored in transcription's key file as openai-api-key, which the command-line transcriber also reads.");
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    key_ = new QLineEdit;
    key_->setObjectName("openAIKey");
    key_->setAccessibleName("OpenAI key");
    key_->setEchoMode(QLineEdit::Password);
    key_->setFixedWidth(200);
    connect(key_, &QLineEdit::textChanged, this, [this] { refresh(); });
    layout->addWidget(key_);
    keyButton_ = new QPushButton;
    keyButton_->setObjectName("openAIKeyButton");
    connect(keyButton_, &QPushButton::clicked, this, [this] {
        // The typed key goes straight to the key store and leaves the field at once.
        transcriber_.setKey(key_->text().toStdString());
        key_->clear();
        hasKey_ = transcriber_.hasKey();
        loadModels();
        refresh();
    });
    layout->addWidget(keyButton_);
    tryAgain_ = new QPushButton("Try again");
    tryAgain_->setObjectName("openAIKeyTryAgain");
    tryAgain_->setToolTip("Burlix was refused the key file, so it stopped asking. Try again reads it again.");
    connect(tryAgain_, &QPushButton::clicked, this, [this] {
        (void)environment_.defaults->set("openAIKeychainDeclined", false);
        loadModels();
        refresh();
    });
    layout->addWidget(tryAgain_);
    layout->addStretch(1);
    keyRow->append(line);
    addRow("OpenAI key", keyRow);
}

void ClipsSettingsPage::loadModels() {
    const TranscriptionChoices::Transcriber& transcriber = transcriber_;
    if (!transcriber.built() || !hasKey_ || SettingsPreferences::boolean(*environment_.defaults, "openAIKeychainDeclined")) return;
    const std::uint64_t request = modelRequests_.next();
    QPointer<ClipsSettingsPage> page(this);
    transcriber.availableModels([page, request](std::optional<std::vector<TranscriptionChoices::Model>> models) {
        // A page closed meanwhile, or a newer request, drops the answer.
        if (!page || !page->modelRequests_.isLatest(request) || !models) return;
        page->listedModels_ = std::move(*models);
        page->refresh();
    });
}

void ClipsSettingsPage::loadDropoutCount() {
    if (!environment_.runInBackground) return;
    QPointer<ClipsSettingsPage> page(this);
    const std::string today = ModelUsageDay::dayString(Clock::system().now());
    environment_.runInBackground([page, today, clips = environment_.clipsFolder] {
        const BlockedClipCounts::Count counted = SpeechDropoutCapture::count(clips, today);
        QMetaObject::invokeMethod(
            qApp,
            [page, counted] {
                if (!page) return;
                page->dropoutCount_ = counted;
                page->refresh();
            },
            Qt::QueuedConnection);
    });
}

void ClipsSettingsPage::preview(Job job) {
    QPointer<ClipsSettingsPage> page(this);
    auto shown = [page, job](std::optional<ClipBackfill::Report> report) {
        // A failed preview opens nothing; its status line tells why.
        if (!page || !report || report->error) return;
        page->previews_[job] = *report;
        page->confirm(job, *report);
    };
    if (job == Job::dedupeDoubles) {
        runner().dedupe(true, std::nullopt, std::move(shown));
    } else {
        runner().trimExtendedHorse(true, std::nullopt, std::move(shown));
    }
}

void ClipsSettingsPage::confirm(Job job, const ClipBackfill::Report& report) {
    delete confirmation_;
    confirmation_ = new QMessageBox(this);
    confirmation_->setObjectName("backfillConfirmation");
    confirmation_->setWindowModality(Qt::WindowModal);
    confirmation_->setText(QString::fromStdString(std::string(BackfillButtons::confirmTitle(job))));
    confirmation_->setInformativeText(QString::fromStdString(report.summary));
    confirmation_->addButton(QMessageBox::Cancel);
    QPushButton* apply = confirmation_->addButton(QString::fromStdString(std::string(BackfillButtons::confirmButton(job))),
                                                  QMessageBox::AcceptRole);
    apply->setObjectName("backfillConfirm");
    apply->setEnabled(BackfillButtons::confirmEnabled(report));
    QPointer<ClipsSettingsPage> page(this);
    connect(apply, &QPushButton::clicked, this, [page, job, id = report.id] {
        if (!page) return;
        if (job == Job::dedupeDoubles) {
            page->runner().dedupe(false, id, {});
        } else {
            page->runner().trimExtendedHorse(false, id, {});
        }
    });
    connect(confirmation_, &QMessageBox::finished, this, [this] {
        if (confirmation_ != nullptr) confirmation_->deleteLater();
        confirmation_ = nullptr;
    });
    confirmation_->open();
}

void ClipsSettingsPage::showEvent(QShowEvent* event) {
    SettingsPageBase::showEvent(event);
    loadDropoutCount();
    loadModels();
    if (!watcherPoller_ && MainActor::isCurrent()) {
        QPointer<ClipsSettingsPage> page(this);
        watcherPoller_ = std::make_unique<ClipsPageModel::WatcherNotePoller>(
            MainActor::executor(), [] { return ClipMetadataWatcher::shared().status(); },
            [page](const std::optional<std::string>& note) {
                if (!page) return;
                page->watcherNote_->setVisible(note.has_value());
                page->watcherNote_->setText(QString::fromStdString(note.value_or("")));
            });
    }
    refreshMeter();
}

void ClipsSettingsPage::hideEvent(QHideEvent* event) {
    SettingsPageBase::hideEvent(event);
    showMeter(false);
    watcherPoller_.reset();
}

void ClipsSettingsPage::refresh() {
    const UserDefaults& defaults = *environment_.defaults;
    const auto boolean = [&defaults](std::string_view key) { return SettingsPreferences::boolean(defaults, key); };
    const auto number = [&defaults](std::string_view key) { return SettingsPreferences::number(defaults, key); };
    const bool background = boolean("recordBackgroundSounds");
    const bool speech = boolean("recordSpeechSamples");
    const bool quiet = boolean(QuietBoost::enabledKey);
    const bool sync = boolean("flacMetadataSync");
    const std::vector<std::pair<const char*, bool>> boxes{
        {"missedCallHotKey", boolean("missedCallHotKey")},       {"missedCallOpensFolder", boolean("missedCallOpensFolder")},
        {"horseSpeechVeto", boolean("horseSpeechVeto")},         {"captureSpeechDropout", boolean("captureSpeechDropout")},
        {"transcribeSpeechDropout", boolean("transcribeSpeechDropout")}, {"observeExternalClipTags", boolean("observeExternalClipTags")},
    };
    for (const auto& [name, on] : boxes) {
        if (auto* box = findChild<QCheckBox*>(name)) {
            const QSignalBlocker quietBox(box);
            box->setChecked(on);
        }
    }
    {
        const QSignalBlocker a(background_), b(speech_), c(quiet_), d(flac_), e(transcribe_);
        background_->setChecked(background);
        speech_->setChecked(speech);
        quiet_->setChecked(quiet);
        flac_->setChecked(sync);
        transcribe_->setChecked(boolean("transcribeClips"));
    }
    const auto selected = ClipsPageModel::choiceIndex(ClipsPageModel::missedCallSecondsChoices, number("missedCallSeconds"));
    for (QAbstractButton* segment : missedSeconds_->buttons()) {
        segment->setChecked(selected && missedSeconds_->id(segment) == static_cast<int>(*selected));
    }
    backgroundControls_->setKindEnabled(background);
    speechControls_->setKindEnabled(speech);
    backgroundControls_->refresh();
    speechControls_->refresh();

    appleLine_->setVisible(speech);
    const double apple = number(Harvest::appleSpeechMaximumKey);
    appleSlider_->setDoubleValue(apple);
    appleValue_->setText(QString::fromStdString(ClipsPageModel::appleSpeechValueText(apple)));
    refreshMeter();
    quietLine_->setVisible(quiet);
    const double floor = number(QuietBoost::floorKey);
    quietSlider_->setDoubleValue(floor);
    quietValue_->setText(QString::fromStdString(ClipsPageModel::quietFloorText(floor)));
    if (extensionSlider_ != nullptr) {
        extensionSlider_->setDoubleValue(number("horseSingleExtensionSeconds"));
        extensionField_->refresh();
    }
    if (const auto c = controller_.lock(); c && grid_->isVisible()) grid_->refresh();

    dropout_->setToolTip(QString::fromStdString(ClipsPageModel::dropoutHelp(dropoutCount_)));
    const auto spacing = ClipsPageModel::choiceIndex(SpeechDropoutCapture::spacingChoices, number("speechDropoutSpacing"));
    dropoutSpacing_->setCurrentIndex(spacing ? static_cast<int>(*spacing) : -1);
    dropoutSpacing_->setEnabled(boolean("captureSpeechDropout"));
    dropoutTranscribe_->setEnabled(boolean("transcribeClips"));

    const auto hotKey = ClipsPageModel::hotKeyNote(
        boolean("missedCallHotKey"),
        environment_.missedCallHotKeyError ? environment_.missedCallHotKeyError() : std::nullopt);
    hotKeyNote_->setVisible(hotKey.has_value());
    hotKeyNote_->setText(QString::fromStdString(hotKey.value_or("")));

    const auto stop = ClipsPageModel::flacStopNote(sync, environment_.defaults->string("flacMetadataSyncStopped"));
    flacStop_->setVisible(stop.has_value());
    flacStop_->setText(QString::fromStdString(stop.value_or("")));

    if (model_ != nullptr) {
        const std::string stored =
            environment_.defaults->string("transcriptionModel").value_or(std::string(TranscriptionChoices::defaultModel));
        const QSignalBlocker quietModel(model_);
        model_->clear();
        for (const auto& choice : TranscriptionChoices::choices(listedModels_, stored)) {
            model_->addItem(QString::fromStdString(TranscriptionChoices::label(choice)), QString::fromStdString(choice.id));
            if (choice.id == stored) model_->setCurrentIndex(model_->count() - 1);
        }
        const bool declined = boolean("openAIKeychainDeclined");
        const bool empty = key_->text().isEmpty();
        key_->setPlaceholderText(QString::fromStdString(std::string(TranscriptionChoices::keyPlaceholder(hasKey_, declined))));
        keyButton_->setText(QString::fromStdString(std::string(TranscriptionChoices::keyButtonTitle(empty, hasKey_))));
        keyButton_->setEnabled(TranscriptionChoices::keyButtonEnabled(empty, hasKey_));
        tryAgain_->setVisible(hasKey_ && declined);
        const std::string keyFile =
            transcriber_.keyFile ? TestRun::abbreviatingWithTilde(transcriber_.keyFile()) : std::string("the key file");
        const auto note = ClipsPageModel::transcriptionNote(boolean("transcribeClips"),
                                                            BackfillButtons::transcribeDisabled(hasKey_, stored), keyFile);
        transcriptionNote_->setVisible(note.has_value());
        transcriptionNote_->setText(QString::fromStdString(note.value_or("")));
    }
    for (const auto& [job, line] : jobs_) line->refresh();
}

}  // namespace burlix
