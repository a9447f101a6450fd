#include "Platform/Log.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "Platform/Text.h"

namespace burlix {
namespace {

constexpr std::string_view kPrefix = "[Burlix] ";

// The captures alive in this process, newest last.
std::mutex& capturesMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<Log::Capture*>& captures() {
    static std::vector<Log::Capture*> list;
    return list;
}

// A message becomes exactly one line of valid UTF-8: line breaks are spelled out instead of
// written, and a byte that starts no well-formed sequence (a damaged file's name or contents)
// is written as "\xNN", so that readers of the log never meet raw invalid text.
void appendEscaped(std::string& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const std::size_t length = text::utf8SequenceLength(text, at);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (length == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
        } else {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        ++at;
    }
}

// One write(2) for the whole line, so that concurrent writers never interleave; a short write
// (a full pipe, a signal) continues where it stopped.
void writeToStandardError(const std::string& text) {
    const char* next = text.data();
    size_t remaining = text.size();
    while (remaining > 0) {
        ssize_t written = ::write(STDERR_FILENO, next, remaining);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failure to log
        }
        next += written;
        remaining -= static_cast<size_t>(written);
    }
}

int syslogPriority(Log::Level level) {
    switch (level) {
        case Log::Level::debug: return LOG_DEBUG;
        case Log::Level::info: return LOG_INFO;
        case Log::Level::notice: return LOG_NOTICE;
        case Log::Level::error: return LOG_ERR;
        case Log::Level::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

void openSystemLogOnce() {
    static std::once_flag once;
    std::call_once(once, [] { openlog("burlix", LOG_PID, LOG_USER); });
}

}  // namespace

// --- captures ---------------------------------------------------------------------------------

Log::Capture::Capture(Mode mode) : mode_(mode) {
    std::lock_guard lock(capturesMutex());
    captures().push_back(this);
}

Log::Capture::~Capture() {
    std::lock_guard lock(capturesMutex());
    auto& list = captures();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void Log::Capture::append(const Entry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<Log::Entry> Log::Capture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> Log::Capture::texts(Entry::Kind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& entry : entries_) {
        if (entry.kind == kind) result.push_back(entry.text);
    }
    return result;
}

void Log::Capture::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

bool Log::deliver(const Entry& entry) {
    std::lock_guard lock(capturesMutex());
    const auto& list = captures();
    if (list.empty()) return true;
    bool write = false;
    for (Capture* capture : list) {
        // The capture's own lock is a leaf under the registry lock, and a capture leaves the
        // registry (under that lock) before it is destroyed.
        capture->append(entry);
        write = write || capture->mode_ == Capture::Mode::alsoWrite;
    }
    return write;
}

// --- standard-error lines ---------------------------------------------------------------------

void Log::line(std::string_view event, std::initializer_list<Field> fields) {
    std::string text(kPrefix);
    appendEscaped(text, event);
    for (const Field& field : fields) {
        text.push_back(' ');
        appendEscaped(text, field.key);
        text.push_back('=');
        appendEscaped(text, field.value);
    }
    Entry entry{Entry::Kind::standardError, Level::notice, {}, {}, text};
    if (!deliver(entry)) return;
    text.push_back('\n');
    writeToStandardError(text);
}

void Log::line(std::string_view message) {
    if (message.starts_with(kPrefix)) message.remove_prefix(kPrefix.size());
    line(message, {});
}

// --- system log ---------------------------------------------------------------------------------

Log::Log(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Log::log(Level level, std::string_view message) const {
    std::string escaped;
    appendEscaped(escaped, message);
    Entry entry{Entry::Kind::system, level, subsystem_, category_, escaped};
    if (!deliver(entry)) return;
    openSystemLogOnce();
    std::string text = category_;
    text += ": ";
    text += escaped;
    syslog(syslogPriority(level), "%s", text.c_str());
}

}  // namespace burlix
