// What the controller side hands the missed-call commands: the horse calls of a prepared
// window, and a save's reply.
#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/MissedCall.h"
#include "Burlix/app/MissedCallCommands.h"
#include "Burlix/app/MissedCallLocator.h"
#include "Platform/Dispatch.h"

namespace burlix::MissedCallCommands {

namespace {

json::Value candidateReply(const MissedCallLocator::Candidate& candidate) {
    std::string summary;
    if (candidate.heard) summary = candidate.heard->summary();
    if (summary.empty() && candidate.why) summary = *candidate.why;
    return json::Value{
        {"file", candidate.file ? candidate.file->filename().string() : std::string()},
        {"sound", candidate.sound},
        // A non-finite offset has no JSON number: the reply says 0 rather than failing whole.
        {"offset", std::isfinite(candidate.offset) ? candidate.offset : 0.0},
        {"score", candidate.score && std::isfinite(*candidate.score) ? json::Value(double(*candidate.score))
                                                                     : json::Value(nullptr)},
        {"summary", summary},
    };
}

}  // namespace

void listHorseCalls(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to,
                    std::function<void(std::vector<std::string>)> done) {
    listHorseCalls(from, to, std::move(done), MissedCall::HorseCallServices::standard());
}

void listHorseCalls(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to,
                    std::function<void(std::vector<std::string>)> done, MissedCall::HorseCallServices services) {
    // The listing reads the clip index and sidecars: off the main actor, while the reply waits.
    BurlixControlServer::commandThreads().run([from, to, done = std::move(done), services = std::move(services)] {
        std::vector<std::string> paths;
        for (const auto& clip : MissedCall::heardHorseCalls(from, to, 0, services)) paths.push_back(clip.string());
        MainActor::async([done, paths = std::move(paths)] { done(paths); });
    });
}

json::Value savedReply(const std::filesystem::path& fullClip, const MissedCallLocator::Explained* explained,
                       bool hotKey, bool hotKeyRegistered) {
    json::Value candidates = json::Value::array();
    if (explained != nullptr) {
        for (const auto& candidate : explained->candidates) candidates.push_back(candidateReply(candidate));
    }
    const std::filesystem::path folder = explained != nullptr ? explained->folder : fullClip.parent_path();
    return json::Value{{"folder", folder.string()},
                       {"candidates", std::move(candidates)},
                       {"hotKey", hotKey},
                       {"hotKeyRegistered", hotKeyRegistered}};
}

json::Value heldReply(const std::filesystem::path& folder, std::string_view reason, bool hotKey, bool hotKeyRegistered) {
    json::Value reply{{"folder", folder.string()},
                      {"candidates", json::Value::array()},
                      {"hotKey", hotKey},
                      {"hotKeyRegistered", hotKeyRegistered}};
    reply["held"] = true;
    reply["heldReason"] = std::string(reason);
    reply["message"] = "not saved yet: " + MissedCall::heldWait(reason);
    return reply;
}

}  // namespace burlix::MissedCallCommands
