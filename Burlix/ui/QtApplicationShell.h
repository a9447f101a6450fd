#pragma once
// QtApplicationShell: the application shell on Qt. Alerts are window-modal sheets on the first
// visible main window, else application-modal; neither nests an event loop, so the main actor's
// work (a quit from the control socket among it) goes on while one is up. The application ends
// by leaving Qt's event loop.
#include <functional>
#include <string>
#include <vector>

#include "Burlix/app/ApplicationShell.h"

namespace burlix {

class QtApplicationShell final : public ApplicationShell {
public:
    QtApplicationShell();
    void showAlert(const std::string& message, const std::vector<std::string>& buttons,
                   std::function<void(int)> respond) override;
};

}  // namespace burlix
