// Runs a command and notes its wall time and its context switches (every thread of it, from
// wait4), so that two programs doing the same work are measured alike.
//   bench_run_usage OUT CMD [ARGS...]
// Writes "secs S switches N" to OUT; exits with CMD's status.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_run_usage OUT CMD [ARGS...]\n");
        return 2;
    }
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t child = fork();
    if (child < 0) {
        perror("bench_run_usage: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        fprintf(stderr, "bench_run_usage: cannot run %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage u{};
    while (wait4(child, &status, 0, &u) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    FILE *out = fopen(argv[1], "w");
    if (!out) {
        perror("bench_run_usage: OUT");
        return 2;
    }
    fprintf(out, "secs %.6f switches %ld\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9,
            u.ru_nvcsw + u.ru_nivcsw);
    fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
