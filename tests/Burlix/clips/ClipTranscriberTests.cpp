#include "Burlix/clips/ClipTranscriber.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HarvestCount.h"
#include "Burlix/clips/ModelSoundClassifier.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "Platform/Digest.h"
#include "Platform/AudioFile.h"
#include "Platform/Keychain.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "support/InstalledClipLocks.h"
#include "support/LoopbackHttpServer.h"
#include "support/ShippedModelClips.h"
#include "support/TestSupport.h"

namespace burlix::ClipTranscriberTests_tests {

using json::Value;
using test::LoopbackHttpServer;

// A classifier that names the same sounds in every file it is given.
class ScriptedClassifier final : public AppleSounds::SoundClassifier {
public:
    bool analyse(const AudioFileContents&, double, double,
                 const std::function<void(const AppleSounds::AnalysisResult&)>& deliver) override {
        std::lock_guard lock(mutex);
        AppleSounds::ClassificationResult result;
        for (const auto& [label, confidence] : scores) result.classifications.push_back({label, confidence});
        deliver(result);
        return true;
    }
    std::mutex mutex;
    std::map<std::string, double> scores;  // guarded by mutex
};

// A clip library in the test home, and a transcriber whose every outside service is the test's.
struct Library {
    test::InstalledClipLocks locks;
    test::TempDir home{"transcriber"};
    std::filesystem::path root = home / "Roviro Clips";
    UserDefaults defaults;
    std::optional<std::string> environmentKey;
    ScriptedClassifier classifier;
    FakeClock clock;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> localCalls;  // (clip name, engine id); guarded by mutex
    std::optional<std::string> localAnswer = "hello there";       // guarded by mutex
    std::vector<std::pair<std::string, std::string>> comments;    // (clip name, text); guarded by mutex
    std::unique_ptr<ClipTranscriber> transcriber;

    // `chosen` replaces the scripted classifier.
    explicit Library(AppleSounds::SoundClassifier* chosen = nullptr) {
        std::filesystem::create_directories(root);
        ClipTranscriber::Services services;
        services.defaults = &defaults;
        services.clipRoot = [this] { return root; };
        services.keyFolder = home / "config";
        services.environmentKey = [this] { return environmentKey; };
        services.localTranscribe = [this](const std::filesystem::path& clip, std::string_view id,
                                          std::optional<CPULedger::Bucket>) {
            std::lock_guard lock(mutex);
            localCalls.emplace_back(clip.filename().string(), std::string(id));
            return localAnswer;
        };
        services.classifier = chosen != nullptr ? chosen : &classifier;
        services.writeComment = [this](std::string text, std::filesystem::path audio, std::filesystem::path) {
            std::lock_guard lock(mutex);
            comments.emplace_back(audio.filename().string(), std::move(text));
        };
        services.clock = &clock;
        transcriber = std::make_unique<ClipTranscriber>(std::move(services));
    }

    // A one-second FLAC clip at `relative` below the root (or anywhere, when absolute), with a
    // sidecar holding `sidecar` unless it is null.
    SavedPop clip(const std::filesystem::path& relative, const Value& sidecar = Value::object()) {
        const std::filesystem::path audio = relative.is_absolute() ? relative : root / relative;
        std::filesystem::create_directories(audio.parent_path() / ".metadata");
        EXPECT_TRUE(AudioFile::write(audio, std::vector<float>(44100, 0.01f), 44100, 1, AudioFile::Format::flac24));
        const std::filesystem::path metadata = audio.parent_path() / ".metadata" / (audio.stem().string() + ".json");
        if (!sidecar.is_null()) test::writeFile(metadata, sidecar.dump());
        return SavedPop{audio, metadata, std::nullopt, std::nullopt, std::nullopt};
    }

