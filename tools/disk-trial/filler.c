// Another program on the same disk that takes every byte the disk frees, as a download or a
// growing log does: every 5 to 50 ms it writes 4 KiB blocks into a new file in FOLDER until the
// disk refuses, then ever smaller writes down to one byte, so that the last bytes go too. Where
// the disk refuses even a new file (XFS, when full), it goes on in the last file it made.
// Prints "full" once the disk first refused its last byte. Stopped by a signal; `rm -rf FOLDER` gives the room back.
//
//     disk-trial-filler FOLDER
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void pause_ms(long ms) {
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    if (mkdir(argv[1], 0700) != 0 && errno != EEXIST) {
        perror(argv[1]);
        return 1;
    }
    static char block[4096];
    memset(block, 'f', sizeof block);
    char path[4096];
    char last[4096] = "";
    srand((unsigned)getpid());
    for (unsigned long round = 0;; ++round) {
        snprintf(path, sizeof path, "%s/f%lu", argv[1], round);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            memcpy(last, path, sizeof last);
        } else if (last[0] != '\0') {
            fd = open(last, O_WRONLY | O_APPEND | O_CLOEXEC);
        }
        int refused = fd < 0 && (errno == ENOSPC || errno == EDQUOT);
        if (fd >= 0) {
            for (size_t size = sizeof block;;) {
                if (write(fd, block, size) >= 0 || errno == EINTR) continue;
                if (errno != ENOSPC && errno != EDQUOT) break;
                if (size == 1) {
                    refused = 1;
                    break;
                }
                size /= 2;
            }
            close(fd);
        }
        // Said once, on standard output: the disk refused its last byte.
        static int said = 0;
        if (refused && !said) {
            said = 1;
            printf("full\n");
            fflush(stdout);
        }
        pause_ms(5 + rand() % 46);
    }
}
