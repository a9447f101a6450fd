#include "Burlix/audio/PopSafetyLog.h"

#include "Platform/Bundle.h"

namespace burlix {

const Log& popSafetyLogger() {
    static const Log log(Bundle::infoValue("CFBundleIdentifier").value_or("Burlix"), "PopSafety");
    return log;
}

}  // namespace burlix
