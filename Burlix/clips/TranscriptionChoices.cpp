#include "Burlix/clips/TranscriptionChoices.h"

#include <algorithm>

#include <fmt/format.h>

#include "Platform/Text.h"

namespace burlix::TranscriptionChoices {

std::vector<Model> choices(const std::vector<Model>& listed, const std::string& stored) {
    std::vector<Model> result{{std::string(appleSpeech), std::nullopt}, {std::string(appleDictation), std::nullopt}};
    result.insert(result.end(), listed.begin(), listed.end());
    if (std::ranges::none_of(result, [&](const Model& model) { return model.id == stored; })) {
        result.push_back({stored, std::nullopt});
    }
    return result;
}

std::string label(const Model& model) {
    if (model.id == appleSpeech) return "Transcription on this computer (speech)";
    if (model.id == appleDictation) return "Transcription on this computer (dictation)";
    if (!model.created) return model.id;
    const text::CivilTime civil = text::civilTime(*model.created);
    return fmt::format("{} \u00B7 {} {}, {}", model.id, text::abbreviatedMonth(civil.month), civil.day, civil.year);
}

std::string_view keyPlaceholder(bool hasKey, bool declined) {
    if (hasKey && declined) return "Key file refused";
    if (hasKey) return "Saved in the key file";
    return "sk-\u2026";
}

std::string_view keyButtonTitle(bool fieldEmpty, bool hasKey) { return fieldEmpty && hasKey ? "Remove" : "Save"; }

bool keyButtonEnabled(bool fieldEmpty, bool hasKey) { return !fieldEmpty || hasKey; }

}  // namespace burlix::TranscriptionChoices
