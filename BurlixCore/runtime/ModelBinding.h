#pragma once
// ModelBinding ties a model's manifest to its weights by recording the SHA-256 of the weights file
// in the manifest under the top-level key "weightsSHA256" (64 lower-case hexadecimal digits). A
// bound manifest can only be used with the exact weights it names; an unbound one is bound on
// first use by adding the key. Pure functions over bytes already in memory: no file is touched,
// nothing is kept, any thread.
#include <expected>
#include <string>
#include <string_view>

#include "BurlixCore/runtime/RoviroModelError.h"

namespace burlix::ModelBinding {

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string digest(std::string_view bytes);

// Manifest bytes that carry the binding for these weights:
// - the manifest exactly as given when its "weightsSHA256" is a string equal to the digest;
// - when the key is absent, the manifest object with the key added, re-encoded by the pretty
//   writer (sorted keys);
// fails with the JSON reader's error for text that does not parse (a bare number or string at
// the top level included); invalidManifest("expected an
// object") for JSON that is not an object; invalidWeights("manifest/weights SHA-256 mismatch")
// for any other "weightsSHA256" value (another digest, upper-case digits, a number, null, ...);
// the writer's error when the bound object cannot be encoded.
std::expected<std::string, RoviroModelFailure> boundManifest(std::string_view manifest, std::string_view weights);

// Fails exactly when boundManifest fails with the same arguments; the bound bytes are dropped.
std::expected<void, RoviroModelFailure> verify(std::string_view manifest, std::string_view weights);

}  // namespace burlix::ModelBinding
