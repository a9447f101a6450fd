#pragma once
// SpeechGate: which speech signal holds sounds back: the model's own speech label, the Silero
// speech detector, both, or neither. Stored under the defaults key "speechGate"; a sound's own
// settings may choose another gate.
#include <optional>
#include <span>
#include <string_view>

#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class SpeechGate { off, model, silero, both };

std::string_view rawValue(SpeechGate gate);
template <>
std::span<const SpeechGate> allCases<SpeechGate>();
// Exact, case-sensitive match of the whole text.
template <>
std::optional<SpeechGate> fromRawValue<SpeechGate>(std::string_view text);

// Whether the model's speech label gates sounds: `model` and `both`.
bool usesModel(SpeechGate gate);
// Whether the Silero detector gates sounds: `silero` and `both`.
bool usesSilero(SpeechGate gate);

}  // namespace burlix
