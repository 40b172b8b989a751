/* The far end of the serial lines that the Windows programs under Wine open.
 *
 *   ptypeer [-t SECONDS] DATA_LINK CTL_LINK -- COMMAND [ARGS...]
 *
 * Makes two pseudo-terminals in raw mode, points the symbolic links DATA_LINK and CTL_LINK at
 * their slaves (the Wine prefix maps COM ports to these paths), runs COMMAND and serves the
 * control line while it runs. The program under test writes one command per line on the
 * control line and gets one answer line back:
 *   tx HEX          write the bytes to the data line                -> "ok"
 *   rx N MS         read N bytes from the data line, waiting MS ms   -> "rx HEX" (what came)
 *   drop            discard what is waiting on the data line         -> "ok"
 * The peer keeps a slave descriptor of each line open so that the line survives the program
 * closing and reopening its end. After SECONDS (default 120) the command's process group is
 * killed. Exit status: the command's, 124 on time-out. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

struct line { int master, slave; const char *link; };

static void die(const char *what) { perror(what); exit(2); }

static void open_line(struct line *l, const char *link)
{
    l->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (l->master < 0 || grantpt(l->master) || unlockpt(l->master)) die("posix_openpt");
    const char *name = ptsname(l->master);
    if (!name) die("ptsname");
    l->slave = open(name, O_RDWR | O_NOCTTY);
    if (l->slave < 0) die(name);
    struct termios t;
    if (tcgetattr(l->slave, &t)) die("tcgetattr");
    cfmakeraw(&t);
    tcsetattr(l->slave, TCSANOW, &t);
    fcntl(l->master, F_SETFL, O_NONBLOCK);
    unlink(link);
    if (symlink(name, link)) die(link);
    l->link = link;
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static void put(int fd, const char *s)
{
    size_t n = strlen(s);
    while (n) {
        ssize_t w = write(fd, s, n);
        if (w < 0) {
            if (errno == EAGAIN) { struct pollfd p = {fd, POLLOUT, 0}; poll(&p, 1, 100); continue; }
            return;
        }
        s += w; n -= (size_t)w;
    }
}

static int hexval(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static void command(struct line *data, int ctl, char *cmd)
{
    char answer[4096 * 2 + 16];
    if (strncmp(cmd, "tx ", 3) == 0) {
        unsigned char buf[4096];
        size_t n = 0;
        for (char *p = cmd + 3; p[0] && p[1] && n < sizeof buf; p += 2) {
            int hi = hexval(p[0]), lo = hexval(p[1]);
            if (hi < 0 || lo < 0) break;
            buf[n++] = (unsigned char)(hi << 4 | lo);
        }
        size_t off = 0;
        while (off < n) {
            ssize_t w = write(data->master, buf + off, n - off);
            if (w < 0) {
                if (errno != EAGAIN) break;
                struct pollfd p = {data->master, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            off += (size_t)w;
        }
        put(ctl, off == n ? "ok\n" : "error\n");
    } else if (strncmp(cmd, "rx ", 3) == 0) {
        int want = 0, ms = 0;
        sscanf(cmd + 3, "%d %d", &want, &ms);
        if (want < 0 || want > 4096) want = 4096;
        strcpy(answer, "rx ");
        size_t len = 3;
        long long end = now_ms() + ms;
        int got = 0;
        while (got < want) {
            long long left = end - now_ms();
            if (left <= 0) break;
            struct pollfd p = {data->master, POLLIN, 0};
            if (poll(&p, 1, (int)left) <= 0) continue;
            unsigned char buf[4096];
            ssize_t r = read(data->master, buf, (size_t)(want - got));
            for (ssize_t i = 0; i < r; i++, got++)
                len += (size_t)sprintf(answer + len, "%02x", buf[i]);
        }
        strcpy(answer + len, "\n");
        put(ctl, answer);
    } else if (strcmp(cmd, "drop") == 0) {
        unsigned char buf[4096];
        while (read(data->master, buf, sizeof buf) > 0) {}
        put(ctl, "ok\n");
    } else {
        put(ctl, "error\n");
    }
}

int main(int argc, char **argv)
{
    int timeout = 120, i = 1;
    if (i + 1 < argc && strcmp(argv[i], "-t") == 0) { timeout = atoi(argv[i + 1]); i += 2; }
    if (argc - i < 4 || strcmp(argv[i + 2], "--") != 0) {
        fprintf(stderr, "usage: ptypeer [-t SECONDS] DATA_LINK CTL_LINK -- COMMAND [ARGS...]\n");
        return 2;
    }
    struct line data, ctl;
    open_line(&data, argv[i]);
    open_line(&ctl, argv[i + 1]);
    signal(SIGPIPE, SIG_IGN);

    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        setpgid(0, 0);
        close(data.master); close(ctl.master); close(data.slave); close(ctl.slave);
        execvp(argv[i + 3], argv + i + 3);
        perror(argv[i + 3]);
        _exit(127);
    }
    setpgid(child, child);

    long long end = now_ms() + timeout * 1000LL;
    char cmd[8192];
    size_t have = 0;
    int status = 0, rc = -1;
    while (rc < 0) {
        pid_t w = waitpid(child, &status, WNOHANG);
        if (w == child) { rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); break; }
        if (now_ms() > end) {
            fprintf(stderr, "ptypeer: time-out after %d s, killing the command\n", timeout);
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            rc = 124;
            break;
        }
        struct pollfd p = {ctl.master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t r = read(ctl.master, cmd + have, sizeof cmd - 1 - have);
        if (r <= 0) continue;
        have += (size_t)r;
        char *nl;
        while ((nl = memchr(cmd, '\n', have)) != NULL) {
            *nl = 0;
            if (nl > cmd && nl[-1] == '\r') nl[-1] = 0;
            command(&data, ctl.master, cmd);
            size_t used = (size_t)(nl + 1 - cmd);
            memmove(cmd, nl + 1, have - used);
            have -= used;
        }
        if (have == sizeof cmd - 1) have = 0; /* an over-long line is dropped */
    }
    unlink(data.link);
    unlink(ctl.link);
    return rc;
}
