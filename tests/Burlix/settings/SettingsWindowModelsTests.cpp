// The settings window's texts and choices without Qt: the stored page and preferences, the Audio
// page's microphone choices and "In use" note, the Cards page's sounds and stepper text, the row
// models of the microphones, speaker echoes and harvest, and the permissions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Burlix/settings/AudioPageModel.h"
#include "Burlix/settings/BurlixPermission.h"
#include "Burlix/settings/CardsPageModel.h"
#include "Burlix/settings/SettingsPreferences.h"
#include "Burlix/settings/SettingsRowModels.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/UserDefaults.h"
#include "support/TestSupport.h"

namespace burlix {
namespace settings_window_models_tests {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A name the capture-name rules refuse to show (it looks like a person's device).
std::string refusedName() {
    for (const char* name : {"Alice's AirPods", "John Smith's iPhone Microphone", "Maria’s MacBook Pro Microphone"}) {
        if (!CaptureNameAdmission::displayName(name)) return name;
    }
    ADD_FAILURE() << "no refused name found";
    return {};
}

TEST(SettingsPreferences, TheStoredPageIsExactlyARawValueElseAudio) {
    struct Case {
        std::optional<UserDefaults::Value> stored;
        SettingsPage shown;
    };
    const Case cases[] = {
        {std::nullopt, SettingsPage::audio},
        {UserDefaults::Value("Cards"), SettingsPage::cards},
        {UserDefaults::Value("Permissions"), SettingsPage::permissions},
        {UserDefaults::Value("cards"), SettingsPage::audio},  // raw values are capitalised
        {UserDefaults::Value("clips"), SettingsPage::audio},
        {UserDefaults::Value(""), SettingsPage::audio},
        {UserDefaults::Value(std::int64_t(7)), SettingsPage::audio},
        {UserDefaults::Value(true), SettingsPage::audio},
    };
    for (const Case& c : cases) {
        UserDefaults defaults;
        if (c.stored) {
            ASSERT_TRUE(defaults.set("settingsPage", *c.stored));
        }
        EXPECT_EQ(SettingsPreferences::page(defaults), c.shown);
        // Reading leaves what was stored alone.
        EXPECT_EQ(defaults.object("settingsPage").has_value(), c.stored.has_value());
    }
    UserDefaults defaults;
    SettingsPreferences::setPage(defaults, SettingsPage::cards);
    EXPECT_EQ(defaults.string("settingsPage"), "Cards");
}

TEST(SettingsPreferences, MissingOrWrongTypedKeysReadAsTheirDefaults) {
    struct Case {
        const char* key;
        std::optional<UserDefaults::Value> stored;
        std::variant<bool, double> read;
    };
    const Case cases[] = {
        {"transcribeClips", std::nullopt, true},
        {"transcribeClips", UserDefaults::Value("yes"), true},
        {"transcribeClips", UserDefaults::Value(false), false},
        {"popDoubleClicks", std::nullopt, false},
        {"popDoubleClicks", UserDefaults::Value(std::int64_t(1)), false},  // a number is no Boolean
        {"catchUpNewestOnTop", UserDefaults::Value(2.0), true},
        {"catchUpAutoCollapseSeconds", std::nullopt, 60.0},
        {"catchUpAutoCollapseSeconds", UserDefaults::Value(true), 60.0},  // a Boolean is no number
        {"catchUpAutoCollapseSeconds", UserDefaults::Value(std::int64_t(30)), 30.0},
        {"catchUpSnapDistance", UserDefaults::Value("far"), 160.0},
        {"quietBoostFloor", std::nullopt, 3.0},
        {"speechDropoutSpacing", std::nullopt, 30.0},
        {"recordBackgroundPower", std::nullopt, 100.0},
    };
    for (const Case& c : cases) {
        UserDefaults defaults;
        if (c.stored) {
            ASSERT_TRUE(defaults.set(c.key, *c.stored));
        }
        if (const bool* expected = std::get_if<bool>(&c.read)) {
            EXPECT_EQ(SettingsPreferences::boolean(defaults, c.key), *expected) << c.key;
        } else {
            EXPECT_EQ(SettingsPreferences::number(defaults, c.key), std::get<double>(c.read)) << c.key;
        }
    }
    EXPECT_EQ(SettingsPreferences::all().size(), 26u);
    EXPECT_EQ(SettingsPreferences::find("catchUpCorner")->fallback, (decltype(SettingsPreferences::Preference{}.fallback))(std::string_view("bottomRight")));
}

// The list stays on this computer: each device goes by the sound server's description, also one
// that would not be written into a clip (too many words, a person's name).
TEST(AudioPageModel, MicrophoneChoicesStartWithTheDefaultAndNameEachDeviceAsTheSoundServerDoes) {
    const std::vector<CoreAudioInputCapture::Listing> devices{
        {1, "usb-1", "USB Mic"}, {2, "bt-2", refusedName()}, {3, "alsa_input.pci", "Built-in Audio Analog Stereo"}};
    const auto options = AudioPageModel::microphoneOptions("Built-in Audio", devices);
    ASSERT_EQ(options.size(), 4u);
    EXPECT_EQ(options[0], (AudioPageModel::MicrophoneOption{"System default (Built-in Audio)", std::nullopt}));
    EXPECT_EQ(options[1], (AudioPageModel::MicrophoneOption{"USB Mic", "usb-1"}));
    EXPECT_EQ(options[2], (AudioPageModel::MicrophoneOption{refusedName(), "bt-2"}));
    EXPECT_EQ(options[3], (AudioPageModel::MicrophoneOption{"Built-in Audio Analog Stereo", "alsa_input.pci"}));

    struct Case {
        std::optional<std::string> uid;
        std::optional<std::size_t> selected;
    };
    for (const Case& c : {Case{std::nullopt, 0}, Case{"bt-2", 2}, Case{"unplugged", std::nullopt}}) {
        EXPECT_EQ(AudioPageModel::selectedMicrophone(options, c.uid), c.selected);
    }
    // A failed device query (an empty list) offers only the default.
    EXPECT_EQ(AudioPageModel::microphoneOptions("X", {}).size(), 1u);
}

TEST(AudioPageModel, TheInUseNoteNamesTheDeviceAndWhatWasMeasured) {
    struct Case {
        const char* name;
        const char* callback;
        const char* note;
    };
    const Case cases[] = {
        {"", "Actual —", "In use: —"},
        {"USB Mic", "Actual —", "In use: USB Mic"},
        {"", "256 / 5.3 ms", "In use: — · 256 / 5.3 ms"},
        {"MacBook Pro Microphone", "512 / 10.7 ms", "In use: MacBook Pro Microphone · 512 / 10.7 ms"},
    };
    for (const Case& c : cases) EXPECT_EQ(AudioPageModel::inUseText(c.name, c.callback), c.note);
}

TEST(CardsPageModel, OfferedSoundsLeaveOutThePopAndTheBlockersAndEndWithCompounds) {
    const std::vector<RoviroSound> compounds{RoviroSound("pop"), RoviroSound("cluck_pop"), RoviroSound("speech")};
    for (RoviroModelChoice model : {RoviroModelChoice::standard, RoviroModelChoice::expanded}) {
        const auto offered = CardsPageModel::offeredSounds(model, compounds);
        for (const RoviroSound& sound : offered) {
            EXPECT_NE(sound, RoviroSound::pop);
            EXPECT_FALSE(sound.isBlockerOnly()) << sound.rawValue();
        }
        ASSERT_FALSE(offered.empty());
        EXPECT_EQ(offered.back(), RoviroSound("cluck_pop")) << "compounds come after the model's own sounds";
    }
}

TEST(CardsPageModel, TheStepperTextAndTheChoiceLists) {
    struct Case {
        double seconds;
        const char* text;
    };
    for (const Case& c : {Case{4, "for 4 s"}, Case{4.9, "for 4 s"}, Case{30, "for 30 s"}, Case{-1.5, "for -1 s"},
                          Case{nan, "for — s"}, Case{infinity, "for — s"}, Case{1e300, "for — s"}}) {
        EXPECT_EQ(CardsPageModel::stillSecondsText(c.seconds), c.text) << c.seconds;
    }
    EXPECT_TRUE(CardsPageModel::cardsOn(2.5));
    EXPECT_FALSE(CardsPageModel::cardsOn(0));
    EXPECT_EQ(CardsPageModel::choiceIndex(CardsPageModel::autoCollapseChoices(), 0), 0u);
    EXPECT_EQ(CardsPageModel::choiceIndex(CardsPageModel::autoCollapseChoices(), 300), 4u);
    EXPECT_EQ(CardsPageModel::choiceIndex(CardsPageModel::autoCollapseChoices(), 45), std::nullopt);
    EXPECT_EQ(CardsPageModel::choiceIndex(CardsPageModel::snapChoices(), nan), std::nullopt);
    EXPECT_EQ(CardsPageModel::snapChoices()[2].title, "160 px");
}

TEST(WarnedMics, PresentNamesFirstThenTheOtherWarnedNamesSorted) {
    const std::vector<std::string> present{"Zed Mic", "Built-in"};
    const std::set<std::string> warned{"Old Headset", "Built-in", "Another"};
    EXPECT_EQ(WarnedMics::names(present, warned),
              (std::vector<std::string>{"Zed Mic", "Built-in", "Another", "Old Headset"}));
    EXPECT_EQ(WarnedMics::label(refusedName()), refusedName()) << "shown on this computer only";
    EXPECT_EQ(WarnedMics::label(""), "Microphone");
    EXPECT_EQ(WarnedMics::label("USB Mic"), "USB Mic");

    UserDefaults defaults;
    EXPECT_TRUE(WarnedMics::stored(defaults).empty());
    ASSERT_TRUE(defaults.set("warnedMicrophones", UserDefaults::Value::Array{"B", std::int64_t(3), "A"}));
    EXPECT_EQ(WarnedMics::stored(defaults), (std::set<std::string>{"A", "B"}));
    ASSERT_TRUE(defaults.set("warnedMicrophones", "not a list"));
    EXPECT_TRUE(WarnedMics::stored(defaults).empty());
}

TEST(MicSiblings, CandidatesLeaveOutThePrimaryAndDevicesWithoutUID) {
    std::vector<InputDevice> described(4);
    described[0].name = "Primary";
    described[0].uid = "p";
    described[1].name = "Headset";
    described[1].uid = "h";
    described[1].transport = "bluetooth-le";
    described[2].name = "No UID";
    described[3].name = refusedName();
    described[3].uid = "r";
    const auto candidates = MicSiblings::candidates(described, std::string("p"));
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].uid, "h");
    EXPECT_EQ(candidates[1].label, refusedName());
    EXPECT_EQ(MicSiblings::candidates(described, std::nullopt).size(), 3u);

