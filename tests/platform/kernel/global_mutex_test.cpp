// Machine-wide mutexes between processes: this test binary runs itself as the other.
#include "common.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/spawn.h"

using namespace kt;

namespace {

// A private lock directory for each test; the variable names it for both processes.
struct MutexDir {
    std::string base, dir;
    MutexDir() {
        char tmpl[] = "/tmp/rkp-kernel-XXXXXX";
        base = mkdtemp(tmpl);
        dir = base + "/locks";  // made by the platform on first use
        setenv("RKCOM_MUTEX_DIR", dir.c_str(), 1);
    }
    ~MutexDir() {
        unsetenv("RKCOM_MUTEX_DIR");
        std::string cmd = "rm -rf '" + base + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << base;
    }
};

// The other process: this binary as the mutex child, told what to do on its stdin, answering
// line by line on its stdout.
std::string SelfPath() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    return self;
}

std::vector<std::string> ChildArgs(const std::string &name, bool asNobody) {
    std::vector<std::string> args{"--mutex-child", name};
    if (asNobody) args.push_back("--as-nobody");
    return args;
}

struct Child {
    rktest::Child c;
    explicit Child(const std::string &name, bool asNobody = false) : c({SelfPath(), ChildArgs(name, asNobody)}) {}
    pid_t pid() const { return c.started() ? c.pid() : -1; }
    std::string line() {
        std::optional<std::string> l = c.line(60000);
        return l ? *l : "<eof>";
    }
    void say(const char *cmd) { c.write(std::string(cmd) + "\n"); }
    // The child's exit status; -1 when it did not exit by itself.
    int finish() { return c.finish().status; }
};

std::string uniqueName(const char *what) {
    return std::string("rkcom__") + what + "__" + std::to_string(getpid());
}

// Runs once in the middle of the platform's next fchmod of a file of type g_chmodType (a
// plain file or a directory): the moment a new lock file or lock directory has been made
// and is being given its mode.
std::function<void()> g_duringChmod;
mode_t g_chmodType = S_IFREG;

}  // namespace

// Every fchmod of this program (the platform library's included) comes here.
extern "C" int fchmod(int fd, mode_t mode) {
    struct stat st;
    if (g_duringChmod && fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == g_chmodType) {
        auto during = std::move(g_duringChmod);
        g_duringChmod = nullptr;
        during();
    }
    return int(syscall(SYS_fchmod, fd, mode));
}

TEST(GlobalMutex, SharedBetweenProcessesWithExistsAndWaits) {
    MutexDir dir;
    std::string name = uniqueName("MutSdg");
    Child child(name);
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(child.line(), "created 0") << "the first create makes it";
    EXPECT_EQ(child.line(), "wait 0");

    HANDLE h = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(h, 200), DWORD(WAIT_TIMEOUT)) << "owned by the other process";

    // Held elsewhere, waited for here: the wait sleeps, and wakes when it is released.
    HANDLE releaser = startThread([&] {
        Sleep(1200);
        child.say("release");
        return DWORD(0);
    });
    double cpu0 = processCpuSeconds(), t0 = nowSeconds();
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    double waited = nowSeconds() - t0, cpu = processCpuSeconds() - cpu0;
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 6.0);
    EXPECT_LT(cpu, 0.3) << "no busy waiting for the other process";
    EXPECT_EQ(child.line(), "release 1");
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);

    // Ownership is per thread here as well.
    std::atomic<DWORD> other{0xDEAD};
    HANDLE t = startThread([&] {
        other = WaitForSingleObject(h, 100);
        return DWORD(ReleaseMutex(h) ? 1 : GetLastError());
    });
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(other.load(), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(code, DWORD(ERROR_NOT_OWNER));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "recursive";
    EXPECT_TRUE(ReleaseMutex(h));
    EXPECT_TRUE(ReleaseMutex(h));
    EXPECT_FALSE(ReleaseMutex(h));

    child.say("exit");
    EXPECT_EQ(child.finish(), 0);

    struct stat st;
    ASSERT_EQ(stat(dir.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u) << "usable by every user";
    ASSERT_EQ(stat((dir.dir + "/m-" + name + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    CloseHandle(h);

    // Nobody has it open any more: a new create makes a new one.
    HANDLE again = CreateMutexA(nullptr, TRUE, ("Global\\" + name).c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(ReleaseMutex(again)) << "the creator of a new mutex owns it at once";
    CloseHandle(again);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, ("Global\\" + name).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(GlobalMutex, AbandonedWhenTheOwningProcessDies) {
    MutexDir dir;
    std::string name = uniqueName("Abandon");
    HANDLE h = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    Child child(name);
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(child.line(), "created 183") << "ERROR_ALREADY_EXISTS in the second process";
    EXPECT_EQ(child.line(), "wait 0");
    HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, ("Global\\" + name).c_str());
    EXPECT_NE(opened, nullptr);
    child.say("die");
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_ABANDONED);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0) << "owned now, reported abandoned once";
    EXPECT_TRUE(ReleaseMutex(h));
    EXPECT_TRUE(ReleaseMutex(h));
    child.finish();
    CloseHandle(opened);
    CloseHandle(h);
}

TEST(GlobalMutex, NeverFollowsSymlinks) {
    MutexDir dir;
    std::string name = uniqueName("Link");
    HANDLE probe = CreateMutexA(nullptr, FALSE, "Global\\probe");  // makes the directory
    ASSERT_NE(probe, nullptr);
    CloseHandle(probe);
    std::string victim = dir.base + "/victim";
    FILE *f = fopen(victim.c_str(), "w");
    fputs("precious", f);
    fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), (dir.dir + "/m-" + name + ".lock").c_str()), 0);
    SetLastError(0);
    EXPECT_EQ(CreateMutexA(nullptr, TRUE, ("Global\\" + name).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    f = fopen(victim.c_str(), "r");
    char buf[32] = {};
    fgets(buf, sizeof buf, f);
    fclose(f);
    EXPECT_STREQ(buf, "precious");

    // Odd characters in a name become a plain file name in the directory.
    HANDLE odd = CreateMutexA(nullptr, FALSE, "Global\\../x y/..");
    ASSERT_NE(odd, nullptr);
    struct stat st;
    EXPECT_EQ(stat((dir.dir + "/m-..%2Fx%20y%2F...lock").c_str(), &st), 0);
    CloseHandle(odd);
}

TEST(GlobalMutex, TimedOutWaitLeavesTheLockFreeForOthers) {
    MutexDir dir;
    std::string name = uniqueName("Timed");
    Child a(name);
    ASSERT_GT(a.pid(), 0);
    EXPECT_EQ(a.line(), "created 0");
    EXPECT_EQ(a.line(), "wait 0");
    HANDLE h = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 200), DWORD(WAIT_TIMEOUT));
    a.say("release");
    EXPECT_EQ(a.line(), "release 1");
    Sleep(200);  // this process no longer wants it: it must not keep it
    Child b(name);
    ASSERT_GT(b.pid(), 0);
    EXPECT_EQ(b.line(), "created 183");
    EXPECT_EQ(b.line(), "wait 0") << "a third process gets the mutex";
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT));
    b.say("exit");
    EXPECT_EQ(b.finish(), 0) << "exit with the mutex owned, closing it";
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_ABANDONED) << "closed while owned: abandoned";
    EXPECT_TRUE(ReleaseMutex(h));
    a.say("exit");
    EXPECT_EQ(a.finish(), 0);
    CloseHandle(h);
}

