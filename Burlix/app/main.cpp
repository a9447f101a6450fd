#include "Burlix/app/CommandLineModes.h"

int main(int argc, char** argv) {
    burlix::BurlixMain::main(argc, argv);
    return 0;
}
