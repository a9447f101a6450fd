// The adapter between published state and pages: a burst of publications makes one refresh per
// event-loop turn, and whichever of owner and adapter goes first, nothing dangles.
#include "Burlix/ui/PublishedAdapter.h"

#include <gtest/gtest.h>

#include <memory>

#include <QCoreApplication>

namespace burlix {
namespace published_adapter_tests {
namespace {

struct Owner {
    Published<int> count{0};
    Published<std::string> title;
    ChangeNotice changed;
};

class PublishedAdapterTest : public ::testing::Test {
protected:
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QCoreApplication application{argc, argv};
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    int refreshes = 0;

    std::unique_ptr<PublishedAdapter> watching() {
        auto adapter = std::make_unique<PublishedAdapter>();
        adapter->watch(owner, owner->count);
        adapter->watch(owner, owner->title);
        adapter->watch(owner, owner->changed);
        adapter->changed.subscribe([this] { ++refreshes; });
        return adapter;
    }
};

TEST_F(PublishedAdapterTest, ABurstOfPublicationsRefreshesOncePerTurn) {
    auto adapter = watching();
    for (int i = 0; i < 100; ++i) owner->count.set(i);
    owner->title.set("Cluck");
    owner->changed.send();
    EXPECT_EQ(refreshes, 0) << "not inside the publication";
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 1) << "nothing new, no refresh";
    owner->changed.send();
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 2);
}

TEST_F(PublishedAdapterTest, WhicheverGoesFirstNothingDangles) {
    // The adapter goes first, with a refresh pending: it unsubscribes and the refresh is dropped.
    auto adapter = watching();
    owner->count.set(1);
    adapter.reset();
    owner->count.set(2);
    owner->changed.send();
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 0);

    // The owner goes first: the adapter's end touches nothing of it.
    adapter = watching();
    owner->count.set(3);
    owner.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 1) << "what was published before the owner went still refreshes";
    adapter.reset();
}

}  // namespace
}  // namespace published_adapter_tests
}  // namespace burlix
