#pragma once
// The log the controller's files write model loads, switches and settings to.
#include <string>

#include "Platform/Bundle.h"
#include "Platform/Log.h"

namespace burlix {

inline const Log& roviroModelLog() {
    static const Log log(std::string(Bundle::identifier), "RoviroModel");
    return log;
}

}  // namespace burlix
