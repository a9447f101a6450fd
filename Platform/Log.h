#pragma once
// The program's logging. Two kinds of line:
// - Rare events: single lines "[Burlix] " + an event and key=value pairs (or a ready message),
//   written to standard error. Each line is one write(2), so lines from concurrent threads and
//   processes never interleave.
// - Frequent events: `Log(subsystem, category)` objects with levels, written to syslog(3) under
//   the ident "burlix", each message prefixed with the category ("RoviroModel: ...").
// Line breaks inside a message are written as the two characters "\n" (or "\r"), so a message
// can never forge a second line.
//
// Tests install a `Log::Capture`, which collects every line of both kinds (instead of writing
// them, or as well) so that they can assert on exact texts.
//
// Every function here may be called from any thread; no lock is held while writing.
#include <concepts>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace burlix {

class Log {
public:
    enum class Level { debug, info, notice, error, fault };

    // One key=value pair of an event line. Integers are written in decimal, Booleans as
    // "true"/"false"; anything else the caller formats (with {fmt}, never the C locale).
    struct Field {
        Field(std::string_view fieldKey, std::string_view fieldValue) : key(fieldKey), value(fieldValue) {}
        Field(std::string_view fieldKey, const char* fieldValue) : key(fieldKey), value(fieldValue) {}
        Field(std::string_view fieldKey, bool fieldValue) : key(fieldKey), value(fieldValue ? "true" : "false") {}
        template <std::integral T>
            requires(!std::same_as<T, bool> && !std::same_as<T, char>)
        Field(std::string_view fieldKey, T fieldValue) : key(fieldKey), value(std::to_string(fieldValue)) {}

        std::string key;
        std::string value;
    };

    // "[Burlix] event key=value key=value" to standard error.
    static void line(std::string_view event, std::initializer_list<Field> fields);
    // "[Burlix] " + message to standard error. A message that already begins with "[Burlix] "
    // (texts built by diagnostics helpers) is written as it is, never with the prefix twice.
    static void line(std::string_view message);

    // A logger for one component: `subsystem` is the application's identifier, `category` the
    // component's type name. Cheap to copy; syslog is opened once per process on first use.
    Log(std::string subsystem, std::string category);

    void log(Level level, std::string_view message) const;
    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // One captured line.
    struct Entry {
        enum class Kind { standardError, system };
        Kind kind;
        Level level;            // `notice` for standard-error lines
        std::string subsystem;  // empty for standard-error lines
        std::string category;   // empty for standard-error lines
        // Standard-error lines: the whole line without its newline ("[Burlix] event k=v").
        // System lines: the message without the category prefix.
        std::string text;
    };

    // While alive, collects every line logged by any thread of the process. Captures may nest;
    // each one alive receives every line. With `Mode::instead` (the default) lines are not
    // written anywhere while at least one such capture is alive; with `Mode::alsoWrite` they
    // are written too. Not copyable; destroy on the thread that created it or any other.
    class Capture {
    public:
        enum class Mode { instead, alsoWrite };
        explicit Capture(Mode mode = Mode::instead);
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;

        std::vector<Entry> entries() const;
        // Texts of the standard-error lines, in order ("[Burlix] ...").
        std::vector<std::string> lines() const { return texts(Entry::Kind::standardError); }
        // Texts of the system lines, in order (without the category prefix).
        std::vector<std::string> systemMessages() const { return texts(Entry::Kind::system); }
        void clear();

    private:
        friend class Log;
        void append(const Entry& entry);
        std::vector<std::string> texts(Entry::Kind kind) const;

        const Mode mode_;
        mutable std::mutex mutex_;
        std::vector<Entry> entries_;  // guarded by mutex_
    };

private:
    // Hands the entry to every capture alive; says whether the line should still be written.
    static bool deliver(const Entry& entry);

    std::string subsystem_;
    std::string category_;
};

}  // namespace burlix
