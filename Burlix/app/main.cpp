#include "Burlix/app/CommandLineModes.h"
#include "Burlix/controller/BurlixCoreConfiguration.h"

int main(int argc, char** argv) {
    burlix::configureBurlixCoreForMac();
    burlix::BurlixMain::main(argc, argv);
    return 0;
}
