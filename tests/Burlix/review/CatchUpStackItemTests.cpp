// The stack's records and the pure rules over them: detections, identities, the privacy filter,
// the durable review check, offer matching and merging, and the JSON the files and payloads use.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Burlix/review/CatchUpStackItem.h"
#include "Burlix/review/PendingVerdictsStore.h"
#include "Burlix/review/VerdictLog.h"
#include "Platform/Text.h"

namespace burlix {
namespace catch_up_stack_item_tests {
namespace {

using namespace CatchUpStackItem;

Clock::Date at(double extraSeconds) {
    return *text::parseISO8601("2026-03-01T12:00:00Z") + std::chrono::microseconds(std::llround(extraSeconds * 1e6));
}

Item card(double offset = 0, std::optional<Uuid> id = std::nullopt, std::string sound = "cluck") {
    Item item;
    item.sound = std::move(sound);
    item.detectedAt = at(offset);
    item.buttons = {DetectionVerdict::truePositive, DetectionVerdict::unsure};
    item.model = "standard";
    item.detectionID = id;
    return item;
}

const std::string privateModel = "Ada's Kitchen Model";

TEST(CatchUpStackItemTest, DetectionsAndIdentitiesOfACard) {
    Item single = card();
    EXPECT_EQ(detections(single), std::vector<Clock::Date>{at(0)});
    single.sequenceDetections = std::vector<Clock::Date>{at(0.04), at(0.5)};
    EXPECT_EQ(detections(single), (std::vector<Clock::Date>{at(0), at(0.5)}));

    Item sequence = card(0, Uuid::random());
    sequence.modelName = "Standard";
    // The identity at the card's own time carries its identifier and model name.
    const MemberIdentity own = identity(sequence, at(0));
    EXPECT_EQ(own.detectionID, sequence.detectionID);
    EXPECT_EQ(own.modelName, "Standard");
    EXPECT_EQ(own.detectedAtSeconds, unixSeconds(at(0)));

    MemberIdentity member{at(1), "standard", std::nullopt, std::nullopt, 99.0};
    sequence.sequenceIdentities = std::vector<MemberIdentity>{member};
    EXPECT_EQ(identity(sequence, at(1.002)), member);  // 2 ms: the member itself
    const MemberIdentity made = identity(sequence, at(1.003));
    EXPECT_EQ(made.detectedAt, at(1.003));
    EXPECT_FALSE(made.detectionID);
    EXPECT_FALSE(made.modelName);
}

TEST(CatchUpStackItemTest, PrivacyFilterDropsTextsAndPrivateNamesOrTheWholeItem) {
    Item rich = card();
    rich.note = "n";
    rich.timing = "t";
    rich.progress = "p";
    rich.modelName = privateModel;
    rich.sequenceIdentities = std::vector<MemberIdentity>{{at(0), privateModel, "standard", std::nullopt, std::nullopt}};
    const std::optional<Item> kept = safe(rich);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->note || kept->timing || kept->progress || kept->modelName);
    EXPECT_FALSE((*kept->sequenceIdentities)[0].model);
    EXPECT_EQ((*kept->sequenceIdentities)[0].modelName, "standard");

