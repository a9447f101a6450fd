#pragma once
// The control server's model commands over a test controller and a model library whose catalogue
// a loopback server serves: the server reads that library and notes hand-picked models.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "BurlixCore/library/ModelLibraryFixture.h"
#include "tests/Burlix/app/TestController.h"

namespace burlix::test {

class ControlModelTest : public ModelLibraryTest {
protected:
    void SetUp() override {
        JournalRecovery::isReady = true;
        JournalRecovery::isQuitting = false;
        start();
        BurlixControlServer::currentLibrary = [this] { return &library(); };
        BurlixControlServer::liveModelChosenByHand = [this] { ++chosenByHand; };
    }
    void TearDown() override {
        BurlixControlServer::currentLibrary = nullptr;
        BurlixControlServer::liveModelChosenByHand = nullptr;
    }
    // Sends one line with the test controller and waits for its reply on the pumped main actor.
    json::Value ask(const std::string& line) {
        std::optional<json::Value> reply;
        BurlixControlServer::handle(line, &controller,
                                    BurlixControlServer::Completion([&reply](std::optional<json::Value> given) {
                                        reply = given.value_or(json::Value(nullptr));
                                    }));
        main_->pumpUntil([&] { return reply.has_value(); });
        return *reply;
    }

    TestController controller;
    int chosenByHand = 0;
};

}  // namespace burlix::test
