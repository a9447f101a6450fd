#pragma once
// The application's hooks into the core library, installed once at launch.

namespace burlix {

// Installs the application's functions into the core library's replaceable hooks. Run first at
// launch, on the main thread, before anything uses the core library (the model library above all):
// the hooks are plain statics, read without a lock.
//
// `FLACWriter::isProtected` becomes `CaptureBackup::isProtected`, so that no clip tool writes
// audio or comments inside the backups of trimmed clips.
//
// `ModelLibrary::invalidateCalibration` becomes `RoviroCalibration::invalidateCache`, so that the
// calibration of the trained model is read again from the newly installed manifest instead of
// being served from the cache for up to a second after an install or a slot recovery.
// `NativeRoviroRecognizer::defaultSpeakerHeard` asks the echo guard whether the computer's own
// output carried the label then (`SystemOutputEcho::shared().heard`, under the guard's lock).
void configureBurlixCoreForMac();

}  // namespace burlix