    static Value sidecarOf(const SavedPop& pop) {
        std::error_code error;
        if (!std::filesystem::exists(pop.metadataURL, error)) return nullptr;
        return Value::parse(test::readFile(pop.metadataURL));
    }
    static std::vector<std::string> tagNames(const std::filesystem::path& clip) {
        std::vector<std::string> names;
        for (const auto& tag : FinderTags::read(clip)) names.push_back(tag.name);
        return names;
    }
};

// --- saved clips ------------------------------------------------------------------------------

TEST(ClipTranscriber, TranscribesSavedClipsWhereTheSettingsAllow) {
    struct Case {
        const char* name;
        std::filesystem::path clip;  // below the root, or absolute
        std::map<std::string, Value> settings;
        std::optional<std::string> transcript;  // what the sidecar gets
        bool sounds;                            // whether "sounds" are written
    };
    const std::vector<Case> cases{
        {"a day's clip, on the device", "2026-01-01/pop.flac", {{"transcriptionModel", "apple-speech"}}, "hello there", true},
        {"transcription off: sounds only", "2026-01-01/off.flac",
         {{"transcriptionModel", "apple-speech"}, {"transcribeClips", false}}, std::nullopt, true},
        {"a stored value that is not a Boolean is on", "2026-01-01/odd.flac",
         {{"transcriptionModel", "apple-speech"}, {"transcribeClips", "no"}}, "hello there", true},
        {"Rejected is skipped on save", "2026-01-01/Rejected/r.flac", {{"transcriptionModel", "apple-speech"}}, std::nullopt, true},
        {"Blocked is private", "2026-01-01/Blocked/b.flac", {{"transcriptionModel", "apple-speech"}}, std::nullopt, true},
        {"Speech Dropouts are private", "2026-01-01/Speech Dropouts/d.flac", {{"transcriptionModel", "apple-speech"}},
         std::nullopt, true},
        {"unless dropouts are transcribed", "2026-01-01/Speech Flicker/f.flac",
         {{"transcriptionModel", "apple-speech"}, {"transcribeSpeechDropout", true}}, "hello there", true},
        {"OpenAI without a key: sounds only", "2026-01-01/nokey.flac", {}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        Library library;
        library.classifier.scores = {{"speech", 0.81234}, {"finger_snapping", 0.4}, {"music", 0.2}, {"wind", 0.1}};
        for (const auto& [key, value] : c.settings) {
            if (value.is_boolean()) (void)library.defaults.set(key, value.get<bool>());
            if (value.is_string()) (void)library.defaults.set(key, value.get<std::string>());
        }
        const SavedPop pop = library.clip(c.clip);
        library.transcriber->transcribe(pop);
        library.transcriber->waitUntilIdle();
        const Value sidecar = Library::sidecarOf(pop);
        if (c.transcript) {
            EXPECT_EQ(sidecar.value("transcript", Value()), *c.transcript) << c.name;
            EXPECT_EQ(Library::tagNames(pop.audioURL), std::vector<std::string>{"Speech"}) << c.name;
        } else {
            EXPECT_FALSE(sidecar.contains("transcript")) << c.name;
            EXPECT_TRUE(Library::tagNames(pop.audioURL).empty()) << c.name;
            EXPECT_TRUE(library.localCalls.empty()) << c.name;
        }
        EXPECT_EQ(sidecar.value("sounds", Value()),
                  Value::parse(R"([{"label":"speech","confidence":0.812},{"label":"finger_snapping","confidence":0.4},)"
                               R"({"label":"music","confidence":0.2}])"))
            << c.name;
        ASSERT_EQ(library.comments.size(), 1u) << c.name;
        EXPECT_NE(library.comments[0].second.find("finger snapping 40%"), std::string::npos) << c.name;
    }
}

TEST(ClipTranscriber, IgnoresClipsOutsideTheRootOrProtected) {
    Library library;
    library.classifier.scores = {{"speech", 0.9}};
    (void)library.defaults.set("transcriptionModel", std::string("apple-speech"));
    const std::vector<SavedPop> ignored{
        library.clip(library.home / "Roviro Clips 2" / "2026-01-01" / "beside.flac"),
        library.clip(library.home / "elsewhere" / "x.flac"),
        library.clip("2026-01-01/.untrimmed/run/kept.flac"),
    };
    for (const SavedPop& pop : ignored) library.transcriber->transcribe(pop);
    library.transcriber->waitUntilIdle();
    for (const SavedPop& pop : ignored) {
        EXPECT_EQ(Library::sidecarOf(pop), Value::object()) << pop.audioURL;
        EXPECT_TRUE(Library::tagNames(pop.audioURL).empty()) << pop.audioURL;
    }
    EXPECT_TRUE(library.localCalls.empty());
}

TEST(ClipTranscriber, WritesNothingWithoutASidecarAndKeepsAnEmptyTranscriptUntagged) {
    Library library;
    (void)library.defaults.set("transcriptionModel", std::string("apple-dictation"));
    const SavedPop missing = library.clip("2026-01-01/missing.flac", nullptr);
    library.transcriber->transcribe(missing);
    library.localAnswer = "";
    const SavedPop quiet = library.clip("2026-01-01/quiet.flac");
    library.transcriber->transcribe(quiet);
    library.transcriber->waitUntilIdle();

    EXPECT_FALSE(std::filesystem::exists(missing.metadataURL)) << "a sidecar is never created";
    EXPECT_TRUE(Library::tagNames(missing.audioURL).empty());
    EXPECT_EQ(Library::sidecarOf(quiet), Value::parse(R"({"transcript":""})"));
    EXPECT_TRUE(Library::tagNames(quiet.audioURL).empty());
    EXPECT_FALSE(ClipTranscriber::needsTranscript(quiet.audioURL));
    EXPECT_EQ(library.localCalls,
              (std::vector<std::pair<std::string, std::string>>{{"missing.flac", "apple-dictation"},
                                                                {"quiet.flac", "apple-dictation"}}));
}

TEST(ClipTranscriber, AClipAlreadyTaggedSpeechKeepsItsTags) {
    Library library;
    (void)library.defaults.set("transcriptionModel", std::string("apple-speech"));
    const SavedPop pop = library.clip("2026-01-01/tagged.flac");
    ASSERT_TRUE(FinderTags::write({{"Speech", 3}, {"Keep", 0}}, pop.audioURL));
    library.transcriber->transcribe(pop);
    library.transcriber->waitUntilIdle();
    EXPECT_EQ(Library::sidecarOf(pop).value("transcript", ""), "hello there");
    const auto tags = FinderTags::read(pop.audioURL);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].color, 3);
}

