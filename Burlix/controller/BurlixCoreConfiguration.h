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
// "missed" joins the clip metadata's sound names (missed-call captures), and the sound-name
// suffixes are set to "", "-rejected", "-blocked" and "-shadowdouble".
// `NativeRoviroRecognizer::defaultSpeakerHeard` asks the echo guard whether the computer's own
// output carried the label then (`SystemOutputEcho::shared().heard`, under the guard's lock).
// The recogniser's warehouse and quiet-boost work is charged to the CPU ledger's
// "warehouse.harvest", "warehouse.inference" (each one also counted as a warehouse-only window)
// and "quietBoost" buckets. Live partner frames are noted knowing the playback guard's and the
// recorder's intervals, so that the computer's own playback and a recording never make partners.
void configureBurlixCoreForMac();

}  // namespace burlix
