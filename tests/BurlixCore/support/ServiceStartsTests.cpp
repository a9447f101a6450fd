// The services whose start failed: each is said once, however often its retries fail, listed
// with its latest reason until it starts, and said again should it fail after that.
#include "BurlixCore/support/ServiceStarts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "Platform/Log.h"

namespace burlix {
namespace service_starts_tests {
namespace {

using Json = nlohmann::json;

TEST(ServiceStarts, AFailureIsSaidOnceAndListedUntilTheServiceStarts) {
    Log::Capture capture;
    EXPECT_EQ(ServiceStarts::failuresJSON(), Json::array());

    ServiceStarts::failed("speech-feed", "socket bind failed: EEXIST (File exists)");
    ServiceStarts::failedQuietly("event-socket", "socket folder unusable");
    ServiceStarts::failed("speech-feed", "socket bind failed: EADDRINUSE (Address already in use)");
    EXPECT_EQ(ServiceStarts::failuresJSON(),
              (Json{{{"service", "speech-feed"}, {"reason", "socket bind failed: EADDRINUSE (Address already in use)"}},
                    {{"service", "event-socket"}, {"reason", "socket folder unusable"}}}));

    ServiceStarts::started("speech-feed");
    ServiceStarts::started("never-failed");
    EXPECT_EQ(ServiceStarts::failuresJSON(),
              (Json{{{"service", "event-socket"}, {"reason", "socket folder unusable"}}}));
    ServiceStarts::failed("speech-feed", "socket folder unusable: ENOTDIR (Not a directory)");

    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "[Burlix] Service speech-feed didn't start: socket bind failed: EEXIST (File exists)",
                  "[Burlix] Service speech-feed didn't start: socket folder unusable: ENOTDIR (Not a directory)"}));
}

}  // namespace
}  // namespace service_starts_tests
}  // namespace burlix
