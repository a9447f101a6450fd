#pragma once
// Text handed from the program's std::string (UTF-8) to Qt.
#include <QString>

#include <string>

namespace burlix {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace burlix
