#pragma once
// A small file system of the test's own that can be filled to the last byte, mounted at a folder
// inside a mount namespace private to the calling thread, so that nothing outside the test sees
// it: a tmpfs of a given size; an ext4 file system with 1 KiB blocks (for what depends on blocks,
// such as a folder's own table of entries); XFS (mkfs defaults, whose folders small enough keep
// their entries inside the inode and whose full disk refuses new files); or btrfs (copy on
// write: an overwrite needs new blocks). The disk images are files beside the folder. mkfs.xfs
// makes nothing under 300 MiB, so a smaller XFS disk is a sparse 300 MiB image with a hidden
// file (".ballast") of allocated blocks taking all but about the asked room; btrfs under 128 MiB
// is made with data and metadata mixed (`mkfs.btrfs --mixed`), as its defaults go no lower.
// Threads and helper processes the calling thread starts afterwards see it too; threads started
// before do not, so make one before anything that runs work on threads of its own (the capture
// spool's queue, for one). Needs the right to mount (tests run as root) and, for the images, the
// file system's mkfs and a loop device; `available()` says whether it could be made, `why()` why
// not.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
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
    enum class FileSystem { tmpfs, ext4, xfs, btrfs };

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
        if (kind != FileSystem::tmpfs) {
            mountImage(bytes, kind);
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

    // Writes the file "filler" in the disk until the disk refuses (ENOSPC); whether it did. A full
    // XFS disk refuses the file itself.
    static bool fill(const std::filesystem::path& disk) {
        const int fd = ::open((disk / fillerName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ENOSPC;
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
    // Whether `disk` has no room left: whether it refuses one more byte of the filler. statvfs
    // does not tell: XFS and btrfs keep blocks for themselves that it counts as available, and
    // ext4 lets root write into the blocks it keeps for root. Without a filler, whether statvfs
    // counts no room.
    static bool full(const std::filesystem::path& disk) {
        const int fd = ::open((disk / fillerName).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            struct statvfs status {};
            return ::statvfs(disk.c_str(), &status) == 0 && status.f_bavail == 0;
        }
        ssize_t wrote = 0;
        do {
            wrote = ::write(fd, "f", 1);
        } while (wrote < 0 && errno == EINTR);
        const bool refused = wrote < 0 && (errno == ENOSPC || errno == EDQUOT);
        ::close(fd);
        return refused;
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
    // Gives `bytes` of a filled disk back (the filler's end); whether it did.
    static bool giveBack(const std::filesystem::path& disk, std::uintmax_t bytes) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(disk / fillerName, error);
        if (error || size < bytes) return false;
        std::filesystem::resize_file(disk / fillerName, size - bytes, error);
        return !error;
    }

private:
    static constexpr const char* fillerName = "filler";
    // The least image mkfs.xfs makes, and the least btrfs makes with its defaults.
    static constexpr std::uint64_t leastXfsBytes = 300ull * 1024 * 1024;
    static constexpr std::uint64_t leastBtrfsBytes = 128ull * 1024 * 1024;

    // Makes the image of `kind` beside the folder and mounts it there (the mount command sets up
    // the loop device; it runs in this thread's namespace).
    void mountImage(std::uint64_t bytes, FileSystem kind) {
        const std::string image = folder_.string() + ".img";
        std::string size = std::to_string(bytes);
        std::string make;
        std::string name;
        switch (kind) {
        case FileSystem::ext4:
            name = "ext4";
            make = "mkfs.ext4 -q -F -b 1024";
            break;
        case FileSystem::xfs:
            name = "XFS";
            make = "mkfs.xfs -q -f";
            size = std::to_string(std::max(bytes, leastXfsBytes));
            break;
        case FileSystem::btrfs:
            name = "btrfs";
            make = bytes < leastBtrfsBytes ? "mkfs.btrfs -q -f --mixed" : "mkfs.btrfs -q -f";
            break;
        case FileSystem::tmpfs:
            return;
        }
        const std::string command = "truncate -s " + size + " '" + image + "' && " + make + " '" + image +
                                    "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + folder_.string() +
                                    "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            why_ = "cannot make and mount the " + name + " image (" + make.substr(0, make.find(' ')) + ", a loop device)";
            return;
        }
        mounted_ = true;
        if (kind == FileSystem::xfs && !takeAllBut(bytes)) why_ = "cannot fill the XFS image down to the asked room";
        if (!why_.empty()) {
            (void)::umount2(folder_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
    }
    // Allocates the hidden file ".ballast" so that about `bytes` of room stay; whether it could.
    bool takeAllBut(std::uint64_t bytes) const {
        struct statvfs status {};
        if (::statvfs(folder_.c_str(), &status) != 0) return false;
        const std::uint64_t room = std::uint64_t(status.f_bavail) * status.f_frsize;
        if (room <= bytes) return true;
        const int fd = ::open((folder_ / ".ballast").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool taken = ::fallocate(fd, 0, 0, off_t(room - bytes)) == 0;
        ::close(fd);
        return taken;
    }

    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace burlix::test
