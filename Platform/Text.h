#pragma once
// Unicode text operations on UTF-8 strings (normalisation, comparison under canonical
// equivalence, validity, user-perceived character counts, whole-string regular expressions) and
// the program's date texts. Backed by ICU; nothing here depends on the C library's locale.
// Every function may be called from any thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace burlix::text {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogate code points, nothing
// above U+10FFFF. NUL bytes are valid characters.
bool isValidUTF8(std::string_view text);

}  // namespace burlix::text
