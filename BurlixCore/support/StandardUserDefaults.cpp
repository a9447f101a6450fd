// The application's standard user defaults. Defined here rather than in the platform layer
// because where the file lives depends on the test run, which the platform does not know.
#include "BurlixCore/support/TestRun.h"
#include "Platform/Paths.h"
#include "Platform/UserDefaults.h"

namespace burlix {

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(TestRun::isActive() ? TestRun::home() / ".config" / "burlix" / "defaults.json"
                                                     : Paths::configHome() / "burlix" / "defaults.json");
    return defaults;
}

}  // namespace burlix
