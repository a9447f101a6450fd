#pragma once
// Where the tests find the checkout's files and the build's helper programs. The answers come
// from one file generated at configure time (CheckoutPaths.cpp.in), so that the test files
// themselves compile the same in every checkout and a clone at another path meets them in the
// compiler cache.
#include <filesystem>

namespace burlix::test {

// The source tree's root (resources/, samples/, the code's folders).
std::filesystem::path sourceFolder();
// tests/fixtures in the source tree.
std::filesystem::path fixturesFolder();
// The scripted stand-ins for the dictation application's command and activity sockets
// (tests/support/quennivar-commands and quennivar-activity), each built as "Quennivar".
std::filesystem::path quennivarCommandsProgram();
std::filesystem::path quennivarActivityProgram();
// The stand-in for the desktop's RealtimeKit service (tests/support/realtimekit-standin).
std::filesystem::path realtimeKitStandInProgram();

}  // namespace burlix::test
