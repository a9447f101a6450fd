// Desktop notices through the freedesktop Notifications service.
#include "Platform/DesktopNotifications.h"

#include <utility>
#include <vector>

#include "Platform/Process.h"

namespace burlix {

std::string gvariantStringLiteral(const std::string& text) {
    std::string literal = "'";
    for (const char byte : text) {
        if (byte == '\\' || byte == '\'') literal += '\\';
        literal += byte;
    }
    return literal + "'";
}

bool notifyDesktop(const std::string& application, const std::string& summary, const std::string& body,
                   int expireMilliseconds, double timeLimitSeconds) {
    const auto gdbus = Process::findOnPath("gdbus");
    if (!gdbus) return false;
    Process::Options options;
    options.executable = *gdbus;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
    options.arguments = {"call",
                         "--session",
                         "--dest",
                         "org.freedesktop.Notifications",
                         "--object-path",
                         "/org/freedesktop/Notifications",
                         "--method",
                         "org.freedesktop.Notifications.Notify",
                         gvariantStringLiteral(application),
                         "uint32 0",
                         "''",
                         gvariantStringLiteral(summary),
                         gvariantStringLiteral(body),
                         "@as []",
                         "@a{sv} {}",
                         "int32 " + std::to_string(expireMilliseconds)};
    options.environment = Process::currentEnvironment();
    options.timeLimitSeconds = timeLimitSeconds;
    const auto result = Process::run(options);
    return result && result->succeeded() && !result->timedOut;
}

}  // namespace burlix