    Item badSound = card(0, std::nullopt, "Cluck 2026-03-01 12.00.00");
    Item badModel = card();
    badModel.model = privateModel;
    EXPECT_FALSE(safe(badSound));
    EXPECT_FALSE(safe(badModel));
    EXPECT_EQ(sanitizedItems({}).value().size(), 0u);
    EXPECT_FALSE(sanitizedItems({card(), badModel}));
    std::size_t dropped = 0;
    EXPECT_EQ(safeItems({card(), badModel, card(1)}, dropped).size(), 2u);
    EXPECT_EQ(dropped, 1u);
}

TEST(CatchUpStackItemTest, ItemJSONNeedsButtonsNotNotesAndRefusesNonFiniteNumbers) {
    Item item = card(0, Uuid::random());
    item.confidence = 0.9f;
    item.sequenceDetections = std::vector<Clock::Date>{at(0.5)};
    const json::Value encoded = item.toJSON();
    EXPECT_EQ(Item::fromJSON(encoded).value(), item);
    EXPECT_EQ(encoded["detectedAt"].get<double>(), referenceDateSeconds(at(0)));
    EXPECT_EQ(encoded["buttons"], (json::Value{"true_positive", "unsure"}));

    json::Value withoutButtons = encoded;
    withoutButtons.erase("buttons");
    EXPECT_FALSE(Item::fromJSON(withoutButtons));
    json::Value badButton = encoded;
    badButton["buttons"] = json::Value{"maybe"};
    EXPECT_FALSE(Item::fromJSON(badButton));
    EXPECT_FALSE(encoded.contains("note"));

    item.confidence = std::nanf("");
    EXPECT_FALSE(item.encoded());
}

TEST(CatchUpStackItemTest, OperationJSONHasExactlyTheRequiredKeysWhenNothingIsOptional) {
    PendingVerdictsStore::Operation operation;
    operation.id = Uuid::random();
    operation.sound = "cluck";
    operation.detectedAt = at(0);
    operation.model = "standard";
    operation.verdict = DetectionVerdict::falsePositive;
    operation.requestedAt = at(5);
    json::Value encoded = operation.toJSON();
    std::vector<std::string> keys;
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"detectedAt", "id", "model", "requestedAt", "sound", "verdict"}));
    EXPECT_EQ(PendingVerdictsStore::Operation::fromJSON(encoded).value(), operation);
    encoded["verdict"] = "maybe";
    EXPECT_FALSE(PendingVerdictsStore::Operation::fromJSON(encoded));
}