// --- the backfill -----------------------------------------------------------------------------

TEST(ClipTranscriberBackfill, ListsOnlyClipsThatNeedATranscriptAndCountsOutcomes) {
    Library library;
    (void)library.defaults.set("transcriptionModel", std::string("apple-speech"));
    library.clip("2026-01-01/a.flac");
    library.clip("2026-01-01/Rejected/r.flac");
    library.clip("2026-01-01/done.flac", Value::parse(R"({"transcript":"old"})"));
    library.clip("2026-01-01/Blocked/b.flac");
    library.clip("2026-01-01/Siblings/s.flac");
    library.clip("2026-01-01/.hidden/h.flac");
    library.clip("2026-01-01/upper.FLAC");
    library.clip("2026-01-01/nosidecar.flac", nullptr);
    std::mutex progressMutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto counts = library.transcriber->backfill(
        [&](std::int64_t done, std::int64_t total) {
            std::lock_guard lock(progressMutex);
            progress.emplace_back(done, total);
        },
        [] { return false; });
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->speech, 2);
    EXPECT_EQ(counts->none + counts->failed, 0);
    std::sort(progress.begin(), progress.end());
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}, {1, 2}, {2, 2}}));
    std::vector<std::string> names;
    for (const auto& call : library.localCalls) names.push_back(call.first);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.flac", "r.flac"}));
}

