#include "Burlix/persistence/HistoryPersistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/models/ScoreboardStore.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Log.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"

namespace burlix::HistoryPersistence {
namespace history_persistence_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The history kinds other than the scoreboards', by owner.
const std::vector<std::string> kOwnedKinds = {
    "detection-history",     "model-usage-event",     "model-usage-counts", "speech-dropout-history",
    "speech-dropout-mark",   "speech-dropout-capture", "shadow-day-event",  "shadow-day-attachment",
    "shadow-day-refresh",    "action-state",           "card-state",
};

// Recording stand-ins for the other history stores.
class HistoryRegistration : public test::ManualJournalTest {
protected:
    void SetUp() override {
        MainActor::install(executor);
        journal = makeJournal();
        scoreboards = std::make_unique<ScoreboardStore>(*journal, folders.journalState, [this] { note("scoreboards-reload"); });
        // One intent of every kind, admitted before any handler exists.
        for (const std::string& kind : kOwnedKinds) journal->submit(kind, kind + "-payload");
        settle();

        const auto apply = [this](const std::string& kind) {
            return [this, kind](const Uuid&, std::string_view payload, const fs::path& directory) {
                applied.push_back({kind, std::string(payload), directory, {}});
                return true;
            };
        };
        const auto applyWithReceipts = [this](const std::string& kind) {
            return [this, kind](const Uuid&, std::string_view payload, const fs::path& directory, const fs::path& receipts) {
                applied.push_back({kind, std::string(payload), directory, receipts});
                return true;
            };
        };
        services.applyDetectionRecord = apply("detection-history");
        services.applyTicketAction = apply("action-state");
        services.applyTicketCard = apply("card-state");
        services.preloadModelUsage = [this] { note("model-usage-preload"); };
        services.applyModelUsageLive = apply("model-usage-event");
        services.applyModelUsageCounts = apply("model-usage-counts");
        services.registerSpeechDropoutHandlers = [this, apply](PersistenceJournal& target, const fs::path& directory,
                                                              const fs::path& state) {
            note("speech-dropouts");
            EXPECT_EQ(&target, journal.get());
            EXPECT_EQ(directory, folders.speechDropouts);
            EXPECT_EQ(state, folders.journalState);
            for (const char* kind : {"speech-dropout-history", "speech-dropout-mark", "speech-dropout-capture"}) {
                target.registerHandler(kind, [handler = apply(kind), directory](const Uuid& id, std::string_view payload) {
                    return handler(id, payload, directory);
                });
            }
        };
        services.reloadShadowDays = [this] { note("day-logs-reload"); };
        services.applyShadowDayEvent = applyWithReceipts("shadow-day-event");
        services.applyShadowDayAttachment = applyWithReceipts("shadow-day-attachment");
        services.applyShadowDayRefresh = applyWithReceipts("shadow-day-refresh");
    }
    void TearDown() override {
        journal.reset();
        scoreboards.reset();
        MainActor::install(nullptr);
    }

    // Records a preparation together with the kinds whose handlers were in place when it ran.
    void note(const std::string& preparation) {
        std::set<std::string> registered(kOwnedKinds.begin(), kOwnedKinds.end());
        for (const auto& [kind, count] : journal->status().waitingForHandler) registered.erase(kind);
        preparations.push_back({preparation, registered});
    }

    struct Preparation {
        std::string name;
        std::set<std::string> registered;
    };
    struct Application {
        std::string kind;
        std::string payload;
        fs::path directory;
        fs::path receipts;
    };

