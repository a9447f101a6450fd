#include "tests/Burlix/controller/DetectionFixture.h"

namespace burlix::detectiontest {

NoGuardSink::~NoGuardSink() = default;
NoTemplateWorker::~NoTemplateWorker() = default;
RecordingEmitter::~RecordingEmitter() = default;
NoLight::~NoLight() = default;
NoStack::~NoStack() = default;
FakeTicket::~FakeTicket() = default;
FakeBarrier::~FakeBarrier() = default;
FakeJournal::~FakeJournal() = default;
FakeCards::~FakeCards() = default;
FakePointer::~FakePointer() = default;
FakeSpeechActivity::~FakeSpeechActivity() = default;
FakeEcho::~FakeEcho() = default;
FakeClipWorker::~FakeClipWorker() = default;
FakeNative::~FakeNative() = default;
FakeCues::~FakeCues() = default;
FakePerformer::~FakePerformer() = default;

DetectionFixture::DetectionFixture() = default;
DetectionFixture::~DetectionFixture() = default;

void DetectionFixture::SetUp() {
    MainActor::install(main);
    std::lock_guard guard(PlaybackGuard::lock());
    PlaybackGuard::stateLocked() = {};
}

void DetectionFixture::TearDown() {
    controller.reset();
    main->runUntilIdle();
    MainActor::install(nullptr);
}

BurlixController& DetectionFixture::build(RoviroModelChoice model) {
    BurlixController::Collaborators c;
    c.defaults = &defaults;
    c.standardDefaults = &standard;
    c.eventBridge = &bridge;
    c.popSourcePolicy = std::make_shared<NoPolicy>();
    c.runawayAlert = &alert;
    c.roviroContextGuard = &guardSink;
    c.captureWorker = &templateWorker;
    c.shadowWorker = &shadowProcessing;
    c.nativeRoviroWorker = &nativeProcessing;
    c.hissScrollEmitter = &emitter;
    c.previewHissScrollEmitter = &previewEmitter;
    c.hissLight = &light;
    c.catchUpStack = &stack;
    c.permissions = &permissions;
    c.counters = &counters;
    c.uptime = [this] { return clock->uptime(); };
    c.detection = services();
    c.events = events != nullptr ? events : &quietEvents;
    c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
    c.recordingsFolder = CaptureLayout::defaultClipsRoot();
    c.noteLiveModel = [this](RoviroModelChoice choice, std::optional<std::string> trainedName, std::string_view event,
                             Clock::Date at) {
        if (alsoNoteLive) alsoNoteLive(choice, trainedName, event, at);
        liveNotes.push_back({choice, std::move(trainedName), std::string(event), at});
    };
    c.updateHeldVisual = [this](const std::optional<RoviroSound>& sound, HeldSoundCueStyle style) {
        heldVisuals.emplace_back(sound ? sound->rawValue() : std::string(), std::string(burlix::rawValue(style)));
    };
    controller = BurlixController::make(std::move(c));
    controller->roviroModel.initialize(model);
    controller->statusClock = [this] { return clock->now(); };
    return *controller;
}

BurlixController& DetectionFixture::restart(RoviroModelChoice model) {
    controller.reset();
    main->runUntilIdle();
    fakes = std::make_unique<DetectionFakes>();
    {
        std::lock_guard guard(PlaybackGuard::lock());
        PlaybackGuard::stateLocked() = {};
    }
    (void)defaults.setPersistentDomain({});
    return build(model);
}

DetectionServices DetectionFixture::services() {
    DetectionServices s;
    s.barrier = detectionBarrier != nullptr ? detectionBarrier : &barrier();
    s.journal = &journal();
    s.cards = &cards();
    s.pointer = &pointer();
    s.speechActivity = &speech();
    s.outputEcho = &echo();
    s.clipWorker = &clipWorker();
    s.nativeWorker = liveNative != nullptr ? liveNative : &native();
    s.cues = &cues();
    s.performer = &performer();
    s.recorder = &recorder();
    s.shadowModelsRunning = [] { return std::int64_t(1); };
    s.watch = watch;
    return s;
}

void DetectionFixture::setSettings(const RoviroSound& sound, const RoviroSoundSettings& settings) {
    auto all = *controller->roviroSoundSettings;
    all.insert_or_assign(sound, settings);
    controller->roviroSoundSettings.set(std::move(all));
}

void DetectionFixture::chooseCue(const RoviroSound& sound, RoviroSoundAction action, CursorCueStyle style) {
    auto styles = *controller->cursorCueStyles;
    styles.insert_or_assign(CursorCueTarget::roviro(sound, action).key(), style);
    controller->cursorCueStyles.set(std::move(styles));
}

RoviroSoundSettings DetectionFixture::acting(RoviroSoundAction action, std::int64_t calls) {
    RoviroSoundSettings settings;
    settings.enabled = true;
    settings.action = action;
    settings.confidence = 0.5f;
    settings.power = 10;
    settings.requiredCalls = calls;
    settings.repeatCooldownSeconds = 0.1f;
    settings.blockedBy = RoviroSoundSet{};
    return settings;
}

void DetectionFixture::detect(const RoviroSound& sound, double at, float confidence, float power,
                              std::optional<RoviroModelChoice> model, std::optional<double> compoundAt) {
    DetectionFakes* current = fakes.get();
    controller->handleRoviroSound(sound, confidence, power, at, model.value_or(*controller->roviroModel), {}, compoundAt,
                                  false, [current] { ++current->completions; });
}

std::string DetectionFixture::status(const RoviroSound& sound) {
    auto found = controller->roviroSoundStatus->find(sound);
    return found != controller->roviroSoundStatus->end() ? found->second.message : std::string();
}

std::shared_ptr<FakeTicket> DetectionFixture::ticketFor(const RoviroSound& sound, double at) {
    auto ticket = std::make_shared<FakeTicket>();
    controller->registerCapture(ticket, sound, at);
    return ticket;
}

void DetectionFixture::runMain() { main->runUntilIdle(); }
void DetectionFixture::advance(double seconds) { main->advance(seconds); }

}  // namespace burlix::detectiontest