TEST(ClipTranscriberBackfill, StopsAndAnswersNilWithoutAKey) {
    Library library;
    library.clip("2026-01-01/a.flac");
    int calls = 0;
    EXPECT_EQ(library.transcriber->backfill([&](std::int64_t, std::int64_t) { ++calls; }, [] { return false; }), std::nullopt);
    EXPECT_EQ(calls, 0) << "no key: nothing listed, no progress";

    (void)library.defaults.set("transcriptionModel", std::string("apple-speech"));
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto stopped =
        library.transcriber->backfill([&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); },
                                      [] { return true; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->speech + stopped->none + stopped->failed, 0);
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
}

TEST(ClipTranscriberBackfill, SendsSixRequestsAtOnceToAStallingServer) {
    Library library;
    library.environmentKey = "sk-test";
    for (int index = 0; index < 8; ++index) library.clip("2026-01-01/c" + std::to_string(index) + ".flac");
    LoopbackHttpServer server([](const LoopbackHttpServer::Received&) { return LoopbackHttpServer::Reply{.stall = true}; });
    (void)library.defaults.set("openAIBaseURL", server.url().substr(0, server.url().size() - 1));
    std::optional<ClipTranscriber::TranscribeCounts> counts;
    std::thread job([&] { counts = library.transcriber->backfill([](std::int64_t, std::int64_t) {}, [] { return false; }); });
    server.waitForRequests(6);
    EXPECT_EQ(server.requests().size(), 6u) << "no seventh before one ends";
    server.release();
    job.join();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->failed, 8) << "failed transcriptions wait for the next backfill";
    for (int index = 0; index < 8; ++index) {
        EXPECT_TRUE(ClipTranscriber::needsTranscript(library.root / "2026-01-01" / ("c" + std::to_string(index) + ".flac")));
    }
}

// --- OpenAI -----------------------------------------------------------------------------------

// A FLAC clip whose comments hold embedded metadata, and a server that answers `reply`.
struct OpenAICall {
    std::optional<std::string> transcript;
    std::vector<std::string> lines;
    std::vector<LoopbackHttpServer::Received> received;
};

OpenAICall transcribeOnce(Library& library, const SavedPop& pop, LoopbackHttpServer::Reply reply, bool advanceClock = false) {
    LoopbackHttpServer server([reply](const LoopbackHttpServer::Received&) { return reply; });
    (void)library.defaults.set("openAIBaseURL", server.url());
    Log::Capture capture;
    OpenAICall call;
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread request([&] {
        call.transcript = library.transcriber->request(pop.audioURL, "sk-secret", "gpt-transcribe");
        ended.set_value();
    });
    if (advanceClock) {
        server.waitForRequests(1);
        // The client notes its last upload progress when its own thread comes round to it, on the
        // clock as it is then: the clock moves on until the stalled request gives up, or a busy
        // machine leaves it waiting for a minute that never passes.
        do {
            library.clock.advance(61);
        } while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
    }
    request.join();
    server.release();
    call.lines = capture.lines();
    call.received = server.received();
    return call;
}