    test::TempDir home{"history"};
    Folders folders{home / "Journal State", home / "Detections", home / "Models", home / "Speech Dropouts", home / "Shadows"};
    std::unique_ptr<PersistenceJournal> journal;
    std::unique_ptr<ScoreboardStore> scoreboards;
    Services services;
    std::vector<Preparation> preparations;
    std::vector<Application> applied;
};

TEST_F(HistoryRegistration, KindsAreRegisteredInTheirFixedOrderAroundTheStoresPreparations) {
    int folderLookups = 0;
    registerJournalHandlers(*scoreboards, services, [&] {
        ++folderLookups;
        return folders;
    });
    EXPECT_TRUE(scoreboards->scoreboardsReady());

    using Kinds = std::set<std::string>;
    const Kinds usage = {"detection-history"};
    const Kinds beforeSpeech = {"detection-history", "model-usage-event", "model-usage-counts"};
    const Kinds beforeDays = {"detection-history",   "model-usage-event",   "model-usage-counts",
                              "speech-dropout-history", "speech-dropout-mark", "speech-dropout-capture"};
    ASSERT_EQ(preparations.size(), 4u);
    EXPECT_EQ(preparations[0].name, "scoreboards-reload");
    EXPECT_EQ(preparations[0].registered, Kinds{});
    EXPECT_EQ(preparations[1].name, "model-usage-preload");
    EXPECT_EQ(preparations[1].registered, usage);
    EXPECT_EQ(preparations[2].name, "speech-dropouts");
    EXPECT_EQ(preparations[2].registered, beforeSpeech);
    EXPECT_EQ(preparations[3].name, "day-logs-reload");
    EXPECT_EQ(preparations[3].registered, beforeDays);
    EXPECT_EQ(journal->status().waitingForHandler, (std::map<std::string, std::int64_t>{}));
    EXPECT_TRUE(applied.empty()) << "registering starts no application; the replay does";

    const int lookupsAtRegistration = folderLookups;
    journal->replay();
    settle();
    ASSERT_EQ(applied.size(), kOwnedKinds.size());
    EXPECT_EQ(folderLookups - lookupsAtRegistration, 8) << "each handler looks its folders up on every call "
                                                           "(the speech dropouts register their own)";
    std::map<std::string, Application> byKind;
    for (const Application& application : applied) byKind.emplace(application.kind, application);
    EXPECT_EQ(byKind.at("detection-history").directory, folders.detections);
    EXPECT_EQ(byKind.at("model-usage-counts").directory, folders.models);
    EXPECT_EQ(byKind.at("speech-dropout-mark").directory, folders.speechDropouts);
    EXPECT_EQ(byKind.at("shadow-day-refresh").directory, folders.shadows);
    EXPECT_EQ(byKind.at("shadow-day-refresh").receipts, folders.journalState);
    EXPECT_EQ(byKind.at("card-state").directory, folders.journalState);
    EXPECT_EQ(byKind.at("card-state").payload, "card-state-payload");
    EXPECT_EQ(journal->status().count, 0);
}

TEST_F(HistoryRegistration, AKindWithoutItsOwnersOperationWaitsAndALaterRegistrationReplacesAHandler) {
    services.applyTicketCard = nullptr;
    registerJournalHandlers(*scoreboards, services, [this] { return folders; });
    journal->replay();
    settle();
    EXPECT_EQ(journal->status().waitingForHandler, (std::map<std::string, std::int64_t>{{"card-state", 1}}));

    int replacements = 0;
    services.applyTicketCard = [&](const Uuid&, std::string_view, const fs::path&) { return ++replacements > 0; };
    registerJournalHandlers(*scoreboards, services, [this] { return folders; });
    journal->replay();
    settle();
    EXPECT_EQ(replacements, 1);
    EXPECT_EQ(journal->status().count, 0);
}

TEST(HistoryFolders, TheStandardFoldersLieInTheProductFolderOfApplicationSupport) {
    const fs::path product = TestRun::applicationSupport() / "Burlix";
    const Folders standard = Folders::standard();
    EXPECT_EQ(standard.journalState, product / "Journal State");
    EXPECT_EQ(standard.detections, product / "Detections");
    EXPECT_EQ(standard.models, product / "Models");
    EXPECT_EQ(standard.speechDropouts, product / "Speech Dropouts");
    EXPECT_EQ(standard.shadows, product / "Shadows");
}

// --- receipts ---

struct Counts {
    std::int64_t total = 0;
    Json toJSON() const { return Json{{"total", total}}; }
    static std::expected<Counts, json::DecodeError> fromJSON(const Json& value) {
        if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
        auto total = json::requireInt(value, "total");
        if (!total) return std::unexpected(total.error());
        return Counts{*total};
    }
};

class HistoryReceipts : public ::testing::Test {
protected:
    void store(const Uuid& intent, double version, std::int64_t total) {
        test::writeFile(file, Receipt<Counts>{intent, version, {total}}.toJSON().dump());
    }
    std::optional<Receipt<Counts>> stored() const {
        auto receipt = Receipt<Counts>::fromJSON(Json::parse(test::readFile(file)));
        return receipt ? std::optional(*receipt) : std::nullopt;
    }
    ino_t inode() const {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    test::TempDir temp{"receipts"};
    fs::path file = temp / "card.json";
    Uuid earlier = Uuid::random();
    Uuid intent = Uuid::random();
};

TEST_F(HistoryReceipts, ASnapshotIsStoredUnlessTheFileHoldsItsIntentOrANewerVersion) {
    struct Case {
        const char* name;
        std::optional<std::pair<bool, double>> before;  // (same intent, version) of the file, if any
        double version;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, 1, true},
        {"an older version", std::pair{false, 6.0}, 7, true},
        {"the same version of another intent", std::pair{false, 7.0}, 7, true},
        {"a newer version", std::pair{false, 7.0}, 6, false},
        {"the same intent again", std::pair{true, 1.0}, 9, false},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        if (c.before) store(c.before->first ? intent : earlier, c.before->second, 100);
        const ino_t before = inode();
        EXPECT_TRUE(applySnapshot(Snapshot<Counts>{c.version, {5}}, intent, file)) << c.name;
        const auto receipt = stored();
        ASSERT_TRUE(receipt) << c.name;
        if (c.replaced) {
            EXPECT_EQ(receipt->intent, intent) << c.name;
            EXPECT_EQ(receipt->version, c.version) << c.name;
            EXPECT_EQ(receipt->value.total, 5) << c.name;
        } else {
            EXPECT_EQ(receipt->value.total, 100) << c.name;
            EXPECT_EQ(inode(), before) << c.name << ": made durable, not rewritten";
        }
    }
}

TEST_F(HistoryReceipts, AnUnreadableReceiptIsSetAsideInsteadOfRefusingEverySnapshot) {
    Log::Capture log;
    for (const std::string& damaged : {std::string("{\"intent\": "), Json{{"intent", "x"}, {"version", 1}, {"value", 1}}.dump(),
                                       Json{{"intent", earlier.uuidString()}, {"version", 1}, {"value", "not counts"}}.dump()}) {
        test::writeFile(file, damaged);
        EXPECT_TRUE(applySnapshot(Snapshot<Counts>{1, {5}}, intent, file)) << damaged;
        EXPECT_EQ(stored()->value.total, 5) << damaged;
    }
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(temp.path())) aside += entry.path().filename().string().starts_with("card.json.damaged-");
    EXPECT_EQ(aside, 3);
    EXPECT_EQ(log.lines().size(), 3u);

