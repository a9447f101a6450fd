#include "Burlix/guards/SpeechGate.h"

#include <array>

namespace burlix {

namespace {
constexpr std::array<SpeechGate, 4> cases{SpeechGate::off, SpeechGate::model, SpeechGate::silero, SpeechGate::both};
}  // namespace

std::string_view rawValue(SpeechGate gate) {
    switch (gate) {
        case SpeechGate::off: return "off";
        case SpeechGate::model: return "model";
        case SpeechGate::silero: return "silero";
        case SpeechGate::both: return "both";
    }
    return "both";
}

template <>
std::span<const SpeechGate> allCases<SpeechGate>() {
    return cases;
}

template <>
std::optional<SpeechGate> fromRawValue<SpeechGate>(std::string_view text) {
    return findRawValue<SpeechGate>(text);
}

bool usesModel(SpeechGate gate) { return gate == SpeechGate::model || gate == SpeechGate::both; }
bool usesSilero(SpeechGate gate) { return gate == SpeechGate::silero || gate == SpeechGate::both; }

}  // namespace burlix
