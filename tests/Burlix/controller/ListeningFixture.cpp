#include "tests/Burlix/controller/ListeningFixture.h"

namespace burlix::test {

NullPorts::~NullPorts() = default;
PolicySwitches::~PolicySwitches() = default;
CountedEvents::~CountedEvents() = default;
ResettingEmitter::~ResettingEmitter() = default;
RecordingTemplateWorker::~RecordingTemplateWorker() = default;
RecordingNativeWorker::~RecordingNativeWorker() = default;
RecordingSilentShadows::~RecordingSilentShadows() = default;
RecordingStores::~RecordingStores() = default;
RecordingBadge::~RecordingBadge() = default;

ListeningTest::ListeningTest() = default;
ListeningTest::~ListeningTest() = default;

void ListeningTest::SetUp() {
    MainActor::install(main);
    // Blocking shutdown work runs when the test drives the main actor, never behind its back.
    PersistenceFlush::setBackgroundTarget(main);
    hardware.add(builtIn, "BuiltInMicrophoneDevice", "MacBook Pro Microphone");
    hardware.add(headset, "usb-headset-1", "USB Headset");
    hardware.defaultDevice = builtIn;
}
void ListeningTest::TearDown() {
    controller.reset();
    main->runUntilIdle();
    PersistenceFlush::setBackgroundTarget(nullptr);
    MainActor::install(nullptr);
}

BurlixController& ListeningTest::build() {
    controller = BurlixController::make(collaborators());
    return *controller;
}

BurlixController::Collaborators ListeningTest::collaborators() {
    BurlixController::Collaborators c;
    c.defaults = &defaults;
    c.standardDefaults = &defaults;
    c.eventBridge = &ports;
    c.popSourcePolicy = std::make_shared<PolicySwitches>(policy);
    c.runawayAlert = &ports;
    c.roviroContextGuard = &ports;
    c.captureWorker = &ports;
    c.shadowWorker = &ports;
    c.nativeRoviroWorker = &ports;
    c.hissScrollEmitter = &liveEmitter;
    c.previewHissScrollEmitter = &previewEmitter;
    c.hissLight = &ports;
    c.catchUpStack = &ports;
    c.permissions = &ports;
    c.counters = &ports;
    c.uptime = [this] { return clock->uptime(); };
    c.defaultInputDeviceName = [] { return std::optional<std::string>("MacBook Pro Microphone"); };
    c.events = &events;
    c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
    c.recordingsFolder = CaptureLayout::defaultClipsRoot();
    c.detection.cards = verdictCards;
    services.hardware = &hardware;
    services.templateWorker = &templateWorker;
    services.liveWorker = &liveWorker;
    services.shadowWorker = &shadowWorker;
    services.silentShadows = &silentShadows;
    services.eventBridge = &bridge;
    services.popSourcePolicy = &policy;
    services.stores = &stores;
    services.monitorQueue = main;
    services.lidMicBadge = &badge;
    services.isLidClosed = [this] { return lidClosed; };
    services.restoreReview = [this] { log.add("review.restore"); };
    c.listening = &services;
    return c;
}

void ListeningTest::deliver(std::size_t frames) {
    std::vector<float> samples(frames * 2, 0.01f);
    const audio::InputBuffer buffer{samples.data(), samples.size() * sizeof(float), 2};
    hardware.deliver(std::span(&buffer, 1), audio::TimeStamp{true, 5'000'000'000});
}

}  // namespace burlix::test
