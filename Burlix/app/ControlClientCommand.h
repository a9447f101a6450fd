#pragma once
// ControlClientCommand: the command-line client `burlix-ctl`, which drives the running program
// through its control socket. It sends one request line, prints the one reply line (laid out by
// the pretty writer, or as it came with --raw) and turns the reply into an exit status.
//
//   burlix-ctl [--raw] COMMAND [NAME=VALUE…]   sends {"cmd": COMMAND, NAME: VALUE, …}
//   burlix-ctl [--raw] --json LINE             sends LINE as it is
//
// Stateless; one request per run, on the calling thread.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace burlix::ControlClientCommand {

// Exit statuses: the reply said "ok": true; it did not (or none could be read); nothing answers
// at the socket; the arguments were wrong.
inline constexpr int replyOk = 0;
inline constexpr int replyNotOk = 1;
inline constexpr int notRunning = 2;
inline constexpr int misuse = 64;

struct Invocation {
    bool help = false;
    bool raw = false;
    // The request without its line feed; empty with `help`.
    std::string request;
};

// Reads the arguments (without the program name). Options come before COMMAND. A VALUE that is a
// JSON number, true, false, or a JSON array or object is sent as that JSON value; any other
// VALUE (null and quoted text included) is sent as the text itself. A NAME must not be empty,
// "cmd" or given twice; a --json LINE must hold something besides spaces and carriage returns
// and no line feed (the socket answers no blank line, and a line feed would make two requests).
// The error is a sentence for standard error.
std::expected<Invocation, std::string> parse(std::span<const std::string> arguments);

// What -h prints, ending in a line feed.
std::string usage();

// Runs the client: parses `arguments`, connects to the program's socket at `socket`, sends the
// request and prints the reply on `out`; sentences about failures go to `err`. Returns one of
// the exit statuses above. Waits for the reply as long as the program keeps the connection.
int run(std::span<const std::string> arguments, const std::filesystem::path& socket, std::FILE* out, std::FILE* err);

}  // namespace burlix::ControlClientCommand
