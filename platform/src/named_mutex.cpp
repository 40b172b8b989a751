// Machine-wide mutexes ("Global\\" names), shared by every process and user.
//
// Each name is a lock file in a shared directory. Every process that has the mutex
// open holds a read lock on byte 1 (so "it exists" can be seen), the process whose
// thread owns it holds a write lock on byte 0, and byte 2 serialises creation.
// Byte 0 of the contents is 1 while owned: a process that finds it 1 on taking the
// lock knows the owner died holding it (WAIT_ABANDONED). Open-file-description
// locks are used, so the locks belong to the descriptor, not to the process, and a
// helper thread may block on one (F_OFD_SETLKW) while the waiting thread waits on
// the ordinary wait engine with its time-out. Ownership and recursion per thread
// are the in-process part, as for every mutex.
#include "kobj.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace rkp {
namespace {

constexpr off_t kOwnerByte = 0, kOpenByte = 1, kCreateByte = 2;

bool setLock(int fd, short type, off_t byte, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool lockedByOthers(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

std::string mutexDir() {
    if (const char *d = getenv("RKCOM_MUTEX_DIR"); d && *d) return d;
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm/rkcom-mutex";
    return "/tmp/rkcom-mutex";
}

// Makes the shared directory with its every-user mode before it gets its name: made under
// its name, it would carry the umask's mode until the fchmod, and a process of another user
// coming in between could make no lock file in it.
bool makeSharedDir(const std::string &path) {
    std::string tmp = path + ".new-XXXXXX";
    if (!mkdtemp(tmp.data())) return false;
    int fd = open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && fchmod(fd, 01777) == 0 &&
              renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
    int e = errno;
    if (fd >= 0) close(fd);
    if (!ok) rmdir(tmp.c_str());
    errno = e;
    return ok;
}

// The shared directory: made world-writable and sticky by whoever comes first;
// never a symlink, and refused when another user could swap files in it.
int openDir(DWORD *err) {
    std::string path = mutexDir();
    bool named = makeSharedDir(path);
    // Where a rename cannot refuse to replace, the plain way, open to that window.
    bool made = !named && errno != EEXIST && mkdir(path.c_str(), 01777) == 0;
    int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        *err = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
        return -1;
    }
    struct stat st;
    if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(dfd);
        *err = ERROR_ACCESS_DENIED;
        return -1;
    }
    if (made) {
        fchmod(dfd, 01777);  // the umask must not keep other users out
    } else if (st.st_uid != geteuid() && st.st_uid != 0 && (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        close(dfd);
        *err = ERROR_ACCESS_DENIED;
        return -1;
    }
    return dfd;
}

// A safe file name for any mutex name: letters, digits, '_', '-' and '.' stay,
// everything else is written as %XX; very long names end in a hash.
std::string fileNameFor(const std::string &name) {
    std::string out = "m-";
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > 200) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
        char buf[17];
        for (int i = 15; i >= 0; --i, h >>= 4) buf[i] = hex[h & 15];
        buf[16] = 0;
        out = out.substr(0, 180) + "-" + buf;
    }
    return out + ".lock";
}

