// The microphone of scripts/launch-trial and scripts/disk-trial: writes 16 kHz mono float32
// samples into a pipe source, 10 ms at a time at the pace of the monotonic clock, silence unless
// a pop is asked for (the file ASK exists: it is removed, the pop's samples follow, and the
// uptime of their first write goes to ASK.at). Like a microphone, it never hands on audio from
// before a stall: behind by more than 100 ms (a busy machine, a full pipe), it starts again from
// now and notes the stall's uptime in ASK.stalls. A writer that caught up instead would hand the
// sound server seconds of audio at once, which no microphone does.
//
//     microphone PIPE POP.f32 ASK
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { piece = 160 };  // samples: 10 ms

static double uptime(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void note(const char* ask, const char* suffix, double at) {
    char path[4096];
    snprintf(path, sizeof path, "%s%s", ask, suffix);
    FILE* file = fopen(path, "a");
    if (!file) return;
    fprintf(file, "%.3f\n", at);
    fclose(file);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: microphone PIPE POP.f32 ASK\n");
        return 2;
    }
    FILE* popFile = fopen(argv[2], "rb");
    if (!popFile) return perror(argv[2]), 2;
    static float pop[16000 * 10];
    const size_t popLength = fread(pop, sizeof(float), sizeof pop / sizeof pop[0], popFile);
    fclose(popFile);
    const int pipe = open(argv[1], O_WRONLY);
    if (pipe < 0) return perror(argv[1]), 2;
    const double start = uptime();
    long written = 0;
    long popAt = -1;  // the next pop sample to write, or -1
    for (;;) {
        long due = (long)((uptime() - start) / 0.01) + 1;
        if (due - written > 10) {
            note(argv[3], ".stalls", uptime());
            written = due - 1;
        }
        if (popAt < 0 && unlink(argv[3]) == 0) {
            popAt = 0;
            note(argv[3], ".at", uptime());
        }
        for (; written < due; ++written) {
            float samples[piece];
            memset(samples, 0, sizeof samples);
            if (popAt >= 0) {
                for (int i = 0; i < piece && (size_t)popAt < popLength; ++i) samples[i] = pop[popAt++];
                if ((size_t)popAt >= popLength) popAt = -1;
            }
            const char* bytes = (const char*)samples;
            size_t left = sizeof samples;
            while (left > 0) {
                const ssize_t done = write(pipe, bytes, left);
                if (done < 0 && errno == EINTR) continue;
                if (done <= 0) return 1;
                bytes += done;
                left -= (size_t)done;
            }
        }
        struct timespec nap = {0, 5 * 1000 * 1000};
        nanosleep(&nap, NULL);
    }
}