TEST(CatchUpStackItemTest, DurableReviewMatchesByIdentifierOrWithinThreeMilliseconds) {
    const Uuid id = Uuid::random();
    auto skip = [](std::optional<Uuid> detectionID, double offset, std::string sound = "cluck") {
        VerdictRecord record;
        record.sound = std::move(sound);
        record.detectedAt = at(offset);
        record.detectionID = detectionID;
        return record;
    };
    auto pending = [](std::optional<Uuid> detectionID, double offset) {
        PendingVerdictsStore::Operation operation;
        operation.id = Uuid::random();
        operation.sound = "cluck";
        operation.detectedAt = at(offset);
        operation.detectionID = detectionID;
        return operation;
    };
    struct Case {
        const char* name;
        Item item;
        std::vector<VerdictRecord> records;
        std::vector<PendingVerdictsStore::Operation> operations;
        bool reviewed;
    };
    Item sequence = card();
    sequence.sequenceDetections = std::vector<Clock::Date>{at(1)};
    const std::vector<Case> cases = {
        {"nothing logged", card(0, id), {}, {}, false},
        {"skip of the identifier", card(0, id), {skip(id, 9)}, {}, true},
        {"skip of the identifier, another sound", card(0, id), {skip(id, 0, "hiss")}, {}, false},
        {"skip of another identifier at the same time", card(0, id), {skip(Uuid::random(), 0)}, {}, false},
        {"record without identifier never matches an identified detection", card(0, id), {skip(std::nullopt, 0)}, {}, false},
        {"2 ms without identifier", card(), {skip(std::nullopt, 0.002)}, {}, true},
        {"2 ms before, without identifier", card(), {skip(std::nullopt, -0.002)}, {}, true},
        {"an identified record 1 ms from an unidentified detection", card(), {skip(id, 0.001)}, {}, true},
        {"4 ms without identifier", card(), {skip(std::nullopt, 0.004)}, {}, false},
        {"4 ms either side", card(), {skip(std::nullopt, -0.004), skip(std::nullopt, 0.004)}, {}, false},
        {"the same time, another sound", card(), {skip(std::nullopt, 0, "hiss")}, {}, false},
        {"one near among many", card(), {skip(std::nullopt, 5), skip(std::nullopt, -1), skip(std::nullopt, 0.001), skip(std::nullopt, 0.5)}, {}, true},
        {"one call of two logged", sequence, {skip(std::nullopt, 0)}, {}, false},
        {"both calls logged", sequence, {skip(std::nullopt, 0), skip(std::nullopt, 1)}, {}, true},
        {"one call logged, the other pending", sequence, {skip(std::nullopt, 1)}, {pending(std::nullopt, 0.001)}, true},
        {"pending by time", card(), {}, {pending(std::nullopt, 0.001)}, true},
        {"pending of the identifier", card(0, id), {}, {pending(id, 7)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isReviewed(c.item, c.records, c.operations), c.reviewed);
    }
    // One index answers for many items, each against all it holds.
    std::vector<VerdictRecord> all;
    for (const Case& c : cases) {
        if (c.operations.empty()) all.insert(all.end(), c.records.begin(), c.records.end());
    }
    const ReviewedIndex index(all, {});
    EXPECT_TRUE(index.reviewed(card(0, id)));
    EXPECT_TRUE(index.reviewed(card(5.0025)));
    EXPECT_TRUE(index.reviewed(sequence));
    EXPECT_FALSE(index.reviewed(card(0.0075)));
    EXPECT_FALSE(index.reviewed(card(0, Uuid::random())));
    EXPECT_FALSE(index.reviewed(card(0, std::nullopt, "horse")));
}

TEST(CatchUpStackItemTest, SameOfferByIdentifierElseWithinFiftyMilliseconds) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    // Two calls, at 0 and 1 s; the second's identifier is `a` when `identified`.
    auto twoCalls = [&](bool identified) {
        Item item = card(0, b);
        item.sequenceDetections = std::vector<Clock::Date>{at(1)};
        if (identified) item.sequenceIdentities = std::vector<MemberIdentity>{{at(1), "standard", std::nullopt, a, std::nullopt}};
        return item;
    };
    // One detection whose identifier is only its member's.
    Item member = card(0);
    member.sequenceIdentities = std::vector<MemberIdentity>{{at(0.001), "standard", std::nullopt, a, std::nullopt}};
    struct Case {
        const char* name;
        Item first, second;
        bool same;
    };
    const std::vector<Case> cases = {
        {"0.05 s apart without identifiers", card(0), card(0.05), true},
        {"0.051 s apart without identifiers", card(0), card(0.051), false},
        {"identifiers shared, times far apart", card(0, a), card(9, a), true},
        {"identifiers differ, equal times", card(0, a), card(0, b), false},
        {"one identifier only, equal times", card(0, a), card(0), true},
        {"other sound", card(0), card(0, std::nullopt, "pop"), false},
        {"a member's identifier", member, card(5, a), true},
        {"a member's identifier differs", member, card(0, b), false},
        {"the second call's identifier", twoCalls(true), card(7, a), true},
        {"the second call 0.04 s from an unidentified card", twoCalls(false), card(1.04), true},
        {"no call's identifier", twoCalls(true), card(1, Uuid::random()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sameOffer(c.first, c.second), c.same);
    }
}

TEST(CatchUpStackItemTest, MergeTakesTheRicherItemAndFillsWhatItLacks) {
    Item existing = card(0, Uuid::random());
    existing.note = "from the card";
    existing.confidence = 0.5f;
    Item incoming = card(0, existing.detectionID);
    incoming.calls = 2;
    incoming.timing = "0.4 s";
    incoming.confidence = 0.9f;
    EXPECT_EQ(richness(incoming), 5);
    const Item merged = mergeOffer(existing, incoming);
    EXPECT_EQ(merged.confidence, 0.9f);
    EXPECT_EQ(merged.note, "from the card");
    EXPECT_EQ(merged.calls, 2);
    // A tie keeps the existing card's own fields.
    Item tie = card(0, existing.detectionID);
    tie.confidence = 0.1f;
    EXPECT_EQ(mergeOffer(existing, tie).confidence, 0.5f);
}

TEST(CatchUpStackItemTest, MatchingItemIndexPicksTheClosestWithinFiftyMilliseconds) {
    struct Case {
        const char* name;
        std::vector<Item> items;
        double near;
        std::optional<std::size_t> index;
    };
    const std::vector<Case> cases = {
        {"two at 0.02 s", {card(0), card(0.04)}, 0.02, 0},
        {"exactly 0.05 s", {card(0)}, 0.05, 0},
        {"0.051 s", {card(0)}, 0.051, std::nullopt},
        {"other sound", {card(0, std::nullopt, "pop")}, 0, std::nullopt},
        {"the closer one", {card(0), card(0.03)}, 0.025, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchingItemIndex(c.items, "cluck", at(c.near)), c.index);
    }
}

TEST(CatchUpStackItemTest, ReviewStampRoundsHalvesAwayAndRefusesWhatDoesNotFit) {
    EXPECT_EQ(reviewStamp(0.0625), 63);
    EXPECT_EQ(reviewStamp(-0.0625), -63);
    EXPECT_FALSE(reviewStamp(1e17));
    EXPECT_FALSE(reviewStamp(std::nan("")));
}

}  // namespace
}  // namespace catch_up_stack_item_tests
}  // namespace burlix
