#include "Platform/Lid.h"

#include <fstream>
#include <string>
#include <system_error>

namespace burlix::Lid {

namespace {

// The state word of one lid's "state" file ("state:" then spaces then the word).
std::string stateWord(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string label, word;
    if (!(in >> label >> word) || label != "state:") return {};
    return word;
}

}  // namespace

namespace {

// Whether any lid button under `root` has a state word that `wanted` accepts.
template <typename Wanted>
bool anyLid(const std::filesystem::path& root, Wanted wanted) {
    std::error_code error;
    for (std::filesystem::directory_iterator lid(root, error), end; !error && lid != end; lid.increment(error)) {
        if (wanted(stateWord(lid->path() / "state"))) return true;
    }
    return false;
}

}  // namespace

bool isClosed(const std::filesystem::path& root) {
    return anyLid(root, [](const std::string& word) { return word == "closed"; });
}

bool exists(const std::filesystem::path& root) {
    return anyLid(root, [](const std::string& word) { return word == "closed" || word == "open"; });
}

}  // namespace burlix::Lid
