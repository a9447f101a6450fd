#include "Burlix/models/ShadowDayAttachments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Platform/Log.h"
#include "tests/Burlix/models/ShadowDayFixture.h"

namespace burlix {
namespace shadow_day_attachments_tests {
namespace {

namespace fs = std::filesystem;
using namespace ShadowDay;
using Outcome = ShadowPairing::Outcome;

class ShadowDayAttachments : public test::ShadowDayFixture {
protected:
    Event event(Outcome outcome, double uptime, std::optional<JournalClipReference> clipReference = std::nullopt) {
        return Event{.at = date(1), .uptime = uptime, .sound = "pop", .outcome = outcome, .live = "standard",
                     .confidence = 0.5f, .clip = std::move(clipReference)};
    }
    Attachment attachment(std::string model, Outcome outcome, double uptime, const fs::path& url) {
        return Attachment{.eventID = Uuid::random(), .model = std::move(model), .sound = "pop", .uptime = uptime,
                          .outcome = outcome, .clip = reference(url)};
    }
    // Writes attachment files under the given names, so that the listing order is known.
    void store(const std::string& name, const Attachment& stored) {
        ASSERT_TRUE(DurableIO::write(*json::compact(stored.toJSON()), attachmentFolder(journalState, "2026-01-05") / name));
    }
};

TEST_F(ShadowDayAttachments, FileNamesFollowTheKey) {
    EXPECT_EQ(uptimeText(512), "512.0");
    EXPECT_EQ(uptimeText(0.1), "0.1");
    EXPECT_EQ(uptimeText(1234.5678), "1234.5678");
    const fs::path url = clip("2026-01-05/pop-1.flac");
    Attachment first = attachment("expanded", Outcome::liveOnly, 512, url);
    EXPECT_EQ(attachmentFileName(first), JournalClipReference::hash("expanded/pop/512.0/liveOnly") + ".json");
    Attachment other = first;
    other.eventID = Uuid::random();
    other.clip = reference(clip("2026-01-05/pop-2.flac"));
    EXPECT_EQ(attachmentFileName(other), attachmentFileName(first)) << "the later attachment replaces the earlier";
    EXPECT_EQ(Attachment::fromJSON(first.toJSON()), first);
}

TEST_F(ShadowDayAttachments, FoldMatchesEventsByModelSoundOutcomeAndUptime) {
    const fs::path a = clip("2026-01-05/pop-a.flac");
    const fs::path b = clip("2026-01-05/pop-b.flac");
    const fs::path kept = clip("2026-01-05/pop-kept.flac");
    struct Case {
        const char* name;
        bool primary;
        std::vector<std::pair<std::string, Attachment>> files;
        Event event;
        bool sound;  // the event is a shadow sound
        std::optional<JournalClipReference> expected;
    };
    const Case cases[] = {
        {"exact uptime", true, {{"1.json", attachment("expanded", Outcome::liveOnly, 10.25, a)}},
         event(Outcome::liveOnly, 10.25), false, reference(a)},
        {"any uptime difference on a primary day", true,
         {{"1.json", attachment("expanded", Outcome::liveOnly, 10.250001, a)}}, event(Outcome::liveOnly, 10.25), false,
         std::nullopt},
        {"another outcome", true, {{"1.json", attachment("expanded", Outcome::shadowOnly, 10, a)}},
         event(Outcome::liveOnly, 10), false, std::nullopt},
        {"silent day, other model 0.1 s away", false, {{"1.json", attachment("standard", Outcome::shadowOnly, 10.1, a)}},
         event(Outcome::shadowOnly, 10), false, reference(a)},
        {"silent day, other model 0.2 s away", false, {{"1.json", attachment("standard", Outcome::shadowOnly, 10.2, a)}},
         event(Outcome::shadowOnly, 10), false, std::nullopt},
        {"silent day, nearby never replaces a clip", false,
         {{"1.json", attachment("standard", Outcome::shadowOnly, 10.1, a)}}, event(Outcome::shadowOnly, 10, reference(kept)),
         false, reference(kept)},
        {"own model's exact match replaces a clip", false,
         {{"1.json", attachment("expanded", Outcome::shadowOnly, 10, a)}}, event(Outcome::shadowOnly, 10, reference(kept)),
         false, reference(a)},
        {"later file wins", true,
         {{"1.json", attachment("expanded", Outcome::liveOnly, 10, a)}, {"2.json", attachment("expanded", Outcome::liveOnly, 10, b)}},
         event(Outcome::liveOnly, 10), false, reference(b)},
        {"a file without the json extension is ignored", true,
         {{"1.txt", attachment("expanded", Outcome::liveOnly, 10, a)}}, event(Outcome::liveOnly, 10), false, std::nullopt},
        {"shadow sound of the day's model", true, {{"1.json", attachment("expanded", Outcome::shadowSound, 10, a)}},
         event(Outcome::shadowSound, 10), true, reference(a)},
        {"shadow sound of another model", true, {{"1.json", attachment("standard", Outcome::shadowSound, 10, a)}},
         event(Outcome::shadowSound, 10), true, std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(journalState);
        for (const auto& [name, stored] : testCase.files) store(name, stored);
        Day day = Day::fresh("2026-01-05", "expanded", testCase.primary);
        if (testCase.sound) day.shadowSounds = std::vector<Event>{testCase.event};
        else day.disagreements.push_back(testCase.event);
        ASSERT_TRUE(applyAttachments(day, journalState));
        const Event& folded = testCase.sound ? day.shadowSounds->at(0) : day.disagreements.at(0);
        EXPECT_EQ(folded.clip, testCase.expected);
    }
}

TEST_F(ShadowDayAttachments, ADamagedFileIsSetAsideAndTheFoldGoesOn) {
    const fs::path a = clip("2026-01-05/pop-a.flac");
    store("2.json", attachment("expanded", Outcome::liveOnly, 10, a));
    test::writeFile(attachmentFolder(journalState, "2026-01-05") / "1.json", "{not json");
    Day day = Day::fresh("2026-01-05", "expanded", true);
    day.disagreements.push_back(event(Outcome::liveOnly, 10));
    Log::Capture lines;
    ASSERT_TRUE(applyAttachments(day, journalState));
    EXPECT_EQ(day.disagreements[0].clip, reference(a));
    EXPECT_FALSE(fs::exists(attachmentFolder(journalState, "2026-01-05") / "1.json"));
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(attachmentFolder(journalState, "2026-01-05"))) {
        aside += entry.path().filename().string().starts_with("1.json.damaged-");
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(lines.lines().size(), 1u);
}

}  // namespace
}  // namespace shadow_day_attachments_tests
}  // namespace burlix
