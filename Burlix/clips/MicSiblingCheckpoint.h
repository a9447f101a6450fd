#pragma once
// MicSiblingCheckpoint: one sibling microphone's audio for a clip in the making, kept in the
// capture spool until the clip is saved. The record travels inside the capture's spool archive;
// the audio itself lies beside it as "<captureID>-sibling-<id>.pcm" (raw little-endian 32-bit
// floats, no header) in the spool folder.
#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "BurlixCore/clips/InputDevice.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

struct MicSiblingCheckpoint {
    Uuid id{std::array<std::uint8_t, 16>{}};  // the checkpoint's identifier; also the sibling clip's journal identifier
    InputDevice device;       // the sibling microphone
    double sampleRate = 0;    // the sibling device's own rate (its ring's rate)
    std::string pcm;          // file name (no folder) of the checkpoint audio in the spool folder
    bool incomplete = false;  // the ring did not cover the whole window

    // The five keys "id", "device", "sampleRate", "pcm", "incomplete"; all required when reading.
    json::Value toJSON() const;
    static std::expected<MicSiblingCheckpoint, json::DecodeError> fromJSON(const json::Value& value);

    bool operator==(const MicSiblingCheckpoint&) const = default;
};

}  // namespace burlix
