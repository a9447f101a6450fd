#include "Burlix/clips/ClipFolderViews.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/clips/DSStoreFile.h"
#include "Platform/Process.h"
#include "Platform/PropertyList.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_folder_views_tests {
namespace {

namespace fs = std::filesystem;
using JSON = nlohmann::json;
using Record = DSStoreFile::Record;

DSStoreFile readStore(const fs::path& parent) {
    auto file = DSStoreFile::read(test::readFile(parent / ".DS_Store"));
    EXPECT_TRUE(file) << (file ? "" : file.error().description);
    return file ? *file : DSStoreFile{};
}

void writeStore(const fs::path& parent, const DSStoreFile& file) { test::writeFile(parent / ".DS_Store", *file.encoded()); }

const Record* find(const DSStoreFile& file, const std::string& name, const std::string& code) {
    for (const Record& record : file.records) {
        if (record.name == name && record.code == code) return &record;
    }
    return nullptr;
}

JSON viewIn(const Record& record) { return *PropertyList::value(std::string_view(record.value).substr(4)); }

Record lsvC(const std::string& name, const JSON& view) { return Record::blob(name, "lsvC", *PropertyList::binary(view)); }

TEST(ClipFolderViews, AFolderWithoutAStoreGetsTheThreeRecordsAndPlistutilReadsThem) {
    test::TempDir clips;
    fs::create_directories(clips / "2026-01-02");
    const auto stamped = ClipFolderViews::stamp(clips / "2026-01-02");
    ASSERT_TRUE(stamped) << stamped.error().description;
    EXPECT_TRUE(*stamped);
    const DSStoreFile file = readStore(clips.path());
    ASSERT_EQ(file.records.size(), 3u);
    EXPECT_EQ(file.headerTail, DSStoreFile::defaultHeaderTail);
    EXPECT_EQ(viewIn(*find(file, "2026-01-02", "lsvC")), ClipFolderViews::defaultView());
    const JSON keyed = viewIn(*find(file, "2026-01-02", "lsvp"));
    EXPECT_EQ(keyed["columns"].size(), 9u);
    EXPECT_FALSE(keyed["columns"].contains("ubiquity"));
    EXPECT_EQ(keyed["columns"]["comments"], (JSON{{"ascending", true}, {"visible", true}, {"width", 272}, {"index", 7}}));
    EXPECT_EQ(find(file, "2026-01-02", "vSrn")->value, std::string("\0\0\0\1", 4));
    struct stat status {};
    ASSERT_EQ(::stat((clips / ".DS_Store").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    // The outside tool reads the blob as the same property list.
    const fs::path blob = clips / "lsvC.plist";
    test::writeFile(blob, find(file, "2026-01-02", "lsvC")->value.substr(4));
    Process::Options options;
    options.executable = "/usr/bin/plistutil";
    options.arguments = {"-i", blob.string(), "-f", "xml"};
    options.environment = Process::currentEnvironment();
    options.timeLimitSeconds = 30;
    options.outputLimit = 1 << 20;
    const auto plistutil = Process::run(options);
    if (!plistutil) GTEST_SKIP() << "plistutil is not installed";
    EXPECT_TRUE(plistutil->succeeded());
    EXPECT_NE(plistutil->output.find("<string>dateModified</string>"), std::string::npos);
    EXPECT_NE(plistutil->output.find("<key>axTextSize</key>\n\t<real>16"), std::string::npos) << plistutil->output;
}

TEST(ClipFolderViews, ARightViewIsLeftUntouchedAndAWrongOneIsCorrectedKeepingItsOwnSettings) {
    test::TempDir clips;
    fs::create_directories(clips / "right");
    fs::create_directories(clips / "byName");
    JSON byName = ClipFolderViews::defaultView();
    byName["sortColumn"] = "name";
    byName["scrollPositionY"] = 12.0;
    byName["columns"] = JSON::array({JSON{{"identifier", "name"}, {"ascending", true}, {"visible", true}, {"width", 500}},
                                     JSON{{"identifier", "dateModified"}, {"ascending", true}, {"visible", false}, {"width", 90}},
                                     JSON{{"identifier", "custom"}, {"visible", true}}});
    DSStoreFile file;
    file.records = {lsvC("right", ClipFolderViews::defaultView()), Record::blob("right", "lsvp", "x"),
                    Record{"right", "vSrn", "long", std::string("\0\0\0\1", 4)}, lsvC("byName", byName),
                    Record{"byName", "icvp", "bool", "\1"}, Record{"other", "Iloc", "comp", std::string(8, 'z')}};
    writeStore(clips.path(), file);
    const std::string before = test::readFile(clips / ".DS_Store");

    EXPECT_EQ(ClipFolderViews::stamp(clips / "right"), false);
    EXPECT_EQ(test::readFile(clips / ".DS_Store"), before);

    EXPECT_EQ(ClipFolderViews::stamp(clips / "byName"), true);
    const DSStoreFile after = readStore(clips.path());
    const JSON view = viewIn(*find(after, "byName", "lsvC"));
    EXPECT_EQ(view["sortColumn"], "dateModified");
    EXPECT_FALSE(view.contains("scrollPositionY"));
    EXPECT_EQ(view["columns"][0]["width"], 500);
    EXPECT_EQ(view["columns"][1], (JSON{{"identifier", "dateModified"}, {"ascending", false}, {"visible", true}, {"width", 90}}));
    EXPECT_EQ(view["columns"][2]["identifier"], "custom");
    EXPECT_EQ(view["columns"][3]["identifier"], "comments");
    EXPECT_TRUE(ClipFolderViews::isRight(view));
    EXPECT_TRUE(find(after, "byName", "icvp") && find(after, "other", "Iloc") && find(after, "byName", "vSrn"));
}

TEST(ClipFolderViews, ANewFolderTakesTheLatestRightSiblingAndBrokenViewsCountAsNone) {
    test::TempDir clips;
    JSON early = ClipFolderViews::defaultView();
    early["iconSize"] = 32.0;
    JSON late = ClipFolderViews::defaultView();
    late["iconSize"] = 64.0;
    JSON wrongLatest = ClipFolderViews::defaultView();
    wrongLatest["sortColumn"] = "name";
    DSStoreFile file;
    file.records = {lsvC("2026-01-01", early), lsvC("2026-01-02", late), lsvC("2026-01-09", wrongLatest),
                    Record::blob("2026-01-03", "lsvC", "ab"), Record{"2026-01-03", "lsvC", "long", std::string(4, '\0')}};
    writeStore(clips.path(), file);
    fs::create_directories(clips / "2026-01-03");
    const auto stamped = ClipFolderViews::stamp(clips / "2026-01-03");
    ASSERT_TRUE(stamped) << stamped.error().description;
    EXPECT_EQ(viewIn(*find(readStore(clips.path()), "2026-01-03", "lsvC"))["iconSize"], 64.0);
}

TEST(ClipFolderViews, ADamagedStoreOrAProtectedFolderFailsAndStaysUntouched) {
    test::TempDir clips;
    fs::create_directories(clips / "2026-01-02");
    test::writeFile(clips / ".DS_Store", "not a store at all, but long enough to look at");
    const auto damaged = ClipFolderViews::stamp(clips / "2026-01-02");
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().description.find("not a buddy file"), std::string::npos);
    EXPECT_EQ(test::readFile(clips / ".DS_Store"), "not a store at all, but long enough to look at");
    const auto result = ClipFolderViews::apply(clips.path());
    EXPECT_EQ(result.written, 0);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->starts_with("[Burlix] clip folder view failed domain=0 code=1 detection=none")) << *result.error;

    fs::create_directories(clips / ".untrimmed" / "x");
    EXPECT_EQ(ClipFolderViews::stamp(clips / ".untrimmed" / "x").error().error, ClipFileError::posix(EPERM));
}

TEST(ClipFolderViews, DayFoldersAreDigitPatternsAndTheirDirectSubfoldersInNameOrder) {
    test::TempDir clips;
    for (const char* folder : {"2026-13-40/b", "2026-13-40/a/deeper", "2026-13-40/.metadata", "2026-01-02",
                               "2026-1-02", "Shadow", "2026-\xD9\xA1\xD9\xA1-01", "2026-01-02/.untrimmed"}) {
        fs::create_directories(clips / folder);
    }
    test::writeFile(clips / "2026-01-02" / "file.flac", "x");
    const auto folders = ClipFolderViews::clipFolders(clips.path());
    EXPECT_EQ(folders, (std::vector<fs::path>{clips / "2026-01-02", clips / "2026-13-40", clips / "2026-13-40" / "a",
                                              clips / "2026-13-40" / "b"}));
    const auto result = ClipFolderViews::apply(clips.path());
    EXPECT_EQ(result.written, 4);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(ClipFolderViews::apply(clips.path()).written, 0);  // already right

    // A pass that a quit asked to stop stamps no further folder.
    fs::create_directories(clips / "2026-01-05");
    std::stop_source quit;
    quit.request_stop();
    EXPECT_EQ(ClipFolderViews::apply(clips.path(), quit.get_token()).written, 0);
    EXPECT_EQ(ClipFolderViews::apply(clips.path()).written, 1);
}

TEST(ClipFolderViews, PlaceholderDatesWakeWithinOneSecondOnly) {
    test::TempDir clips;
    struct Case {
        const char* folder;
        long seconds;
        long nanoseconds;
        bool wakes;
    };
    const std::vector<Case> cases = {{"2026-01-02", 978307200, 500'000'000, true},
                                     {"2026-01-03", 978307199, 500'000'000, true},
                                     {"2026-01-04", 978307201, 0, false},
                                     {"Other", 978307200, 0, false}};
    for (const Case& c : cases) {
        const fs::path folder = clips / c.folder;
        fs::create_directories(folder);
        const struct timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
        ClipFolderViews::wakePlaceholderDates(folder);
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec != c.seconds, c.wakes) << c.folder;
    }
}

TEST(ClipFolderViews, MakeCreatesTheFolderWithItsRecords) {
    test::TempDir clips;
    ClipFolderViews::make(clips / "2026-01-02" / "Horse Singles");
    EXPECT_TRUE(fs::is_directory(clips / "2026-01-02" / "Horse Singles"));
    EXPECT_TRUE(find(readStore(clips / "2026-01-02"), "Horse Singles", "lsvC"));
}

}  // namespace
}  // namespace clip_folder_views_tests
}  // namespace burlix
