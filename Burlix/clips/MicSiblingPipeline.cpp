#include "Burlix/clips/MicSiblingPipeline.h"

#include <utility>

#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "Platform/Log.h"

namespace burlix {

MicSiblingPipeline::MicSiblingPipeline(std::shared_ptr<MicSiblingRecorder> recorder, MicSiblingWriteServices services)
    : recorder_(std::move(recorder)), services_(std::move(services)) {}

void MicSiblingPipeline::afterSettling(const Uuid& spoolID, std::function<void()> work) {
    recorder_->afterSettling(spoolID, [work = std::move(work)]() -> std::expected<void, ClipFileError> {
        work();
        return {};
    });
}

std::expected<std::vector<MicSiblingCheckpoint>, ClipFileError> MicSiblingPipeline::checkpointSnapshot(
    const PopAudioPipeline::PendingCapture& capture, const std::optional<std::string>& primaryUID,
    const std::filesystem::path& spoolFolder) {
    if (!capture.endUptime) return std::vector<MicSiblingCheckpoint>{};
    const std::vector<MicSiblingSnapshot> snapshots =
        recorder_->snapshot(capture.samples, PopAudioPipeline::outputSampleRate, *capture.endUptime, primaryUID);
    return MicSiblingRecorder::checkpoint(snapshots, capture.spoolID, spoolFolder);
}

std::expected<void, ClipFileError> MicSiblingPipeline::writeCheckpoints(const PopAudioPipeline::PendingCapture& capture,
                                                                        const std::filesystem::path& clip,
                                                                        const SavedPopMetadata& metadata,
                                                                        const std::filesystem::path& spoolFolder) {
    if (!capture.endUptime) return {};
    const MicSiblingRequest request{clip, metadata, capture.samples, PopAudioPipeline::outputSampleRate,
                                    *capture.endUptime};
    return MicSiblingRecorder::writeCheckpoints(capture.siblings, request, spoolFolder, services_);
}

std::vector<MicSiblingCheckpoint> MicSiblingPipeline::snapshot(const Uuid& captureID,
                                                               const std::filesystem::path& spoolFolder,
                                                               std::span<const float> samples, double sampleRate,
                                                               double endUptime,
                                                               const std::optional<std::string>& primaryUID) {
    const std::vector<MicSiblingSnapshot> snapshots = recorder_->snapshot(samples, sampleRate, endUptime, primaryUID);
    auto checkpoints = MicSiblingRecorder::checkpoint(snapshots, captureID, spoolFolder);
    if (!checkpoints) {
        Log::line(CaptureDiagnostics::message(CaptureDiagnostics::Operation::micSiblingSave, checkpoints.error(), captureID));
        return {};
    }
    return std::move(*checkpoints);
}

}  // namespace burlix
