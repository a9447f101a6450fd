// The clip player hands the file to the sound server's own player: it decodes every format the
// clips are written in and plays to the default sink, so the recognisers' guard and the sound
// server see an ordinary playback stream. The child is ended by its own process id and always
// reaped.
#include "Burlix/review/ClipPlayback.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/AudioFile.h"
#include "Platform/Clock.h"

extern char** environ;

namespace burlix {

namespace {

// The child's status once it ended; false while it runs.
bool reaped(int pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::unique_ptr<ClipPlayer> ClipPlayer::make(const std::filesystem::path& clip) {
    auto contents = AudioFile::read(clip);
    if (!contents || contents->sampleRate <= 0) return nullptr;
    const double duration = static_cast<double>(contents->frames) / contents->sampleRate;
    return std::unique_ptr<ClipPlayer>(new ClipPlayer(clip, duration));
}

ClipPlayer::~ClipPlayer() { stop(); }

bool ClipPlayer::play() {
    stop();
    std::string program = "paplay";
    std::string endOfOptions = "--";  // a clip name that starts with "-" is still a file
    std::string path = clip_.string();
    std::vector<char*> argv{program.data(), endOfOptions.data(), path.data(), nullptr};
    // The child starts with no signal blocked and the default action for TERM, whatever the
    // calling thread has set: `stop` ends it with TERM and waits for it.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, "paplay", nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (failed != 0) return false;
    child_ = pid;
    startedAt_ = Clock::system().uptime();
    return true;
}

bool ClipPlayer::isPlaying() const {
    if (child_ < 0) return false;
    if (!reaped(child_)) return true;
    child_ = -1;
    return false;
}

double ClipPlayer::currentTime() const {
    if (!isPlaying()) return 0;
    const double elapsed = Clock::system().uptime() - startedAt_;
    return elapsed < duration_ ? elapsed : duration_;
}

void ClipPlayer::stop() {
    if (child_ < 0) return;
    ::kill(child_, SIGTERM);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
}

}  // namespace burlix
