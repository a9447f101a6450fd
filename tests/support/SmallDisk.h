#pragma once
// A small file system of the test's own that can be filled to the last byte: a tmpfs of a given
// size (or an ext4 file system with 1 KiB blocks in an image file beside the folder, for what
// depends on blocks, such as a folder's own table of entries) mounted at a folder inside a mount
// namespace private to the calling thread, so that
// nothing outside the test sees it. Threads and helper processes the calling thread starts
// afterwards see it too; threads started before do not, so make one before anything that runs
// work on threads of its own (the capture spool's queue, for one). Needs the right to mount
// (tests run as root); `available()` says whether it could be made, `why()` why not.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace burlix::test {

class SmallDisk {
public:
    enum class FileSystem { tmpfs, ext4 };

    SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes, FileSystem kind = FileSystem::tmpfs)
        : folder_(folder) {
        std::error_code error;
        std::filesystem::create_directories(folder_, error);
        if (error) {
            why_ = "cannot make " + folder_.string() + ": " + error.message();
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
            return;
        }
        if (kind == FileSystem::ext4) {
            // The mount command sets up the loop device; it runs in this thread's namespace.
            const std::string image = folder_.string() + ".img";
            const std::string command = "truncate -s " + std::to_string(bytes) + " '" + image +
                                        "' && mkfs.ext4 -q -F -b 1024 '" + image + "' >/dev/null 2>&1 && mount -o loop '" +
                                        image + "' '" + folder_.string() + "' 2>/dev/null";
            if (std::system(command.c_str()) != 0) {
                why_ = "cannot make and mount an ext4 image (mkfs.ext4, a loop device)";
                return;
            }
            mounted_ = true;
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool available() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return folder_; }

    // Writes the file "filler" in the disk until the disk refuses (ENOSPC); whether it did.
    static bool fill(const std::filesystem::path& disk) {
        const int fd = ::open((disk / fillerName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::vector<char> block(64 * 1024, 'f');
        bool full = false;
        // Ever smaller writes once the disk refuses, so that the last bytes are taken too.
        for (std::size_t size = block.size();;) {
            if (::write(fd, block.data(), size) >= 0 || errno == EINTR) continue;
            if (errno != ENOSPC) break;
            if (size == 1) {
                full = true;
                break;
            }
            size /= 2;
        }
        ::close(fd);
        return full;
    }
    // Whether `disk` has no room left.
    static bool full(const std::filesystem::path& disk) {
        struct statvfs status {};
        return ::statvfs(disk.c_str(), &status) == 0 && status.f_bavail == 0;
    }
    // Waits until `disk` has no room left (another process fills it), at most `deadline`;
    // whether it came to that.
    static bool waitUntilFull(const std::filesystem::path& disk, std::chrono::steady_clock::duration deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!full(disk)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // Fills `disk` again whenever any room appears on it, for ever: another program that takes
    // every byte the disk frees, as a download or a growing log does. For a helper process,
    // stopped by killing it.
    [[noreturn]] static void keepFull(const std::filesystem::path& disk) {
        for (;;) {
            if (full(disk)) {
                std::this_thread::yield();
            } else {
                (void)fill(disk);
            }
        }
    }
    // Gives the filler's room back.
    static void empty(const std::filesystem::path& disk) { (void)::unlink((disk / fillerName).c_str()); }

private:
    static constexpr const char* fillerName = "filler";
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace burlix::test
