#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/AppleTagCommand.h"
#include "Burlix/app/ClipSoundsCommand.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/ModelSoundClassifier.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "Platform/AudioFile.h"
#include "Platform/Files.h"
#include "tests/Burlix/app/ProgramRun.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/ShippedModelClips.h"
#include "tests/support/TestSupport.h"

namespace burlix::SoundNamingModesTests_tests {

using nlohmann::json;

// A classifier that gives each file the scores listed for its name (none for other files).
class NamedClassifier final : public AppleSounds::SoundClassifier {
public:
    bool analyse(const AudioFileContents& audio, double, double,
                 const std::function<void(const AppleSounds::AnalysisResult&)>& deliver) override {
        // The clips differ by their length in samples.
        const auto found = byFrames.find(audio.frames);
        if (found == byFrames.end()) return true;
        AppleSounds::ClassificationResult result;
        for (const auto& [label, confidence] : found->second) result.classifications.push_back({label, confidence});
        deliver(result);
        return true;
    }
    std::map<std::int64_t, std::map<std::string, double>> byFrames;
};

// Captured standard output and error of one mode run.
struct Streams {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ~Streams() {
        std::fclose(out);
        std::fclose(err);
    }
    static std::string text(std::FILE* file) {
        std::fflush(file);
        std::rewind(file);
        std::string all;
        char buffer[512];
        for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;) all.append(buffer, count);
        return all;
    }
};

std::filesystem::path clipWith(const std::filesystem::path& folder, const std::string& name, std::int64_t frames,
                               const std::optional<json>& sidecar) {
    std::filesystem::create_directories(folder / ".metadata");
    const auto clip = folder / name;
    EXPECT_TRUE(AudioFile::write(clip, std::vector<float>(static_cast<std::size_t>(frames), 0.01f), 44100, 1,
                                 AudioFile::Format::flac24));
    if (sidecar) test::writeFile(folder / ".metadata" / (clip.stem().string() + ".json"), sidecar->dump());
    return clip;
}

json sidecarOf(const std::filesystem::path& clip) {
    return json::parse(test::readFile(clip.parent_path() / ".metadata" / (clip.stem().string() + ".json")));
}

// The comment as the file manager reads it, through getfattr.
std::string getxattrText(const std::filesystem::path& clip) {
    const std::string command = "getfattr --only-values -n user.xdg.comment '" + clip.string() + "' 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string text;
    char buffer[512];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, count);
    ::pclose(pipe);
    return text;
}

std::vector<std::string> tagNames(const std::filesystem::path& clip) {
    std::vector<std::string> names;
    for (const auto& tag : FinderTags::read(clip)) names.push_back(tag.name);
    return names;
}

TEST(ClipSoundsCommand, NamesUnnamedClipsOutsideSiblings) {
    test::TempDir folder("classify");
    NamedClassifier classifier;
    classifier.byFrames = {{4410, {{"dog", 0.61234}, {"speech", 0.2}}}};
    const auto unnamed = clipWith(folder.path(), "a.flac", 4410, json::object());
    const auto deeper = clipWith(folder / "deeper", "b.flac", 4410, json::object());
    const auto sibling = clipWith(folder / "Siblings", "c.flac", 4410, json::object());
    const auto named = clipWith(folder.path(), "d.flac", 4410, json{{"sounds", json::array()}});
    const auto silent = clipWith(folder.path(), "e.flac", 2205, json::object());
    Streams streams;
    const ClipSoundsCommand::Services services{&classifier, folder / "root", streams.out, streams.err};
    EXPECT_EQ(ClipSoundsCommand::run({"--apple-tag"}, services), std::nullopt);
    EXPECT_EQ(ClipSoundsCommand::run({"--classify-clips", folder.path().string()}, services), 0);
    EXPECT_EQ(Streams::text(streams.out),
              "Named the sounds in 2 clips. Run burlix-ctl comments to show them in the file manager.\n");
    const json expected = json::parse(R"([{"label":"dog","confidence":0.612},{"label":"speech","confidence":0.2}])");
    EXPECT_EQ(sidecarOf(unnamed)["sounds"], expected);
    EXPECT_EQ(sidecarOf(deeper)["sounds"], expected);
    EXPECT_FALSE(sidecarOf(sibling).contains("sounds"));
    EXPECT_EQ(sidecarOf(named)["sounds"], json::array());
    EXPECT_FALSE(sidecarOf(silent).contains("sounds"));
}

