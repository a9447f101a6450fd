#pragma once
// The desktop's notification service: one notice (a summary and a body) shown through the
// freedesktop Notifications service on the session bus ("org.freedesktop.Notifications",
// method "Notify"), sent with `gdbus`.
//
// Stateless; `notifyDesktop` may be called from any thread and blocks it while `gdbus` runs
// (at most `timeLimitSeconds`, then it is stopped).
#include <string>

namespace burlix {

// Shows a notice from `application` for about `expireMilliseconds` (the service may keep it
// longer). Answers whether the service took it: false when `gdbus` is missing, no session bus or
// notification service answers, or the call fails or runs past the limit.
bool notifyDesktop(const std::string& application, const std::string& summary, const std::string& body,
                   int expireMilliseconds = 10'000, double timeLimitSeconds = 5.0);

// `text` as a GVariant text-format string: single-quoted, with backslashes and single quotes
// escaped, so that `gdbus` reads it as exactly that text whatever it holds.
std::string gvariantStringLiteral(const std::string& text);

}  // namespace burlix
