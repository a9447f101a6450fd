#pragma once
// An update framework whose answers the test scripts: it starts (or fails with the scripted
// error), counts background checks and the automatic-check flags handed to it, and keeps the
// bridge's delegate and can-check observer so the test can play the framework's callbacks.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Burlix/app/AppUpdater.h"

namespace burlix::test {

class ScriptedFramework final : public UpdateFramework {
public:
    struct Script {
        std::optional<Error> startError;
        bool checksAutomatically = true;
        int backgroundChecks = 0;
        std::vector<bool> automaticChecksSet;
        Delegate* delegate = nullptr;
        std::function<void(bool)> canCheckObserver;
    };
    explicit ScriptedFramework(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    std::expected<void, Error> start(Delegate& delegate) override {
        if (script_->startError) return std::unexpected(*script_->startError);
        script_->delegate = &delegate;
        return {};
    }
    bool automaticallyChecksForUpdates() const override { return script_->checksAutomatically; }
    void setAutomaticallyChecksForUpdates(bool checks) override {
        script_->checksAutomatically = checks;
        script_->automaticChecksSet.push_back(checks);
    }
    std::optional<Clock::Date> lastUpdateCheckDate() const override { return std::nullopt; }
    void checkForUpdatesInBackground() override { ++script_->backgroundChecks; }
    std::shared_ptr<void> observeCanCheckForUpdates(std::function<void(bool)> observer) override {
        observer(true);
        script_->canCheckObserver = std::move(observer);
        return std::make_shared<int>(0);
    }

private:
    std::shared_ptr<Script> script_;
};

}  // namespace burlix::test