TEST(AppleTagCommand, TranscribesTagsAndCommentsEveryClipInPathOrder) {
    test::InstalledClipLocks locks;
    test::TempDir folder("appletag");
    test::requireUserXattrs(folder.path());
    NamedClassifier classifier;
    classifier.byFrames = {{4410, {{"speech", 0.7}, {"music", 0.1}}}, {6615, {{"speech", 0.3}}}};
    const auto speechScore = clipWith(folder.path(), "b.flac", 4410, json::object());
    const auto quiet = clipWith(folder.path(), "a.flac", 6615, json::object());
    const auto alreadyNamed = clipWith(folder.path(), "c.flac", 6615,
                                       json{{"sounds", json::parse(R"([{"label":"dog","confidence":0.5}])")},
                                            {"transcript", "say \"hi\" \\ there"}});
    const auto embedded = clipWith(folder.path(), "d.flac", 6615, std::nullopt);
    ASSERT_TRUE(FLACMetadata::writeVorbisComments({R"(BURLIX_METADATA_JSON={"sounds":[{"label":"dog","confidence":0.5}],"appleSpeech":0.9})"}, embedded, true));
    clipWith(folder.path(), ".hidden.flac", 4410, json::object());
    test::writeFile(folder / ".metadata" / "e.json", "not json");
    clipWith(folder.path(), "e.flac", 4410, std::nullopt);

    std::vector<std::string> transcribed;
    std::vector<ClipComments::Item> sent;
    Streams streams;
    AppleTagCommand::Services services;
    services.classifier = &classifier;
    services.transcribe = [&](const std::filesystem::path& clip) -> std::optional<std::string> {
        transcribed.push_back(clip.filename().string());
        return std::string("");
    };
    services.speechMaximum = [] { return 0.5; };
    services.sendComments = [&](const std::vector<ClipComments::Item>& items) {
        sent = items;
        return ClipComments::send(items);
    };
    services.out = streams.out;
    services.err = streams.err;
    EXPECT_EQ(AppleTagCommand::run({"--apple-tag", folder.path().string()}, services), 0);
    EXPECT_EQ(transcribed, (std::vector<std::string>{"a.flac", "b.flac", "d.flac"}))
        << "a named clip is transcribed only without a transcript";
    EXPECT_EQ(Streams::text(streams.out),
              "unreadable sidecar: e.json\nNamed 2 clips (2 already named), 3 tagged Speech, 4 file comments\n");
    EXPECT_TRUE(Streams::text(streams.err).empty());
    EXPECT_EQ(tagNames(speechScore), std::vector<std::string>{"Speech"});
    EXPECT_TRUE(tagNames(quiet).empty());
    EXPECT_EQ(tagNames(alreadyNamed), std::vector<std::string>{"Speech"});
    EXPECT_EQ(tagNames(embedded), std::vector<std::string>{"Speech"}) << "the new sidecar's stored score";
    EXPECT_EQ(sidecarOf(speechScore)["appleSpeech"], 0.7);
    EXPECT_EQ(sidecarOf(speechScore)["transcriptModel"], "apple-speech");
    EXPECT_EQ(sidecarOf(embedded)["appleSpeech"], 0.9);
    ASSERT_EQ(sent.size(), 4u);
    // The file manager reads the comment as it was composed, quotes and backslashes included.
    const auto comment = getxattrText(alreadyNamed);
    EXPECT_NE(comment.find("say \"hi\" \\ there"), std::string::npos) << comment;
    EXPECT_EQ(sidecarOf(alreadyNamed)["finderComment"], comment);
}

