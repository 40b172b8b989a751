// The RKCOM_LOG sink on POSIX: stderr or a file opened once for appending.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace rkui {

namespace {

int g_fd = -1;
std::once_flag g_once;

void openSink()
{
    const char *name = std::getenv("RKCOM_LOG");
    if (!name || !*name)
        return;
    if (std::strcmp(name, "stderr") == 0) {
        g_fd = STDERR_FILENO;
        return;
    }
    // No symlink at the end of the path; O_NONBLOCK so that a FIFO without a reader
    // neither blocks the open nor, later, a caller.
    int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                    0600);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        ::close(fd);
        return;
    }
    if (S_ISREG(st.st_mode)) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0)
            ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    g_fd = fd;
}

}  // namespace

bool SinkActive()
{
    std::call_once(g_once, openSink);
    return g_fd >= 0;
}

void SinkWrite(const char *line, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(g_fd, line, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // full pipe, full disk: the line is dropped, the caller goes on
        }
        line += n;
        len -= static_cast<size_t>(n);
    }
}

size_t TimeStamp(char *buf, size_t cap)
{
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    time_t secs = ts.tv_sec;
    if (!::localtime_r(&secs, &tm))
        std::memset(&tm, 0, sizeof tm);
    int n = std::snprintf(buf, cap, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<long>(ts.tv_nsec / 1000000));
    return n < 0 ? 0 : (static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1);
}

}  // namespace rkui
