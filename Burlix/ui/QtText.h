#pragma once
// Text handed from the program's std::string (UTF-8) to Qt.
#include <QString>

#include <string_view>

namespace burlix {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace burlix
