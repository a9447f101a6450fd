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

bool isClosed(const std::filesystem::path& root) {
    std::error_code error;
    for (std::filesystem::directory_iterator lid(root, error), end; !error && lid != end; lid.increment(error)) {
        if (stateWord(lid->path() / "state") == "closed") return true;
    }
    return false;
}

}  // namespace burlix::Lid
