#pragma once
// QtApplicationShell: the application shell on Qt. Alerts are window-modal sheets on the first
// visible main window, else application-modal; neither nests an event loop, so the main actor's
// work (a quit from the control socket among it) goes on while one is up; once the display went
// away, the shell answers them itself (ApplicationShell). The application ends by leaving Qt's
// event loop, or the main actor's own where the display's loss left it turning (`runAlone`).
#include <functional>
#include <string>
#include <vector>

#include "Burlix/app/ApplicationShell.h"

namespace burlix {

class QtMainExecutor;

class QtApplicationShell final : public ApplicationShell {
public:
    // `executor`: the main actor, when the application may have it run alone.
    explicit QtApplicationShell(QtMainExecutor* executor = nullptr);
    void showAlert(const std::string& message, const std::vector<std::string>& buttons,
                   std::function<void(int)> respond) override;
};

}  // namespace burlix
