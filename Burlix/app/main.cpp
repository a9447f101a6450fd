#include "Burlix/app/ApplicationShell.h"
#include "Burlix/app/CommandLineModes.h"
#include "Burlix/controller/BurlixCoreConfiguration.h"
#include "Burlix/ui/BurlixApp.h"
#include "Platform/Allocator.h"

int main(int argc, char** argv) {
    // Before any thread starts (see Allocator.h: per-thread arenas made memory grow per clip).
    burlix::Allocator::limitArenas();
    burlix::configureBurlixCoreForMac();
    burlix::BurlixMain::main(argc, argv, [argc, argv] {
        if (!burlix::ApplicationShell::takeInstanceLock()) return 1;
        burlix::ApplicationShell::endProcess(
            burlix::BurlixApp::main(argc, argv, burlix::BurlixAppDelegate::Services::standard()));
    });
    return 0;
}
