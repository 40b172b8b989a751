/* Preloaded into the 32-bit Wine process: gives pseudo-terminal slaves the modem-status lines
 * they lack. Wine's comm-event wait thread reads them with TIOCMGET and gives up (the pending
 * WaitCommEvent completes with ERROR_OPERATION_ABORTED) when that fails; a pty refuses it.
 * Here TIOCMGET answers the lines last set plus CTS, DSR and CD, and TIOCMBIS/TIOCMBIC/TIOCMSET
 * update that state. Only pty slaves (character devices, majors 136-143) whose real ioctl
 * failed are touched; every other call goes through unchanged.
 *
 * Wine's 32-bit ntdll.so calls __ioctl_time64, other code ioctl: both are interposed.
 * Build: gcc -m32 -shared -fPIC -O2 -o ptyshim.so ptyshim.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

#define MAX_FDS 4096
static int lines[MAX_FDS]; /* TIOCM_DTR/TIOCM_RTS as last set, per descriptor */

static int is_pty_slave(int fd)
{
    struct stat st;
    if (fd < 0 || fd >= MAX_FDS || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    unsigned maj = major(st.st_rdev);
    return maj >= 136 && maj <= 143;
}

static int modem_emulation(int fd, unsigned long req, int *arg)
{
    const int settable = TIOCM_DTR | TIOCM_RTS;
    switch (req) {
    case TIOCMGET:
        *arg = __atomic_load_n(&lines[fd], __ATOMIC_RELAXED) | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
        return 0;
    case TIOCMBIS:
        __atomic_fetch_or(&lines[fd], *arg & settable, __ATOMIC_RELAXED);
        return 0;
    case TIOCMBIC:
        __atomic_fetch_and(&lines[fd], ~(*arg & settable), __ATOMIC_RELAXED);
        return 0;
    case TIOCMSET:
        __atomic_store_n(&lines[fd], *arg & settable, __ATOMIC_RELAXED);
        return 0;
    }
    return -1;
}

static int common(ioctl_fn real, int fd, unsigned long req, void *arg)
{
    int saved = errno;
    int r = real(fd, req, arg);
    if (r == 0 || arg == 0)
        return r;
    if (req != TIOCMGET && req != TIOCMBIS && req != TIOCMBIC && req != TIOCMSET)
        return r;
    int err = errno;
    if (!is_pty_slave(fd)) {
        errno = err;
        return r;
    }
    errno = saved;
    return modem_emulation(fd, req, (int *)arg);
}

static ioctl_fn next(const char *name)
{
    ioctl_fn f = (ioctl_fn)dlsym(RTLD_NEXT, name);
    return f ? f : (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
}

int ioctl(int fd, unsigned long req, ...)
{
    static ioctl_fn real;
    if (!real) real = next("ioctl");
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return common(real, fd, req, arg);
}

int __ioctl_time64(int fd, unsigned long req, ...)
{
    static ioctl_fn real;
    if (!real) real = next("__ioctl_time64");
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return common(real, fd, req, arg);
}
