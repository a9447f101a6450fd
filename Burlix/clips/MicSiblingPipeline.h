#pragma once
// MicSiblingPipeline: the sibling recorder as the clip pipeline's save and the template worker
// use it. It takes the recorder's window of a capture, writes it as spool checkpoints and, once
// the clip is saved, writes the sibling clips from them; the save's delayed follow-up runs on the
// recorder's write queue.
#include <filesystem>
#include <memory>

#include "Burlix/clips/MicSiblingRecorder.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/clips/PopProcessingWorker.h"

namespace burlix {

class MicSiblingPipeline final : public PopAudioPipeline::SiblingRecorder, public MicSiblingSnapshots {
public:
    explicit MicSiblingPipeline(std::shared_ptr<MicSiblingRecorder> recorder,
                                MicSiblingWriteServices services = MicSiblingWriteServices::standard());

    // The save's follow-up logs its own failures.
    void afterSettling(const Uuid& spoolID, std::function<void()> work) override;
    // The capture's 44.1 kHz window ending at its `endUptime`; nothing without an end time.
    std::expected<std::vector<MicSiblingCheckpoint>, ClipFileError> checkpointSnapshot(
        const PopAudioPipeline::PendingCapture& capture, const std::optional<std::string>& primaryUID,
        const std::filesystem::path& spoolFolder) override;
    std::expected<void, ClipFileError> writeCheckpoints(const PopAudioPipeline::PendingCapture& capture,
                                                        const std::filesystem::path& clip,
                                                        const SavedPopMetadata& metadata,
                                                        const std::filesystem::path& spoolFolder) override;
    // A checkpoint that cannot be written is logged ("mic sibling save failed") and leaves the
    // capture without siblings.
    std::vector<MicSiblingCheckpoint> snapshot(const Uuid& captureID, const std::filesystem::path& spoolFolder,
                                               std::span<const float> samples, double sampleRate, double endUptime,
                                               const std::optional<std::string>& primaryUID) override;

    const std::shared_ptr<MicSiblingRecorder>& recorder() const { return recorder_; }

private:
    std::shared_ptr<MicSiblingRecorder> recorder_;
    MicSiblingWriteServices services_;
};

}  // namespace burlix