TEST(ClipTranscriberOpenAI, ReadsTheReplyOrLogsWhyNot) {
    Library library;
    const SavedPop pop = library.clip("2026-01-01/pop.flac");
    const std::string digest = [&] {
        const std::string path = pop.audioURL.string();
        const auto sha = Digest::sha256(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
        return Digest::hex(std::span(sha).first(6));
    }();
    struct Case {
        LoopbackHttpServer::Reply reply;
        bool stall;
        std::optional<std::string> transcript;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases{
        {{.status = 200, .body = R"({"text":"  hi \n"})"}, false, "hi", std::nullopt},
        {{.status = 200, .body = "{}"}, false, "", std::nullopt},
        {{.status = 200, .body = R"({"text":5})"}, false, "", std::nullopt},
        {{.status = 200, .body = "[]"}, false, std::nullopt, "HTTP 200"},
        {{.status = 401, .body = R"({"error":"bad key"})"}, false, std::nullopt, "HTTP 401"},
        {{.stall = true}, true, std::nullopt, "timedOut"},
    };
    for (const Case& c : cases) {
        const OpenAICall call = transcribeOnce(library, pop, c.reply, c.stall);
        EXPECT_EQ(call.transcript, c.transcript) << c.reply.body;
        if (c.line) {
            EXPECT_EQ(call.lines, std::vector<std::string>{"[Burlix] Transcription failed for clip-" + digest + ": " + *c.line});
        } else {
            EXPECT_TRUE(call.lines.empty()) << call.lines.front();
        }
        for (const auto& line : call.lines) EXPECT_EQ(line.find("sk-secret"), std::string::npos);
        for (const auto& line : call.lines) EXPECT_EQ(line.find(pop.audioURL.string()), std::string::npos);
    }
}

TEST(ClipTranscriberOpenAI, SendsTheFormWithTheClipStrippedOfItsMetadata) {
    Library library;
    const SavedPop pop = library.clip("2026-01-01/pop.flac");
    ASSERT_TRUE(FLACMetadata::writeVorbisComments({R"(BURLIX_METADATA_JSON={"where":"home"})", "TITLE=private"},
                                                  pop.audioURL, true));
    const std::string before = test::readFile(pop.audioURL);
    const OpenAICall call = transcribeOnce(library, pop, {.status = 200, .body = R"({"text":"ok"})"});
    ASSERT_EQ(call.received.size(), 1u);
    const auto& received = call.received[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.target, "/v1/audio/transcriptions");
    EXPECT_EQ(received.header("Authorization"), "Bearer sk-secret");
    const std::string contentType = received.header("Content-Type").value_or("");
    ASSERT_TRUE(contentType.starts_with("multipart/form-data; boundary="));
    const std::string boundary = contentType.substr(std::string("multipart/form-data; boundary=").size());
    EXPECT_EQ(boundary.size(), 36u);
    const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-transcribe\r\n--" +
                             boundary + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.flac\"\r\n"
                             "Content-Type: audio/flac\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    ASSERT_TRUE(received.body.starts_with(head));
    ASSERT_TRUE(received.body.ends_with(tail));
    test::TempDir folder("upload");
    test::writeFile(folder / "sent.flac", received.body.substr(head.size(), received.body.size() - head.size() - tail.size()));
    EXPECT_EQ(std::system(("flac -s -t '" + (folder / "sent.flac").string() + "'").c_str()), 0);
    const auto comments = FLACMetadata::readVorbisComments(folder / "sent.flac");
    ASSERT_TRUE(comments);
    EXPECT_TRUE(comments->empty());
    EXPECT_EQ(test::readFile(pop.audioURL), before) << "the clip itself is unchanged";
}

TEST(ClipTranscriberOpenAI, RefusesModelsThatCouldForgeTheFormAndUnsafeAddresses) {
    Library library;
    const SavedPop pop = library.clip("2026-01-01/pop.flac");
    LoopbackHttpServer server([](const LoopbackHttpServer::Received&) { return LoopbackHttpServer::Reply{.body = "{}"}; });
    (void)library.defaults.set("openAIBaseURL", server.url());
    for (const std::string& model : {std::string("gpt\r\nContent-Disposition: x"), std::string(257, 'm')}) {
        Log::Capture capture;
        EXPECT_EQ(library.transcriber->request(pop.audioURL, "sk", model), std::nullopt);
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    EXPECT_EQ(library.transcriber->request(pop.audioURL, "sk", "apple-speech"), std::nullopt);
    EXPECT_EQ(library.transcriber->request(library.root / "missing.flac", "sk", "whisper-1"), std::nullopt);
    EXPECT_TRUE(server.requests().empty());

    for (const auto& [stored, used] : std::vector<std::pair<std::string, std::string>>{
             {"http://example.com", "https://api.openai.com"},
             {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
             {"http://localhost:80", "http://localhost:80"},
             {"https://proxy.example", "https://proxy.example"},
             {"ftp://127.0.0.1", "https://api.openai.com"},
             {"", "https://api.openai.com"}}) {
        (void)library.defaults.set("openAIBaseURL", stored);
        EXPECT_EQ(library.transcriber->openAIBaseURL(), used) << stored;
    }
}

TEST(ClipTranscriberOpenAI, FindsTheKeyInTheEnvironmentThenTheKeyFile) {
    const std::string refusedLine = "refused";
    struct Case {
        const char* name;
        std::optional<std::string> environment;
        std::optional<std::string> file;  // the key file's content
        mode_t mode;
        std::optional<std::string> key;
        bool declined;  // openAIKeychainDeclined afterwards
        std::size_t lines;
    };
    const std::vector<Case> cases{
        {"the environment wins", "sk-env", "sk-file", 0600, "sk-env", false, 0},
        {"an empty variable is absent", "", " sk-file\n", 0600, "sk-file", false, 0},
        {"a blank file is no key", std::nullopt, " \n", 0600, std::nullopt, false, 1},
        {"no file", std::nullopt, std::nullopt, 0600, std::nullopt, false, 1},
        {"readable by others: refused", std::nullopt, "sk-file", 0644, std::nullopt, true, 1},
    };
    for (const Case& c : cases) {
        Library library;
        library.environmentKey = c.environment;
        if (c.file) {
            ASSERT_TRUE(Keychain::store(ClipTranscriber::keyService, *c.file, library.home / "config"));
            ::chmod(Keychain::itemPath(ClipTranscriber::keyService, library.home / "config").c_str(), c.mode);
        }
        Log::Capture capture;
        LoopbackHttpServer server([](const LoopbackHttpServer::Received&) { return LoopbackHttpServer::Reply{.body = "{\"data\":[]}"}; });
        (void)library.defaults.set("openAIBaseURL", server.url());
        const auto models = library.transcriber->availableModels();
        EXPECT_EQ(models.has_value(), c.key.has_value()) << c.name;
        if (c.key) {
            EXPECT_EQ(server.received().at(0).header("Authorization"), "Bearer " + *c.key) << c.name;
        }
        (void)library.transcriber->availableModels();  // a second lookup adds no line
        EXPECT_EQ(capture.lines().size(), c.lines) << c.name;
        for (const auto& line : capture.lines()) {
            EXPECT_NE(line.find((library.home / "config" / "openai-api-key").string()), std::string::npos) << line;
            if (c.declined) {
                EXPECT_NE(line.find("(EPERM)"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(library.defaults.boolean("openAIKeychainDeclined").value_or(false), c.declined) << c.name;
        EXPECT_EQ(library.transcriber->hasKey(), c.environment.value_or("") != "" || (c.file.has_value() && c.mode == 0600))
            << c.name;
    }
}

TEST(ClipTranscriberOpenAI, SetKeyStoresAPrivateFileAndClearsTheRefusal) {
    Library library;
    (void)library.defaults.set("openAIKeychainDeclined", true);
    library.transcriber->setKey("  sk-new \n");
    const auto path = Keychain::itemPath(ClipTranscriber::keyService, library.home / "config");
    EXPECT_EQ(test::readFile(path), "sk-new");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_FALSE(library.defaults.boolean("openAIKeychainDeclined").value_or(true));
    EXPECT_TRUE(library.transcriber->hasKey());

    std::filesystem::remove(path);
    ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0);
    EXPECT_EQ(Keychain::read(ClipTranscriber::keyService, library.home / "config").error, ELOOP);

    library.transcriber->setKey(" ");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_FALSE(library.transcriber->hasKey());
}

TEST(ClipTranscriberOpenAI, ListsTranscriptionModelsNewestFirst) {
    Library library;
    library.environmentKey = "sk";
    LoopbackHttpServer server([](const LoopbackHttpServer::Received&) {
        return LoopbackHttpServer::Reply{.body = R"({"data":[
            {"id":"whisper-1","created":100},
            {"id":"gpt-4o-transcribe","created":300},
            {"id":"gpt-4o-realtime-transcribe","created":400},
            {"id":"gpt-live-whisper","created":500},
            {"id":"gpt-4o","created":600},
            {"id":"gpt-4o-mini-transcribe","created":300},
            {"id":"whisper-2","created":"soon"},
            {"id":7,"created":1}]})"};
    });
    (void)library.defaults.set("openAIBaseURL", server.url());
    const auto models = library.transcriber->availableModels();
    ASSERT_TRUE(models);
    std::vector<std::string> ids;
    for (const auto& model : *models) ids.push_back(model.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"gpt-4o-transcribe", "gpt-4o-mini-transcribe", "whisper-1"}));
    EXPECT_EQ(server.received().at(0).target, "/v1/models");
}

// --- warehouse clips and speech samples -------------------------------------------------------

TEST(ClipTranscriberWarehouse, WeedsAndPublishesSpeechSamplesByTheSpeechMaximum) {
    struct Case {
        const char* name;
        std::map<std::string, double> scores;
        std::optional<double> maximum;
        bool deleted;
    };
    const std::vector<Case> cases{
        {"below the default maximum", {{"speech", 0.4}, {"wind", 0.9}}, std::nullopt, false},
        {"equal to the maximum", {{"speech", 0.5}}, std::nullopt, true},
        {"a maximum of 1 weeds nothing", {{"speech", 0.99}}, 1.0, false},
        {"a maximum of 0 weeds every named sample", {{"wind", 0.2}}, 0.0, true},
        {"no classifier: published unnamed", {}, 0.0, false},
    };
    for (const Case& c : cases) {
        Library library;
        library.classifier.scores = c.scores;
        if (c.maximum) (void)library.defaults.set("recordSpeechAppleMaximum", *c.maximum);
        const std::filesystem::path samples = library.home / "Roviro Warehouse" / "2026-01-01" / "Speech Samples";
        const SavedPop pop = library.clip(samples / ".pending" / "s.flac");
        const std::int64_t droppedBefore = Harvest::droppedAsSpeech();
        library.transcriber->nameSounds(pop, true);
        library.transcriber->waitUntilIdle();
        EXPECT_FALSE(std::filesystem::exists(pop.audioURL)) << c.name;
        EXPECT_EQ(std::filesystem::exists(samples / "s.flac"), !c.deleted) << c.name;
        EXPECT_EQ(Harvest::droppedAsSpeech() - droppedBefore, c.deleted ? 1 : 0) << c.name;
        if (!c.deleted) {
            const Value sidecar = Value::parse(test::readFile(samples / ".metadata" / "s.json"));
            EXPECT_EQ(sidecar.contains("sounds"), !c.scores.empty()) << c.name;
            EXPECT_EQ(sidecar.contains("transcriptModel"), !c.scores.empty()) << c.name;
        }
    }
}

TEST(ClipTranscriberWarehouse, PublishingNeverReplacesAndTheCheckCountsUnnamedSamplesFailed) {
    Library library;
    const std::filesystem::path samples = library.home / "Roviro Warehouse" / "2026-01-01" / "Speech Samples";
    library.clip(samples / "both.flac", Value::parse(R"({"kept":1})"));
    const SavedPop both = library.clip(samples / ".pending" / "both.flac");
    library.clip(samples / "clip.flac", nullptr);
    const SavedPop clipOnly = library.clip(samples / ".pending" / "clip.flac");
    const SavedPop free = library.clip(samples / ".pending" / "free.flac");

    ClipTranscriber::publishStalePending(library.root);
    EXPECT_TRUE(std::filesystem::exists(both.audioURL) && std::filesystem::exists(both.metadataURL));
    EXPECT_EQ(Value::parse(test::readFile(samples / ".metadata" / "both.json")), Value::parse(R"({"kept":1})"));
    EXPECT_TRUE(std::filesystem::exists(clipOnly.audioURL)) << "its audio stays waiting";
    EXPECT_TRUE(std::filesystem::exists(samples / ".metadata" / "clip.json")) << "its sidecar was published";
    EXPECT_FALSE(std::filesystem::exists(free.audioURL));
    EXPECT_TRUE(std::filesystem::exists(samples / "free.flac"));

    // Without a classifier no sample is ever named: each check counts them failed again.
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    for (int run = 0; run < 2; ++run) {
        progress.clear();
        const auto counts = library.transcriber->checkSpeechSamples(
            library.root, [&](std::int64_t index, std::int64_t total) { progress.emplace_back(index, total); },
            [] { return false; });
        EXPECT_EQ(counts.checked + counts.deleted, 0);
        EXPECT_EQ(counts.failed, 3) << "both, clip and free; nothing inside .pending";
    }
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {1, 3}, {2, 3}}));

    library.classifier.scores = {{"speech", 0.2}, {"wind", 0.7}};
    const auto named = library.transcriber->checkSpeechSamples(library.root, [](std::int64_t, std::int64_t) {},
                                                               [] { return false; });
    EXPECT_EQ(named.checked, 3);
    EXPECT_EQ(Value::parse(test::readFile(samples / ".metadata" / "free.json")).value("appleSpeech", 0.0), 0.2);
}