TEST(AppleTagCommand, WithoutAClassifierStillTranscribesAndReportsARefusedComment) {
    test::InstalledClipLocks locks;
    test::TempDir folder("appletag");
    test::requireUserXattrs(folder.path());
    for (int index = 0; index < 85; ++index) clipWith(folder.path(), fmt::format("{:03}.flac", index), 441, json::object());
    Streams streams;
    AppleTagCommand::Services services;
    ModelSoundClassifier unavailable([] { return std::shared_ptr<const RoviroModel>(); });
    services.classifier = &unavailable;
    services.transcribe = [](const std::filesystem::path&) -> std::optional<std::string> { return "words"; };
    services.speechMaximum = [] { return 1.0; };
    std::size_t batches = 0;
    services.sendComments = [&](const std::vector<ClipComments::Item>& items) {
        ClipComments::Services refusing = ClipComments::Services::standard();
        const auto set = refusing.setComment;
        refusing.setComment = [&, set](const std::filesystem::path& clip, std::string_view text)
            -> std::expected<void, PosixError> {
            if (clip.filename() == "041.flac") return std::unexpected(PosixError{EACCES});
            return set(clip, text);
        };
        ++batches;
        return ClipComments::send(items, refusing);
    };
    services.out = streams.out;
    services.err = streams.err;
    EXPECT_EQ(AppleTagCommand::run({"--apple-tag", "-f", folder.path().string()}, services), 1);
    const std::string out = Streams::text(streams.out);
    EXPECT_NE(out.find(": 75/85\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Named 0 clips (0 already named), 85 tagged Speech, 84 file comments\n"), std::string::npos) << out;
    EXPECT_EQ(Streams::text(streams.err),
              "burlix: the sound classifier's noise model cannot be loaded; the clips' sounds are not named\n");
    EXPECT_EQ(sidecarOf(folder / "000.flac")["transcript"], "words");
    EXPECT_FALSE(sidecarOf(folder / "000.flac").contains("sounds"));
    EXPECT_FALSE(sidecarOf(folder / "041.flac").contains("finderComment"));
    EXPECT_EQ(sidecarOf(folder / "084.flac")["finderComment"], getxattrText(folder / "084.flac"));
}

// The program names real clips with its own classifier: held-out speech, a pop and near silence.
TEST(SoundNamingModesProgram, AnswersAndNamesRealClipsWithTheStandardModel) {
    test::TempDir scratch("modes");
    test::TempDir home("home");
    const std::vector<std::string> variables{"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                             "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                             "XDG_DOCUMENTS_DIR=" + (home / "Documents").string()};
    const auto usage = test::runProgram({"--apple-tag", "-f"}, scratch.path(), variables);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "usage: Burlix --apple-tag [-f|--force] FOLDER…\n");
    const auto help = test::runProgram({"--apple-tag", "x", "--help"}, scratch.path(), variables);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage.out);
    const auto nothing = test::runProgram({"--classify-clips"}, scratch.path(), variables);
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.out, "Named the sounds in 0 clips. Run burlix-ctl comments to show them in the file manager.\n");
    EXPECT_EQ(nothing.err, "");

    const std::filesystem::path folder = home / "clips";
    std::filesystem::create_directories(folder / ".metadata");
    for (const char* name : {"speech", "pop", "silence"}) {
        test::writeShippedModelClip(name, folder / (std::string(name) + ".flac"));
        test::writeFile(folder / ".metadata" / (std::string(name) + ".json"), "{}");
    }
    const auto named = test::runProgram({"--classify-clips", folder.string()}, scratch.path(), variables);
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "Named the sounds in 3 clips. Run burlix-ctl comments to show them in the file manager.\n");
    struct Heard {
        const char* clip;
        const char* among;  // one of the three named sounds
        std::optional<bool> speech;  // "speech" named at 0.5 or more (not asked of the pop in its room)
    };
    for (const Heard& c : std::vector<Heard>{{"speech", "speech", true}, {"pop", "pop", std::nullopt}, {"silence", "silence", false}}) {
        const json sounds = sidecarOf(folder / (std::string(c.clip) + ".flac"))["sounds"];
        ASSERT_EQ(sounds.size(), 3u) << c.clip << ": " << sounds;
        bool among = false;
        double speech = 0;
        for (const json& sound : sounds) {
            among = among || sound["label"] == c.among;
            if (sound["label"] == "speech") speech = sound["confidence"].get<double>();
        }
        EXPECT_TRUE(among) << c.clip << ": " << sounds;
        if (c.speech) {
            EXPECT_EQ(speech >= 0.5, *c.speech) << c.clip << ": " << sounds;
        }
    }
}

}  // namespace burlix::SoundNamingModesTests_tests
