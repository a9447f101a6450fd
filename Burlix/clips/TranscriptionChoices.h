#pragma once
// TranscriptionChoices: the Clips page's three transcription rows without Qt: the model choices
// and their labels, the key field's placeholder and button, and the transcriber they speak to, as
// functions (`Transcriber`): its key check, its key store and its model list. Until the
// transcriber is built the functions are empty and the rows say so.
//
// The key is never shown, logged or kept here: the page hands the typed text to `setKey` and
// clears its field.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.h"

namespace burlix::TranscriptionChoices {

inline constexpr std::string_view appleSpeech = "apple-speech";
inline constexpr std::string_view appleDictation = "apple-dictation";
inline constexpr std::string_view defaultModel = "gpt-transcribe";

struct Model {
    std::string id;
    std::optional<Clock::Date> created;  // none: no known date
    friend bool operator==(const Model&, const Model&) = default;
};

// The on-device transcribers, then `listed` (newest first), then the stored id when none of those
// is it, so the stored choice is always offered.
std::vector<Model> choices(const std::vector<Model>& listed, const std::string& stored);
// "Transcription on this computer (speech)" and "(dictation)" for the on-device ids; the id for
// another model without a date; else the id, " · " and its date ("Dec 3, 2026").
std::string label(const Model& model);

// The key field's placeholder: "Keychain access refused" reads "Key file refused" here.
std::string_view keyPlaceholder(bool hasKey, bool declined);
// "Remove" when the field is empty and a key is stored, else "Save"; disabled for an empty field
// without a key.
std::string_view keyButtonTitle(bool fieldEmpty, bool hasKey);
bool keyButtonEnabled(bool fieldEmpty, bool hasKey);

// The transcriber as the page uses it. Empty members: not built yet.
struct Transcriber {
    std::function<bool()> hasKey;
    // Trims white space and line breaks, removes the stored key, stores the trimmed text unless empty.
    std::function<void(const std::string&)> setKey;
    // Lists the models for the key off the main thread; `done` hears them (none on failure) on the
    // main actor.
    std::function<void(std::function<void(std::optional<std::vector<Model>>)>)> availableModels;
    // Where `setKey` stores the key (the page says so); empty: not said.
    std::function<std::filesystem::path()> keyFile;
    bool built() const { return hasKey && setKey && availableModels; }
};
// Set once when the transcriber lands; empty until then.
inline Transcriber transcriber;

// Of two model lists asked for, only the newer's answer applies: each request takes a number, and
// an answer is taken only when no later request was made.
class ModelListRequests {
public:
    std::uint64_t next() { return ++latest_; }
    bool isLatest(std::uint64_t request) const { return request == latest_; }

private:
    std::uint64_t latest_ = 0;
};

}  // namespace burlix::TranscriptionChoices