// Speech samples are the live model's speech; the program's classifier weeds those in which it
// hears speech at the default maximum again, here on held-out clips.
TEST(ClipTranscriberWarehouse, TheStandardModelWeedsHeldOutSpeech) {
    Library library(&ModelSoundClassifier::standard());
    const std::filesystem::path samples = library.home / "Roviro Warehouse" / "2026-01-01" / "Speech Samples";
    struct Case {
        const char* clip;
        bool deleted;
        const char* among;  // for a kept sample, one of its three named sounds
    };
    const std::vector<Case> cases{{"speech", true, ""}, {"silence", false, "silence"}};
    for (const Case& c : cases) {
        const SavedPop pop = library.clip(samples / ".pending" / (std::string("waiting ") + c.clip + ".flac"));
        test::writeShippedModelClip(c.clip, pop.audioURL);
        const std::int64_t droppedBefore = Harvest::droppedAsSpeech();
        library.transcriber->nameSounds(pop, true);
        library.transcriber->waitUntilIdle();
        EXPECT_EQ(Harvest::droppedAsSpeech() - droppedBefore, c.deleted ? 1 : 0) << c.clip;
        EXPECT_EQ(std::filesystem::exists(samples / pop.audioURL.filename()), !c.deleted) << c.clip;
        if (c.deleted) continue;
        const Value sidecar = Value::parse(test::readFile(samples / ".metadata" / (pop.audioURL.stem().string() + ".json")));
        EXPECT_LT(sidecar.value("appleSpeech", 1.0), 0.5) << c.clip;
        const auto sounds = sidecar.value("sounds", Value::array());
        EXPECT_TRUE(std::any_of(sounds.begin(), sounds.end(), [&](const Value& s) { return s.value("label", "") == c.among; }))
            << c.clip << ": " << sounds;
    }

    // Samples published unchecked (at launch) are checked by the maintenance job the same way.
    for (const char* name : {"speech", "silence"}) {
        const SavedPop pop = library.clip(samples / (std::string("unchecked ") + name + ".flac"));
        test::writeShippedModelClip(name, pop.audioURL);
    }
    const auto counts = library.transcriber->checkSpeechSamples(library.root, [](std::int64_t, std::int64_t) {},
                                                                [] { return false; });
    EXPECT_EQ(counts.checked, 1);
    EXPECT_EQ(counts.deleted, 1);
    EXPECT_EQ(counts.failed, 0);
    EXPECT_FALSE(std::filesystem::exists(samples / "unchecked speech.flac"));
    EXPECT_TRUE(Value::parse(test::readFile(samples / ".metadata" / "unchecked silence.json")).contains("sounds"));
}

}  // namespace burlix::ClipTranscriberTests_tests
