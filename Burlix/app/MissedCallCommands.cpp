#include "Burlix/app/MissedCallCommands.h"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"

namespace burlix::MissedCallCommands {

namespace {

// "token": a string the UUID parser accepts (either case); anything else gives none.
std::optional<Uuid> token(const json::Value& request) {
    const auto found = request.find("token");
    if (found == request.end() || !found->is_string()) return std::nullopt;
    return Uuid::parse(found->get_ref<const std::string&>());
}

}  // namespace

void prepare(ControlledController& controller, Reply done) {
    controller.prepareMissedCall(
        [done = std::move(done)](std::optional<ControlledController::PreparedMissedCall> prepared) {
            if (!prepared) return done(BurlixControlServer::failure(notPrepared));
            done(json::Value{{"ok", true},
                             {"token", prepared->token.uuidString()},
                             {"seconds", prepared->seconds},
                             {"horseCalls", prepared->horseCalls}});
        });
}

void discard(const json::Value& request, ControlledController& controller, Reply done) {
    const std::optional<Uuid> given = token(request);
    if (!given) return done(BurlixControlServer::failure(expectedToken));
    controller.discardMissedCall(*given, [done = std::move(done)](bool removed) {
        done(removed ? json::Value{{"ok", true}} : BurlixControlServer::failure(unknownToken));
    });
}

void save(const json::Value& request, bool commit, ControlledController& controller, Reply done) {
    const std::optional<Uuid> given = commit ? token(request) : std::nullopt;
    if (commit && !given) return done(BurlixControlServer::failure(expectedToken));
    auto reply = [done = std::move(done), commit](std::optional<json::Value> saved) {
        if (!saved) return done(BurlixControlServer::failure(commit ? notCommitted : notRecorded));
        json::Value answer{{"ok", true}};
        answer.update(*saved);
        done(std::move(answer));
    };
    if (commit) return controller.commitMissedCall(*given, std::move(reply));
    controller.recordMissedCall(std::move(reply));
}

}  // namespace burlix::MissedCallCommands
