#pragma once
// The user's standard folders as this platform names them. Only TestRun reads these: every
// store resolves its folders through TestRun, which may move them under a test run.
#include <filesystem>

namespace burlix::Paths {

// The current user's home folder: $HOME when it is an absolute path, else the password
// database's entry for the real user id.
std::filesystem::path userHome();

// Application Support: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
// Callers append the product folder "Burlix" themselves.
std::filesystem::path applicationSupport();

// Documents: $XDG_DOCUMENTS_DIR when it is an absolute path, else ~/Documents.
std::filesystem::path documents();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path configHome();

// The user's runtime folder: $XDG_RUNTIME_DIR when it is an absolute path, else empty (there is
// none). Nothing here checks it: its users do, before they trust it.
std::filesystem::path runtimeDirectory();

// The temporary directory: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temporaryDirectory();

}  // namespace burlix::Paths
