// A file system whose fallocate says yes and allocates nothing, for the program under
// scripts/disk-trial --fs nofalloc: preloaded (LD_PRELOAD), it answers every fallocate and
// posix_fallocate with success without touching the file.
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/types.h>

int fallocate(int fd, int mode, off_t offset, off_t length) {
    (void)fd, (void)mode, (void)offset, (void)length;
    return 0;
}
int fallocate64(int fd, int mode, off_t offset, off_t length) { return fallocate(fd, mode, offset, length); }
int posix_fallocate(int fd, off_t offset, off_t length) { return fallocate(fd, 0, offset, length); }
int posix_fallocate64(int fd, off_t offset, off_t length) { return fallocate(fd, 0, offset, length); }