// Makes the lock file with its every-user mode before it gets its name. Made under its
// name first, it would carry the umask's mode until the fchmod, and a process of another
// user opening it in between would be refused: it would have no lock at all.
int makeNamedLockFile(int dfd, const std::string &file) {
    int fd = openat(dfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (fchmod(fd, 0666) != 0 || linkat(AT_FDCWD, path, dfd, file.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Opens the lock file without following links; only a plain file with one name
// that has never held more than the owner byte is used.
int openLockFile(int dfd, const std::string &file, bool create, bool *created, DWORD *err) {
    *created = false;
    int fd = -1;
    if (create) {
        fd = makeNamedLockFile(dfd, file);
        // Where files without a name cannot be made (or /proc is missing), the plain way,
        // open to that window.
        if (fd < 0 && errno != EEXIST) {
            fd = openat(dfd, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) fchmod(fd, 0666);
        }
        if (fd >= 0) *created = true;
    }
    if (fd < 0 && (!create || errno == EEXIST)) fd = openat(dfd, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > 16) {
        close(fd);
        *err = ERROR_ACCESS_DENIED;
        return -1;
    }
    return fd;
}

struct GlobalMutex : MutexObj {
    ~GlobalMutex() override {
        // A mutex closed while owned stays marked as owned: the next owner anywhere
        // is told it was abandoned.
        if (lockFd >= 0 && lockFd != refFd) close(lockFd);
        if (refFd >= 0) close(refFd);
        if (dirFd >= 0) close(dirFd);
    }

    bool processReady() const override {
        if (lockFd >= 0) return true;
        if (setLock(refFd, F_WRLCK, kOwnerByte, false)) {
            lockFd = refFd;
            fresh = true;
            return true;
        }
        if (!helperRunning) startHelper();
        return false;
    }

    void processTaken() override {
        if (!fresh) return;  // handed on inside this process: the marker is already ours
        fresh = false;
        unsigned char m = 0;
        if (pread(lockFd, &m, 1, 0) == 1 && m == 1) abandoned = true;  // its owner died
        m = 1;
        (void)!pwrite(lockFd, &m, 1, 0);
    }

    void processRelease(bool wasAbandoned) override {
        if (lockFd < 0) return;
        if (!fresh) {
            unsigned char m = wasAbandoned ? 1 : 0;
            (void)!pwrite(lockFd, &m, 1, 0);
        }
        if (lockFd == refFd)
            setLock(refFd, F_UNLCK, kOwnerByte, false);
        else
            close(lockFd);
        lockFd = -1;
        fresh = false;
    }

    void waitOver() override {
        if (owner == 0 && lockFd >= 0 && waiters.empty()) processRelease(false);
    }

    // Blocks for the owner lock on a descriptor of its own, off the wait engine.
    void startHelper() const {
        int fd = openat(dirFd, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat a, b;
        if (fd < 0 || fstat(fd, &a) != 0 || fstat(refFd, &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev) {
            if (fd >= 0) close(fd);
            debugOnce("rkp-global-mutex-file", "machine-wide mutex: lock file replaced, waits cannot complete\n");
            return;
        }
        helperRunning = true;
        std::weak_ptr<GlobalMutex> self =
            std::static_pointer_cast<GlobalMutex>(const_cast<GlobalMutex *>(this)->shared_from_this());
        std::thread([self, fd] {
            bool got = setLock(fd, F_WRLCK, kOwnerByte, true);
            std::lock_guard<std::mutex> g(engineLock());
            auto m = self.lock();
            if (!m) {
                close(fd);
                return;
            }
            m->helperRunning = false;
            if (!got || m->lockFd >= 0 || m->waiters.empty()) {
                close(fd);  // nobody here wants it any more
                if (!got && !m->waiters.empty()) m->startHelper();
                return;
            }
            m->lockFd = fd;
            m->fresh = true;
            notifyWaiters(*m);
            // Nobody could take it (a wait for all, a suspended waiter): give it back;
            // those waits look again when something else changes for them.
            if (m->owner == 0) m->processRelease(false);
        }).detach();
    }

    int dirFd = -1;
    int refFd = -1;
    std::string file;
    mutable int lockFd = -1;
    mutable bool fresh = false;  // the owner lock was just taken from outside
    mutable bool helperRunning = false;
};

}  // namespace

HANDLE createGlobalMutex(const std::string &name, BOOL initialOwner, bool openOnly) {
    const std::string key = "Global\\" + name;
    ThreadObj &self = currentThread();
    auto fromMap = [&](bool *found) -> HANDLE {
        *found = false;
        std::shared_ptr<Waitable> o;
        {
            std::lock_guard<std::mutex> g(engineLock());
            auto it = namedObjects().find(key);
            if (it == namedObjects().end() || !(o = it->second.lock())) return nullptr;
        }
        *found = true;
        if (o->kind != Kind::Mutex) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        HANDLE h = insertHandle(o);
        if (h && !openOnly) SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    };
    bool found;
    HANDLE h = fromMap(&found);
    if (found) return h;

    DWORD err = 0;
    int dfd = openDir(&err);
    if (dfd < 0) {
        SetLastError(err);
        return nullptr;
    }
    auto m = std::make_shared<GlobalMutex>();
    m->dirFd = dfd;
    m->file = fileNameFor(name);
    bool created;
    m->refFd = openLockFile(dfd, m->file, !openOnly, &created, &err);
    if (m->refFd < 0) {
        SetLastError(err);
        return nullptr;
    }
    // Creation is one step for all processes: look whether anyone has it open, then
    // count this process in.
    if (!setLock(m->refFd, F_WRLCK, kCreateByte, true)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    bool existed = lockedByOthers(m->refFd, kOpenByte);
    if (!existed && openOnly) {
        setLock(m->refFd, F_UNLCK, kCreateByte, false);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!existed) {
        unsigned char zero = 0;  // a fresh mutex: what a dead process left means nothing
        (void)!pwrite(m->refFd, &zero, 1, 0);
    }
    bool counted = setLock(m->refFd, F_RDLCK, kOpenByte, false);
    setLock(m->refFd, F_UNLCK, kCreateByte, false);
    if (!counted) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }

    std::shared_ptr<MutexObj> use = m;
    {
        std::lock_guard<std::mutex> g(engineLock());
        auto it = namedObjects().find(key);
        std::shared_ptr<Waitable> other = it != namedObjects().end() ? it->second.lock() : nullptr;
        if (other) {
            // Another thread of this process made it meanwhile: use that one.
            if (other->kind != Kind::Mutex) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            use = std::static_pointer_cast<MutexObj>(other);
            existed = true;
        } else {
            namedObjects()[key] = m;
            // The initial owner is granted only to the creator of a new mutex.
            if (initialOwner && !existed && m->isSignaled(self.tid)) m->acquire(self.tid);
        }
    }
    h = insertHandle(use);
    if (h) SetLastError(existed && !openOnly ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

}  // namespace rkp
