// Two processes on the machine-wide port lock of the USB instruments: their requests to one
// instrument never interleave, also when the processes belong to different users, and a
// process that dies holding the lock leaves it to the next.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "jusb_fixture.h"

extern char **environ;

using namespace rktest;

#ifndef JUSB_CHILD
#error JUSB_CHILD must name the child program
#endif

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
    explicit Child(std::vector<std::string> args) {
        args.insert(args.begin(), JUSB_CHILD);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        EXPECT_EQ(posix_spawn(&pid, JUSB_CHILD, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        out = p[0];
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    // Everything the child writes until it ends.
    std::string output() {
        std::string s;
        char buf[256];
        ssize_t n;
        while ((n = read(out, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        return s;
    }
    std::string line() {
        std::string s;
        char c;
        while (read(out, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    int wait() {
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

}  // namespace

TEST_F(JusbTest, TwoProcessesOfTwoUsersTakeTurnsOnTheInstrument) {
    auto id = bus.attach({.serial = "1", .chunk = 2});  // small pieces: long exchanges to interleave
    Child a({"requests", "8", "alpha"});
    Child b({"--as-nobody", "requests", "8", "beta"});
    EXPECT_EQ(a.output(), "ok 8\n");
    EXPECT_EQ(b.output(), "ok 8\n");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(bus.requests(id).size(), 16u);
}

TEST_F(JusbTest, LockOfAKilledHolderPassesToTheNextProcess) {
    bus.attach({.serial = "1"});
    Child holder({"hold"});
    ASSERT_EQ(holder.line(), "held");
    kill(holder.pid, SIGKILL);
    holder.wait();
    JusbPort port;
    BYTE ans[16] = {};
    EXPECT_EQ(RkSimpleDataGet2(port.h, 0, (const BYTE *)"AFTER", 5, ans, sizeof ans, 5000, nullptr, 0), 5);
    EXPECT_EQ(std::string((char *)ans, 5), "AFTER");
}
