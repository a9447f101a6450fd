// Feeds arbitrary bytes to the two reply decoders of sound actions: a dictation application's
// reply line and a Dovrantis reply. A decoded dictation reply is always normalised (an upper-case
// UUID only for results that name an utterance, an age only when finite and not negative); a
// Codex result is decided for a submit and an interrupt alike, and a failure's text is valid
// UTF-8 of at most 500 characters.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Burlix/actions/ContextCommand.h"
#include "Burlix/actions/QuennivarCancellationClient.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using burlix::QuennivarCancellationResult;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const auto reply = burlix::QuennivarCancellationReply::decode(bytes)) {
        if (reply->utteranceID) {
            const bool names = reply->result == QuennivarCancellationResult::canceled ||
                               reply->result == QuennivarCancellationResult::inserted ||
                               reply->result == QuennivarCancellationResult::repeated;
            const auto parsed = burlix::Uuid::parse(*reply->utteranceID);
            if (!names || !parsed || parsed->uuidString() != *reply->utteranceID) std::abort();
        }
        if (reply->lastInsertAge && !(std::isfinite(*reply->lastInsertAge) && *reply->lastInsertAge >= 0)) std::abort();
    }

    const auto submit = burlix::CodexCommandResult::interpret(bytes, false);
    const auto interrupt = burlix::CodexCommandResult::interpret(bytes, true);
    if (submit.has_value() != interrupt.has_value()) std::abort();
    for (const auto& result : {submit, interrupt}) {
        if (!result || result->kind != burlix::CodexCommandResult::Kind::failed) continue;
        if (result->text.empty() || !burlix::text::isValidUTF8(result->text) ||
            burlix::text::graphemeCount(result->text) > burlix::CodexCommandResult::maxErrorCharacters)
            std::abort();
    }
    return 0;
}
