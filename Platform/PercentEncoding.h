#pragma once
// Percent-encoding of file paths, shared by file URIs and the Trash's info files.
#include <string>
#include <string_view>

namespace burlix {

// `path` with every byte except the unreserved characters (A-Z a-z 0-9 - . _ ~) and "/" written
// as "%XX" (upper-case hexadecimal); names need not be UTF-8. Pure; any thread.
std::string percentEncodedPath(std::string_view path);

}  // namespace burlix
