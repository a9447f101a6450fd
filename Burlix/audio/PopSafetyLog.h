#pragma once
// The logger of the pop event gate's and bridge's safety events: the application's identifier as
// subsystem and the category "PopSafety". Safe to use from any thread.
#include "Platform/Log.h"

namespace burlix {

const Log& popSafetyLogger();

}  // namespace burlix
