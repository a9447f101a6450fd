#pragma once
// A model library in a scratch folder, its trained-model slot beside it, a catalogue served by a
// loopback HTTP server, and the main actor pumped by the test.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/library/ModelSlotFixture.h"
#include "support/ExecutorPump.h"
#include "support/LoopbackHttpServer.h"

namespace burlix::test {

// The served files of one model, as a catalogue holds them.
struct ServedModel {
    std::string manifest;
    std::string weights;
    std::optional<std::string> card = {};
};

inline ServedModel servedModel(const std::string& tag, const std::string& name, std::optional<std::string> card = {}) {
    auto fixture = taggedModel(tag, name);
    return ServedModel{fixture.manifest.dump(), fixture.weights, std::move(card)};
}

inline std::string cardJSON(const std::string& name, const std::string& extra = "") {
    return "{\"name\":" + nlohmann::json(name).dump() + extra + "}";
}

class ModelLibraryTest : public ::testing::Test {
private:
    // Declared before the server: its threads answer from these from the moment it starts until
    // it is destroyed, so they are constructed before it and destroyed after it.
    std::mutex mutex_;
    std::map<std::string, LoopbackHttpServer::Reply> replies_;

protected:
    ModelLibraryTest()
        : server_([this](const std::string& path) { return answer(path); }),
          main_(std::make_shared<ExecutorPump>()) {
        MainActor::install(main_);
        ModelLibrary::writeFileAtomically = [](std::string_view bytes, const std::filesystem::path& path) {
            return RoviroModel::writeManifestAtomically(bytes, path);
        };
    }
    ~ModelLibraryTest() override {
        library_.reset();
        MainActor::install(nullptr);
        ModelLibrary::writeFileAtomically = nullptr;
        ModelLibrary::invalidateCalibration = nullptr;
        ModelLibrary::stepHook = nullptr;
    }

    std::filesystem::path root() const { return folder_ / "Library"; }
    std::filesystem::path trained() const { return folder_ / "Trained"; }

    // What the server answers under the catalogue's address; anything else is a 404.
    void serve(const std::string& path, LoopbackHttpServer::Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    void serveModel(const std::string& encodedName, const ServedModel& model) {
        serve("/" + encodedName + "/RoviroTrainedModelManifest.json", {.body = model.manifest});
        serve("/" + encodedName + "/RoviroTrainedModelWeights.bin", {.body = model.weights});
        if (model.card) serve("/" + encodedName + "/card.json", {.body = *model.card});
    }

    ModelLibrary& start() {
        library_ = ModelLibrary::make(root(), trained(), server_.url(), session_);
        return *library_;
    }
    ModelLibrary& library() { return *library_; }

    // Runs an asynchronous operation to its end on the pumped main actor.
    bool run(void (ModelLibrary::*operation)(std::string, std::move_only_function<void(bool)>), const std::string& name) {
        std::optional<bool> result;
        (library_.get()->*operation)(name, [&result](bool succeeded) { result = succeeded; });
        main_->pumpUntil([&] { return result.has_value(); });
        return *result;
    }
    void refresh() {
        bool done = false;
        library_->refreshCatalog([&done] { done = true; });
        main_->pumpUntil([&] { return done; });
    }

    std::vector<std::string> installedNames() const {
        std::vector<std::string> names;
        for (const auto& card : *library_->installed) names.push_back(card.name);
        return names;
    }
    static std::vector<std::string> namesOf(const std::vector<ModelCard>& cards) {
        std::vector<std::string> names;
        for (const auto& card : cards) names.push_back(card.name);
        return names;
    }

    ManifestWriter writer_;
    TempDir folder_{"library"};
    LoopbackHttpServer server_;
    Http::Session session_;
    std::shared_ptr<ExecutorPump> main_;
    std::shared_ptr<ModelLibrary> library_;

private:
    LoopbackHttpServer::Reply answer(const std::string& path) {
        std::lock_guard lock(mutex_);
        const auto found = replies_.find(path);
        return found != replies_.end() ? found->second : LoopbackHttpServer::Reply{.status = 404, .body = "none"};
    }
};

}  // namespace burlix::test
