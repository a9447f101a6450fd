#include "Burlix/controller/SoundActionStatus.h"

#include "Platform/LocaleDates.h"

namespace burlix {

std::string SoundActionStatus::timestamp() const { return text::formatDate(occurredAt, "MdjmsS"); }

}  // namespace burlix