    struct Case {
        std::optional<std::string> transport;
        bool on;
        const char* help;
    };
    const Case cases[] = {
        {"bluetooth", false, "Off unless chosen: an open headset mic drops its audio to call quality."},
        {"bluetooth-le", false, "Off unless chosen: an open headset mic drops its audio to call quality."},
        {"aggregate", false, "Off unless chosen: not a microphone."},
        {"usb", true, ""},
        {std::nullopt, true, ""},
    };
    MicSiblingSettings settings;
    for (const Case& c : cases) {
        EXPECT_EQ(MicSiblings::value(settings, {"x", "X", c.transport}), c.on);
        EXPECT_EQ(MicSiblings::help(c.transport), c.help);
    }
    settings.choices["x"] = true;
    EXPECT_TRUE(MicSiblings::value(settings, {"x", "X", std::string("bluetooth")})) << "an explicit choice wins";
    EXPECT_EQ(MicSiblings::recordingNote({}), "Recording: —");
    const std::vector<std::string> names{"A", "B"};
    EXPECT_EQ(MicSiblings::recordingNote(names), "Recording: A, B");
}

TEST(SpeakerEchoes, DefaultsAndMillisecondTextsThatDropTheFraction) {
    UserDefaults defaults;
    const auto settings = SpeakerEchoes::read(defaults);
    EXPECT_TRUE(settings.enabled);
    EXPECT_EQ(settings.confidence, 0.6);
    EXPECT_EQ(settings.window, 0.15);
    EXPECT_EQ(settings.maximumHold, 0.1);
    EXPECT_EQ(SpeakerEchoes::confidenceText(0.6), "0.60");
    struct Case {
        double seconds;
        const char* window;
        const char* hold;
    };
    const Case cases[] = {
        {0.15, "±150 ms", "150 ms"}, {0.1, "±100 ms", "100 ms"},   {0.0049, "±4 ms", "4 ms"},
        {nan, "±— ms", "— ms"},      {-infinity, "±— ms", "— ms"}, {1e300, "±— ms", "— ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpeakerEchoes::windowText(c.seconds), c.window) << c.seconds;
        EXPECT_EQ(SpeakerEchoes::maximumHoldText(c.seconds), c.hold) << c.seconds;
    }
}

TEST(HarvestControls, SpacingAndGapChoicesAddAStoredValueOffTheList) {
    const auto labels = [](const std::vector<HarvestControls::Option>& options) {
        std::vector<std::string> listed;
        for (const auto& option : options) listed.push_back(option.label);
        return listed;
    };
    const std::vector<std::string> spacing{"Every sound",  "One per 1 s",  "One per 3 s",   "One per 5 s",
                                           "One per 10 s", "One per 30 s", "One per 1 min", "One per 5 min"};
    EXPECT_EQ(labels(HarvestControls::spacingOptions(60)), spacing);
    auto withStored = spacing;
    withStored.push_back("One per 45 s");
    EXPECT_EQ(labels(HarvestControls::spacingOptions(45)), withStored);
    withStored.back() = "One per 120 s";  // seconds also from 60 on
    EXPECT_EQ(labels(HarvestControls::spacingOptions(120)), withStored);
    EXPECT_EQ(labels(HarvestControls::gapOptions(0.75)),
              (std::vector<std::string>{"0.2 s", "0.5 s", "1 s", "2 s", "0.75 s"}));
    EXPECT_EQ(HarvestControls::gapOptions(2).size(), 4u);
}

TEST(HarvestControls, ConfidenceAndLoudness) {
    EXPECT_EQ(HarvestControls::confidenceText(0), "Any");
    EXPECT_EQ(HarvestControls::confidenceText(0.4), "40.0%");
    struct Case {
        double power;
        double position;
        const char* shown;
    };
    const Case cases[] = {
        {100, 2.0, "100"},
        {9, std::log10(16.0), "16"},  // below the range: shown and placed at the left end
        {9000, std::log10(5000.0), "5000"},
        {nan, std::log10(16.0), "16"},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(HarvestControls::logPower(c.power), c.position) << c.power;
        EXPECT_EQ(HarvestControls::powerText(c.power), c.shown) << c.power;
    }
    EXPECT_EQ(HarvestControls::powerForLog(std::log10(5000.0)), 5000);
    EXPECT_EQ(HarvestControls::powerForLog(std::log10(16.0)), 16);
    EXPECT_EQ(HarvestControls::powerForLog(std::log10(100.5)), 101) << "halves away from zero";

    UserDefaults defaults;
    const auto background = HarvestControls::read(ClipHarvest::background, defaults);
    EXPECT_EQ(background.confidence, double(0.4f));
    EXPECT_EQ(HarvestControls::read(ClipHarvest::speech, defaults).confidence, double(0.95f));
    EXPECT_EQ(background.gap, 2);
    EXPECT_EQ(background.power, 100);
}

TEST(RelativeTime, SaysHowLongAgoInWords) {
    const Clock::Date now = Clock::Date(std::chrono::seconds(2'000'000'000));
    struct Case {
        double secondsAgo;
        const char* text;
    };
    for (const Case& c : {Case{-5, "just now"}, Case{30, "just now"}, Case{60, "1 minute ago"},
                          Case{300, "5 minutes ago"}, Case{7200, "2 hours ago"}, Case{90000, "yesterday"},
                          Case{3 * 86400, "3 days ago"}}) {
        const auto then = now - std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(c.secondsAgo));
        EXPECT_EQ(relativeTime(then, now), c.text) << c.secondsAgo;
    }
}

TEST(BurlixPermission, RawValuesTitlesAndWhenARequestIsOffered) {
    using Permissions::Status;
    for (BurlixPermission permission : allCases<BurlixPermission>()) {
        EXPECT_EQ(fromRawValue<BurlixPermission>(rawValue(permission)), permission);
    }
    EXPECT_EQ(fromRawValue<BurlixPermission>("Microphone"), std::nullopt);
    // Named for what is checked here, each saying how it is checked and what to do without it.
    EXPECT_EQ(Permissions::title(BurlixPermission::accessibility), "Clicks and scrolls");
    EXPECT_EQ(Permissions::title(BurlixPermission::inputMonitoring), "Key activity");
    EXPECT_EQ(Permissions::title(BurlixPermission::automation), "File comments");
    const std::pair<BurlixPermission, std::string_view> checked[] = {
        {BurlixPermission::microphone, "sound server"},
        {BurlixPermission::accessibility, "XTEST"},
        {BurlixPermission::inputMonitoring, "XInput 2"},
        {BurlixPermission::automation, "extended attributes"},
    };
    for (const auto& [permission, what] : checked) {
        EXPECT_NE(Permissions::help(permission).find(what), std::string_view::npos) << rawValue(permission);
        EXPECT_FALSE(Permissions::remedy(permission).empty()) << rawValue(permission);
    }
    struct Case {
        BurlixPermission permission;
        std::optional<Status> status;
        bool canRequest;
    };
    const Case cases[] = {
        {BurlixPermission::microphone, Status::granted, false},
        {BurlixPermission::microphone, Status::denied, false},
        {BurlixPermission::automation, Status::denied, false},
        {BurlixPermission::accessibility, Status::denied, true},
        {BurlixPermission::inputMonitoring, Status::denied, true},
        {BurlixPermission::microphone, Status::notAsked, true},
        {BurlixPermission::automation, Status::unknown, true},
        {BurlixPermission::microphone, std::nullopt, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Permissions::canRequest(c.permission, c.status), c.canRequest)
            << rawValue(c.permission) << " " << Permissions::statusText(c.status);
    }
    EXPECT_EQ(Permissions::statusText(Status::granted), "Available");
    EXPECT_EQ(Permissions::statusText(Status::denied), "Missing");
    EXPECT_EQ(Permissions::statusText(Status::notAsked), "Not checked yet");
}

TEST(BurlixPermission, AutomationIsWhetherTheClipsFolderKeepsUserAttributes) {
    const test::TempDir home;
    test::requireUserXattrs(home.path());
    const std::filesystem::path folder = home / "Roviro Clips";
    EXPECT_EQ(Permissions::automationStatus(folder), Permissions::Status::unknown) << "no folder yet";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(Permissions::automationStatus(folder), Permissions::Status::granted);
}

}  // namespace
}  // namespace settings_window_models_tests
}  // namespace burlix
