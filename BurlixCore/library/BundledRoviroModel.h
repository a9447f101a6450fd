#pragma once
// Loading the model of a model choice: the four built-in models from the program's resources,
// the trained model from the trained-model slot.
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/runtime/RoviroModelError.h"

namespace burlix {

struct ModelCard;  // BurlixCore/library/ModelCard.h

// Where a built-in model's files may lie inside a resource folder, searched in this order.
inline constexpr std::array<std::string_view, 3> bundledModelSubfolders{"", "models", "Roviro"};

// A newly loaded model of `choice`; nothing is cached, so callers keep what they get.
// - `trained`: ModelSlot::load() of the slot at TrainedRoviroModel::directory(), which may fall
//   back to the previous generation (the model then carries the recovery warning).
// - A built-in choice, prefix P: the first resource folder, and in it the first subfolder of
//   `bundledModelSubfolders`, that holds P + "Manifest.json" fixes where P + "Weights.bin" must
//   be; either missing fails with missingBundledResource naming the file. The model is loaded
//   without recording a binding, and its labels must be exactly the choice's labels, else
//   invalidManifest("labels do not match " + the choice's title).
// Every failure of the loader or the slot is passed up unchanged. Built-in models take no lock.
std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure> loadBundled(RoviroModelChoice choice);

// The same, searching the built-in models in `resourceFolders` (in order) instead of the
// program's resource folders.
std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure> loadBundled(
    RoviroModelChoice choice, std::span<const std::filesystem::path> resourceFolders);

// Where the manifest of a built-in choice lies: the first resource folder, and in it the first
// subfolder of `bundledModelSubfolders`, that holds P + "Manifest.json" (the file `loadBundled`
// loads). None for the trained choice or when no folder has it.
std::optional<std::filesystem::path> bundledManifestURL(RoviroModelChoice choice);
std::optional<std::filesystem::path> bundledManifestURL(RoviroModelChoice choice,
                                                        std::span<const std::filesystem::path> resourceFolders);

// The card of a built-in choice: P + "Card.json" beside its manifest, with the sound names that
// may not be used removed (`ModelCard::admittingSoundNames`). It carries the settings the model
// recommends. None for the trained choice (its card lies in the model slot), when the file is
// missing or larger than 4 MiB, or when it does not decode as a card.
std::optional<ModelCard> bundledCard(RoviroModelChoice choice);
std::optional<ModelCard> bundledCard(RoviroModelChoice choice, std::span<const std::filesystem::path> resourceFolders);

}  // namespace burlix
