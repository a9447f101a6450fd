#pragma once
// Loading the model of a model choice: the four built-in models from the program's resources,
// the trained model from the trained-model slot.
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/runtime/RoviroModelError.h"

namespace burlix {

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

}  // namespace burlix
