#include <cstdio>
#include <cstdlib>

#include "Burlix/app/ApplicationShell.h"
#include "Burlix/app/CommandLineModes.h"
#include "Burlix/controller/BurlixCoreConfiguration.h"

int main(int argc, char** argv) {
    burlix::configureBurlixCoreForMac();
    burlix::BurlixMain::main(argc, argv, [] {
        if (!burlix::ApplicationShell::takeInstanceLock()) return 1;
        const int status = burlix::ApplicationShell::runHeadless(burlix::BurlixAppDelegate::Services::standard());
        // The application's services keep threads to the end: the process ends here, without
        // running static destructors underneath them.
        std::fflush(nullptr);
        std::_Exit(status);
    });
    return 0;
}
