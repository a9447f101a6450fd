// Feeds arbitrary bytes as one control request line. Every line that is answered at once must be
// answered with a JSON object whose "ok" is a Boolean (a failure also names its error), and the
// encoded reply must be one line of JSON that reads back as an object. A command that awaits work
// elsewhere answers later on the main actor, which here never runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/controller/ControlledController.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"

namespace {

class FixedController final : public burlix::ControlledController {
public:
    burlix::RoviroModelChoice roviroModel() const override { return burlix::RoviroModelChoice::standard; }
    burlix::RoviroSoundMap<burlix::RoviroSoundSettings> roviroSoundSettings() const override { return {}; }
    burlix::RoviroRecognizerSettings nativeRoviroSettings() const override {
        return burlix::RoviroRecognizerSettings::defaults();
    }
    std::vector<std::string> modelSettingsLog() const override { return {"Model settings standard"}; }
    burlix::RoviroSoundSettings settings(const burlix::RoviroSound& sound) const override {
        return burlix::RoviroSoundSettings::defaults(sound);
    }
    std::vector<burlix::BlockerSpanLog::Entry> blockerSpans() const override { return {}; }
    bool partnerLookbackLive() const override { return false; }
    burlix::PartnerLookbackSettings partnerLookbackSettings() const override { return {}; }
    // No controller behind it: the preference commands answer as during recovery.
    std::optional<burlix::json::Value> preferences(const burlix::json::Value&) override { return std::nullopt; }
    burlix::json::Value preferenceValue(const std::string&) const override { return nullptr; }
    // No shadow: the shadow command reports none and its changes go nowhere.
    std::optional<std::string> shadowModelKey() const override { return std::nullopt; }
    void setShadowModelKey(std::optional<std::string>) override {}
    std::vector<std::string> silentShadowKeys() const override { return {}; }
    void setSilentShadowKeys(std::vector<std::string>) override {}
    burlix::ShadowScoreboard shadowScoreboard() const override { return {}; }
    std::set<std::string> shadowOnlySounds() const override { return {}; }
    std::set<std::string> shadowComponentSounds() const override { return {}; }
    std::string liveModelName() const override { return "Standard"; }
    std::vector<std::string> runningSilentShadows() const override { return {}; }
    // The changing commands are decoded and checked in full; their changes go nowhere.
    void setRoviroModel(burlix::RoviroModelChoice, bool) override {}
    void setRoviroSoundSettings(const burlix::RoviroSoundSettings&, const burlix::RoviroSound&) override {}
    void setNativeRoviroSettings(const burlix::RoviroRecognizerSettings&) override {}
    void setCatchRate(std::optional<float>, const burlix::RoviroSound&) override {}
    bool applyActiveModelSettings(bool) override { return false; }
    // No capture worker: nothing is prepared, saved or discarded.
    void prepareMissedCall(std::function<void(std::optional<PreparedMissedCall>)> done) override { done(std::nullopt); }
    void discardMissedCall(const burlix::Uuid&, std::function<void(bool)> done) override { done(false); }
    void recordMissedCall(MissedCallSaved done) override { done(std::nullopt); }
    void commitMissedCall(const burlix::Uuid&, MissedCallSaved done) override { done(std::nullopt); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every file the commands touch stays in a temporary home.
    burlix::TestRun::markTestFrameworkLoaded();
    burlix::JournalRecovery::isReady = true;
    // Awaiting commands post their replies here; nothing runs them.
    burlix::MainActor::install(std::make_shared<burlix::ManualExecutor>());
    // Commands may create files there ("journal" opens the journal's folder): remove it at exit.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(burlix::TestRun::homeFolder(true), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FixedController controller;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto reply = burlix::BurlixControlServer::handleNow(line, &controller);
    if (!reply) return 0;
    if (!reply->is_object()) std::abort();
    const auto ok = reply->find("ok");
    if (ok == reply->end() || !ok->is_boolean()) std::abort();
    if (!ok->get<bool>()) {
        const auto error = reply->find("error");
        if (error == reply->end() || !error->is_string() || reply->size() != 2) std::abort();
    }
    const std::string encoded = burlix::BurlixControlServer::encode(*reply);
    if (encoded.find('\n') != std::string::npos) std::abort();
    const auto again = nlohmann::json::parse(encoded, nullptr, false);
    if (again.is_discarded() || !again.is_object()) std::abort();
    return 0;
}