TEST(GlobalMutex, WaitForAllTakesNothingUntilEverythingIsThere) {
    MutexDir dir;
    std::string name = uniqueName("WaitAll");
    HANDLE m = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[2] = {m, e};
    std::atomic<DWORD> r{0xDEAD};
    HANDLE t = startThread([&] {
        r = WaitForMultipleObjects(2, both, TRUE, 10000);
        if (r == WAIT_OBJECT_0) ReleaseMutex(m);
        return DWORD(0);
    });
    Sleep(150);
    // While that wait is blocked on the event, another process can have the mutex.
    Child c(name);
    ASSERT_GT(c.pid(), 0);
    EXPECT_EQ(c.line(), "created 183");
    EXPECT_EQ(c.line(), "wait 0");
    SetEvent(e);
    Sleep(150);
    EXPECT_EQ(r.load(), 0xDEADu) << "the mutex is still the other process's";
    c.say("release");
    EXPECT_EQ(c.line(), "release 1");
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);
    c.say("exit");
    EXPECT_EQ(c.finish(), 0);
    CloseHandle(t);
    CloseHandle(e);
    CloseHandle(m);
}

// Another user's process that opens the mutex while this one makes the lock directory or
// the lock file (given its mode just after it was made) still gets a mutex of its own use.
TEST(GlobalMutex, AnotherUsersProcessOpensItWhileItsLockIsBeingMade) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the other process as another user";
    for (mode_t type : {S_IFDIR, S_IFREG}) {
        SCOPED_TRACE(type == S_IFDIR ? "while the directory is made" : "while the lock file is made");
        MutexDir dir;
        chmod(dir.base.c_str(), 01777);  // as /dev/shm: every user may make the lock directory
        mode_t oldMask = umask(022);    // what is made is not writable by others until its fchmod
        std::string name = uniqueName("Making");
        std::string other;
        g_chmodType = type;
        g_duringChmod = [&] {
            Child child(name, true);
            other = child.line();
            if (other == "created 0") {
                other += ", " + child.line();
                child.say("exit");
            }
            child.finish();
        };
        HANDLE h = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
        umask(oldMask);
        EXPECT_FALSE(g_duringChmod) << "the creation gave it a mode";
        g_duringChmod = nullptr;
        EXPECT_EQ(other, "created 0, wait 0") << "the other user's process has the mutex";
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(h));
        struct stat st;
        ASSERT_EQ(stat(dir.dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01777u);
        ASSERT_EQ(stat((dir.dir + "/m-" + name + ".lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        CloseHandle(h);
    }
}
