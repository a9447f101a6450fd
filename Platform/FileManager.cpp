// Showing a file in the desktop's file manager.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/PercentEncoding.h"
#include "Platform/Process.h"

namespace burlix {

std::string percentEncodedPath(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char byte : path) {
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                           byte == '~' || byte == '/';
        if (plain) {
            encoded += static_cast<char>(byte);
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0xF];
        }
    }
    return encoded;
}

namespace {

// A file URI: every byte outside the unreserved set and "/" percent-encoded.
std::string fileURI(const std::filesystem::path& path) { return "file://" + percentEncodedPath(path.string()); }

// How one tool's attempt went.
enum class Attempt { done, missing, failed };

Attempt runBriefly(std::string_view tool, std::vector<std::string> arguments) {
    auto executable = Process::findOnPath(tool);
    if (!executable) return Attempt::missing;
    Process::Options options;
    options.executable = *executable;
    options.arguments = std::move(arguments);
    options.environment = Process::currentEnvironment();
    options.timeLimitSeconds = 5;
    auto result = Process::run(options);
    return result && result->succeeded() ? Attempt::done : Attempt::failed;
}

// What `xdg-open` may open in place of showing `path`: opening a file runs its default
// application (a clip would play, a script might run), so a file's containing folder is opened
// instead; a folder opens as itself.
std::filesystem::path folderToOpen(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) return path;
    std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// The one queue on which requests to the file manager run, in order.
SerialQueue& fileManagerQueue() {
    static SerialQueue* const queue =
        new SerialQueue(Bundle::infoValue("CFBundleIdentifier").value_or("Burlix") + ".file-manager");
    return *queue;
}

// One FileManager1 call with the items' URIs as its array (commas inside a path are
// percent-encoded, so they never split the array), else `xdg-open` of `fallback`.
void askFileManager(std::string_view method, const std::vector<std::filesystem::path>& items,
                    const std::filesystem::path& fallback) {
    std::string uris;
    for (const auto& item : items) uris += (uris.empty() ? "" : ",") + fileURI(item);
    const Attempt bus = runBriefly("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                                 "--type=method_call", "/org/freedesktop/FileManager1",
                                                 "org.freedesktop.FileManager1." + std::string(method),
                                                 "array:string:" + uris, "string:"});
    if (bus == Attempt::done) return;
    const Attempt opener = runBriefly("xdg-open", {fallback.string()});
    if (opener == Attempt::done) return;
    Log::line("reveal-failed", {{"path", items.front().string()}});
    if (!fileManagerFailed) return;
    const std::string busWhy = bus == Attempt::missing ? "dbus-send is not installed"
                                                       : "no file manager answers on the session bus";
    const std::string openerWhy = opener == Attempt::missing ? "xdg-open is not installed"
                                                             : "xdg-open could not open the folder";
    fileManagerFailed(items, "No file manager could show it: " + busWhy + ", and " + openerWhy + ".");
}

}  // namespace

void revealInFileManager(const std::filesystem::path& path) {
    revealInFileManager(std::vector<std::filesystem::path>{path});
}

void revealInFileManager(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return;
    fileManagerQueue().async([paths] { askFileManager("ShowItems", paths, folderToOpen(paths.front())); });
}

void openInFileManager(const std::filesystem::path& folder) {
    fileManagerQueue().async([folder] { askFileManager("ShowFolders", {folder}, folder); });
}

}  // namespace burlix
