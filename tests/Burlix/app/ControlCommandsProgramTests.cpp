// The running program answers the control commands over its socket as a user's tools see them:
// each request sent with socat, each reply checked with jq.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/settings/SettingsSnapshot.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/ControlClient.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace control_commands_program_tests {
namespace {

using Json = nlohmann::json;

// Sends `request` with socat and checks the reply with `jq -e filter`.
bool answers(const std::filesystem::path& socket, const std::string& request, const std::string& filter) {
    const std::string command = "printf '%s\\n' '" + request + "' | socat -t 30 - UNIX-CONNECT:" + socket.string() +
                                " | jq -e '" + filter + "' >/dev/null";
    return std::system(command.c_str()) == 0;
}

// The reply to `request`, sent again until the program no longer answers that the journal's
// recovery is in progress (settings change only after it); null when no reply came.
Json afterRecovery(test::ControlClient& client, const std::string& request) {
    Json reply;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        const auto line = client.request(request);
        reply = line ? Json::parse(*line, nullptr, false) : Json();
        if (reply.value("error", "") != "Recovery in progress") break;
    }
    return reply;
}

TEST(ControlCommandsProgram, EveryNewCommandAnswersOverTheSocket) {
    test::TempDir home("control-commands-program");
    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    const std::filesystem::path socket = program.socketPath();

    // Preferences change only once the journal's recovery has ended.
    test::ControlClient client(socket);
    const Json listing = afterRecovery(client, R"j({"cmd":"prefs"})j");
    ASSERT_EQ(listing.value("ok", false), true) << listing.dump() << program.err();

    struct Case {
        std::string request;
        std::string filter;
    };
    const std::vector<Case> cases{
        {R"j({"cmd":"prefs"})j", R"j(.ok and (.prefs | length) == 55 and ([.prefs[] | select(has("choices"))] | length) == 10)j"},
        {R"j({"cmd":"prefs","set":{"verdictCards":true}})j",
         R"j(.ok and (.prefs[] | select(.key == "verdictCards") | .value) == true)j"},
        {R"j({"cmd":"prefs","set":{"nothing":1}})j", R"j(.ok == false and (.error | startswith("unknown pref nothing; prefs: microphone, ")))j"},
        {R"j({"cmd":"settings","sound":"hiss"})j",
         R"j(.ok and .sound == "hiss" and (.settings | length) > 0 and (.settings[] | select(.id == "confidence") | .range) == [0.5, 1])j"},
        {R"j({"cmd":"quicklook"})j", R"j(.ok and (.leases | type) == "object" and (.outputEcho | type) == "object")j"},
        {R"j({"cmd":"mute","source":"test","seconds":0})j", R"j(.ok and .muting == false)j"},
        {R"j({"cmd":"mute","source":"test","seconds":-1})j", R"j(.ok == false and .error == "mute needs seconds >= 0 (0 releases)")j"},
        {R"j({"cmd":"shadowdoubles"})j", R"j(.ok and .liveRule == "baseline" and .shadowRule == "lookback" and (.rule | type) == "object")j"},
        {R"j({"cmd":"blockers"})j", R"j(.ok and .spans == [])j"},
        {R"j({"cmd":"speechgate","seconds":60})j", R"j(.ok and (.events | type) == "array" and (.subscribed | type) == "boolean")j"},
        {R"j({"cmd":"comments"})j", R"j(.ok and .written == 0)j"},
        {R"j({"cmd":"views"})j", R"j(.ok and .written == 0)j"},
        {R"j({"cmd":"update"})j", R"j(.ok == false and .error == "updates are off in this build")j"},
        {R"j({"cmd":"Status"})j", R"j(.ok == false and (.error | startswith("unknown cmd Status; commands: status, ")))j"},
    };
    for (const Case& c : cases) EXPECT_TRUE(answers(socket, c.request, c.filter)) << c.request << "\n" << program.err();

    EXPECT_EQ(client.request(R"j({"cmd":"quit"})j").value_or(""), R"j({"ok":true})j");
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
    // The verdict cards' time is stored where the program keeps its settings.
    EXPECT_TRUE(std::system(("jq -e '.falsePositiveBadgeSeconds[\"$double\"] == 4' " + (home.path() / ".config/burlix/defaults.json").string() +
                             " >/dev/null")
                                .c_str()) == 0)
        << test::readFile(home.path() / ".config/burlix/defaults.json");
}