    // A file that cannot be read at all is an error to retry, and nothing moves.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_FALSE(applySnapshot(Snapshot<Counts>{1, {5}}, intent, file));
    EXPECT_TRUE(fs::is_directory(file));
}

TEST(HistorySnapshots, SnapshotsAndReceiptsNeedEveryKey) {
    const Json snapshot = Snapshot<Counts>{2.5, {3}}.toJSON();
    EXPECT_EQ(snapshot, (Json{{"version", 2.5}, {"value", {{"total", 3}}}}));
    const auto decoded = Snapshot<Counts>::fromJSON(snapshot);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->version, 2.5);
    EXPECT_EQ(decoded->value.total, 3);
    for (const char* key : {"version", "value"}) {
        Json broken = snapshot;
        broken.erase(key);
        EXPECT_FALSE(Snapshot<Counts>::fromJSON(broken)) << key;
    }
    const Json receipt = Receipt<Counts>{Uuid::random(), 1, {3}}.toJSON();
    Json withoutIntent = receipt;
    withoutIntent.erase("intent");
    EXPECT_FALSE(Receipt<Counts>::fromJSON(withoutIntent));
    EXPECT_FALSE(Receipt<Counts>::fromJSON(Json{{"intent", receipt["intent"]}, {"version", 1}, {"value", {{"total", "3"}}}}));
}

}  // namespace
}  // namespace history_persistence_tests
}  // namespace burlix::HistoryPersistence
