#pragma once
// The application's one session as the program makes it. A settings import re-creates the
// session's controller from the imported values; the services that read those settings for
// themselves (the clip-folder watcher, the missed-call hot key, the playback guard) are told
// then too, through the delegate's services, so that none keeps running on the old values.
#include <memory>

#include "Burlix/app/BurlixAppDelegate.h"
#include "Burlix/controller/BurlixSession.h"

namespace burlix {

// A session over `defaults` whose controllers `assemble` builds; after an import (and after a
// refused one resumes) it runs `services`' `applyClipMetadataWatcher` and `syncMissedCallHotKey`,
// and after a successful one `playbackSettingsChanged`. `importServices` are the import's own
// reading, restoring and checks (the program's where empty); their refreshes are replaced.
std::unique_ptr<BurlixSession> makeApplicationSession(UserDefaults& defaults, BurlixSession::Assemble assemble,
                                                      const BurlixAppDelegate::Services& services,
                                                      BurlixSession::ImportServices importServices = {});

}  // namespace burlix
