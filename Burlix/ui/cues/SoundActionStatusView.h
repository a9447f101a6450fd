#pragma once
// SoundActionStatusView: a sound's one-line status: what its last action did and when ("Cluck ·
// 90% · sent · 12/10, 3:04:05.6 PM"), read aloud with ", " in place of " · " before the time;
// before its first action the host's placeholder, shown as given. It sets no font, colour or
// name of its own: the hosting page chooses them.
//
// Main thread only.
#include <optional>
#include <string>

#include <QLabel>

#include "Burlix/controller/SoundActionStatus.h"

namespace burlix {

class SoundActionStatusView final : public QLabel {
public:
    explicit SoundActionStatusView(QWidget* parent = nullptr);

    // Shows `status`, or `empty` verbatim when there is none.
    void setStatus(const std::optional<SoundActionStatus>& status, const std::string& empty);
};

}  // namespace burlix
