#include "BurlixCore/support/NodeIdentity.h"

#include <algorithm>
#include <cctype>

#include "Platform/UserDefaults.h"
#include "Platform/Uuid.h"

namespace burlix::NodeIdentity {

const std::string& id() {
    static const std::string identifier = [] {
        UserDefaults& defaults = UserDefaults::standard();
        if (auto stored = defaults.string(preferenceKey)) return *stored;
        std::string fresh = Uuid::random().uuidString();
        std::ranges::transform(fresh, fresh.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A failed write still gives this process its identifier; the next one draws anew.
        (void)defaults.set(preferenceKey, fresh);
        return fresh;
    }();
    return identifier;
}

}  // namespace burlix::NodeIdentity