// On a fresh start the built-in standard model is live, and the calibration it ships answers the
// "catch" command: a catch rate becomes the cutoff that the manifest's curve gives for it, and
// the status reports the rate and the point. A rate above every measured one takes the cutoff of
// the highest; one inside the curve takes an interpolated cutoff.
TEST(ControlCommandsProgram, ACatchRateOnTheBuiltInModelSetsItsCalibratedCutoffFromAFreshStart) {
    const auto calibration = RoviroCalibration::load(RoviroModelChoice::standard);
    ASSERT_TRUE(calibration) << "the standard model ships no calibration";
    const auto middle = [&](const char* sound) {
        const auto points = calibration->points(sound);
        return points.empty() ? 0.0F : (points.front().recall + points.back().recall) / 2;
    };

    test::TempDir home("control-commands-catch");
    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());

    struct Case {
        const char* sound;
        float recall;
    };
    for (const Case& c : {Case{"pop", 0.9F}, Case{"pop", middle("pop")}, Case{"cluck", middle("cluck")}}) {
        SCOPED_TRACE(std::string(c.sound) + " " + std::to_string(c.recall));
        const auto expected = calibration->point(c.sound, c.recall);
        ASSERT_TRUE(expected);
        const Json request{{"cmd", "catch"}, {"sound", c.sound}, {"recall", c.recall}};
        const Json reply = afterRecovery(client, request.dump());
        const std::string shown = reply.dump();
        ASSERT_EQ(reply.value("ok", false), true) << shown << program.err();
        ASSERT_EQ(reply.value("model", ""), "standard") << shown;
        const Json& rate = reply["catch"][c.sound];
        EXPECT_FLOAT_EQ(rate.value("target", -1.0F), c.recall) << shown;
        EXPECT_FLOAT_EQ(rate.value("cutoff", -1.0F), expected->cutoff) << shown;
        // The status measures the cutoff again; between measured cutoffs that is an estimate.
        EXPECT_NEAR(rate.value("recall", -1.0F), expected->recall, 1e-3) << shown;
        if (std::string_view(c.sound) == "pop") {
            EXPECT_FLOAT_EQ(reply["recognizer"].value("popProbabilityThreshold", -1.0F), expected->cutoff) << shown;
        } else {
            EXPECT_FLOAT_EQ(reply["sounds"][c.sound].value("confidence", -1.0F), expected->cutoff) << shown;
        }
    }
    EXPECT_EQ(client.request(R"j({"cmd":"quit"})j").value_or(""), R"j({"ok":true})j");
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
}

// Every key a run of the program writes has a snapshot class: a key without one makes every later
// export and import of the user's settings fail. The scan of the sources finds keys named in
// them; this sees what a run really stores, keys made at run time and handed around in variables
// among them: the program starts, every preference it offers is changed, sounds, the recogniser,
// a catch rate and the live model are set, and it quits.
TEST(ControlCommandsProgram, EveryKeyARunWritesHasASnapshotClass) {
    test::TempDir home("control-commands-keys");
    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());
    const Json listing = afterRecovery(client, R"j({"cmd":"prefs"})j");
    ASSERT_EQ(listing.value("ok", false), true) << listing.dump() << program.err();

    std::vector<Json> requests;
    for (const Json& row : listing["prefs"]) {
        const Json& value = row["value"];
        Json changed;
        if (value.is_boolean()) {
            changed = !value.get<bool>();
        } else if (row.contains("choices") && row["choices"].is_array()) {
            for (const Json& choice : row["choices"]) {
                if (choice != value) {
                    changed = choice;
                    break;
                }
            }
        }
        if (!changed.is_null()) requests.push_back({{"cmd", "prefs"}, {"set", {{row["key"], changed}}}});
    }
    ASSERT_GT(requests.size(), 30u) << listing.dump();
    for (const char* sound : {"cluck", "hiss", "gulp", "speech"}) {
        requests.push_back({{"cmd", "sound"}, {"sound", sound}, {"set", {{"enabled", false}}}});
    }
    requests.push_back({{"cmd", "recognizer"}, {"set", {{"popCooldownSeconds", 0.3}}}});
    requests.push_back({{"cmd", "catch"}, {"sound", "pop"}, {"recall", 0.5}});
    requests.push_back({{"cmd", "model"}, {"choice", "expanded"}});
    requests.push_back({{"cmd", "recognizer"}, {"set", {{"popCooldownSeconds", 0.25}}}});
    requests.push_back({{"cmd", "model"}, {"choice", "standard"}});
    for (const Json& request : requests) {
        const Json reply = afterRecovery(client, request.dump());
        // A change the program refuses (a device this computer lacks) writes nothing to judge.
        EXPECT_FALSE(reply.is_null()) << request.dump() << program.err();
    }
    EXPECT_EQ(client.request(R"j({"cmd":"quit"})j").value_or(""), R"j({"ok":true})j");
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();

    const auto file = home.path() / ".config/burlix/defaults.json";
    const Json stored = Json::parse(test::readFile(file), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << test::readFile(file);
    // What this run must have stored: a preference row, a record of the live model, a key of its own.
    for (const char* key : {"falsePositiveBadgeSeconds", "expandedRoviroRecognizerSettings", "roviroSoundSettings"}) {
        EXPECT_TRUE(stored.contains(key)) << key << "\n" << stored.dump(1);
    }
    for (const auto& [key, value] : stored.items()) {
        const bool classified = SettingsSnapshot::knownPreferenceKeys().contains(key) ||
                                SettingsSnapshot::machineLocalKeys().contains(key) || SettingsSnapshot::isSystemKey(key);
        EXPECT_TRUE(classified) << "\"" << key << "\", written by a run, has no snapshot class";
    }
}

}  // namespace
}  // namespace control_commands_program_tests
}  // namespace burlix
