// The live clips that live-only disagreements wait for, whichever of the two comes first.
#include "Burlix/models/ShadowCaptureLedger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burlix {
namespace {

SavedPop clip(const std::string& name) { return SavedPop{name, name + ".json", std::nullopt, std::nullopt, std::nullopt}; }

// The clips (by file name, "none" for an absent one) each waiter heard, in calling order.
struct Heard {
    std::vector<std::string> clips;
    ShadowCaptureLedger::Callback waiter(const std::string& tag) {
        return [this, tag](const std::optional<SavedPop>& saved) {
            clips.push_back(tag + ":" + (saved ? saved->audioURL.string() : "none"));
        };
    }
};

TEST(ShadowCaptureLedger, WaitersHearTheClipNowOrAtCompletionInOrder) {
    ShadowCaptureLedger ledger;
    Heard heard;
    ledger.whenComplete("pop", 1.0, heard.waiter("a"));
    ledger.whenComplete("pop", 1.0, heard.waiter("b"));
    ledger.whenComplete("pop", 1.0000001, heard.waiter("other time"));
    EXPECT_TRUE(heard.clips.empty());
    ledger.complete("pop", 1.0, clip("one.flac"));
    EXPECT_EQ(heard.clips, (std::vector<std::string>{"a:one.flac", "b:one.flac"}));

    // After completion a waiter hears at once; a second completion replaces the clip silently.
    ledger.whenComplete("pop", 1.0, heard.waiter("late"));
    ledger.complete("pop", 1.0, std::nullopt);
    ledger.whenComplete("pop", 1.0, heard.waiter("later"));
    EXPECT_EQ(heard.clips, (std::vector<std::string>{"a:one.flac", "b:one.flac", "late:one.flac", "later:none"}));
}

TEST(ShadowCaptureLedger, KeepsTheNewest256Completions) {
    ShadowCaptureLedger ledger;
    for (int index = 0; index < 300; ++index) ledger.complete("pop", index, clip(std::to_string(index)));
    EXPECT_EQ(ledger.size(), ShadowCaptureLedger::maximumCompleted);
    Heard heard;
    ledger.whenComplete("pop", 43, heard.waiter("forgotten"));
    ledger.whenComplete("pop", 44, heard.waiter("kept"));
    EXPECT_EQ(heard.clips, (std::vector<std::string>{"kept:44"}));
}

}  // namespace
}  // namespace burlix
