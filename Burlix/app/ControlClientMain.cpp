// burlix-ctl: drives the running program through its control socket (ControlClientCommand).
#include <cstdio>
#include <string>
#include <vector>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/ControlClientCommand.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return burlix::ControlClientCommand::run(arguments, burlix::BurlixControlServer::socketURL(), stdout, stderr);
}
