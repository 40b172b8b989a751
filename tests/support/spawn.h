// Runs a program as a child process (posix_spawn, no shell) and keeps what it writes on
// stdout and on stderr apart from its exit status.
//
//   rktest::Spawned r = rktest::Spawn({RKCOM_TOOL, {"list", "--json"}, {{"RKCOM_PORTS", "COM3=/dev/x"}}});
//   EXPECT_EQ(r.status, 0) << r.err;
//
// Child is the same for a program the test talks to while it runs: write to its stdin, read
// its stdout line by line, then finish() it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace rktest {

struct Command {
    std::string program;             // a path; no search through PATH
    std::vector<std::string> args{}; // without the program itself
    // Changes to the test's own environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env{};
    int timeoutMs = 60000;           // then the child is killed (SIGKILL)
    // When set, the child's stderr is this descriptor (a pseudo-terminal, say) instead of a
    // pipe; Spawned::err then stays empty.
    int stderrFd = -1;
    std::string dir{};               // when set, the child starts in this folder
};

struct Spawned {
    int status = -1;         // exit status; -1 when it did not exit by itself
    int signal = 0;          // the signal that ended it, if one did
    bool timedOut = false;   // killed at the time-out
    bool started = false;    // false: posix_spawn failed (err says why)
    std::string out, err;    // out: what Child::line() has not taken
};

class Child {
public:
    explicit Child(const Command &c) : deadline_(Clock::now() + std::chrono::milliseconds(c.timeoutMs)) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            closeBoth(in);
            return;
        }
        if (pipe2(err, O_CLOEXEC) != 0) {
            closeBoth(in);
            closeBoth(out);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, c.stderrFd >= 0 ? c.stderrFd : err[1], 2);
        if (!c.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, c.dir.c_str());
        // The test ignores SIGPIPE (a child that is gone must not end it on write()); the
        // child gets the default back, and no blocked signals.
        static const bool ignored = (signal(SIGPIPE, SIG_IGN), true);
        (void)ignored;
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t def, none;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &def);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<std::string> envText = environment(c.env);
        std::vector<char *> argv{const_cast<char *>(c.program.c_str())}, envp;
        for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (std::string &e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, c.program.c_str(), &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (c.stderrFd >= 0) closeFd(err_);
        if (rc != 0) {
            pid_ = -1;
            result_.err = "cannot start " + c.program + ": " + strerror(rc);
            closeFd(in_);
            return;
        }
        result_.started = true;
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        closeFd(in_);
        closeFd(out_);
        closeFd(err_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return result_.started; }
    pid_t pid() const { return pid_; }

    // Writes to the child's stdin; false when it is closed or gone.
    bool write(const std::string &s) {
        size_t off = 0;
        while (in_ >= 0 && off < s.size()) {
            ssize_t n = ::write(in_, s.data() + off, s.size() - off);
            if (n > 0) off += size_t(n);
            else if (n < 0 && errno == EINTR) continue;
            else return false;
        }
        return in_ >= 0;
    }
    void closeInput() { closeFd(in_); }

    // The next line of stdout without its '\n' (stderr meanwhile kept for the result);
    // nullopt at the end of the output or when timeoutMs passed first.
    std::optional<std::string> line(int timeoutMs = 10000) {
        auto end = std::min(deadline_, Clock::now() + std::chrono::milliseconds(timeoutMs));
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return l;
            }
            if (out_ < 0 || !pump(end, true)) return std::nullopt;
        }
    }

    // Closes stdin, collects the rest of both outputs and waits for the end; kills the child
    // at the command's time-out.
    Spawned finish() {
        closeFd(in_);
        while ((out_ >= 0 || err_ >= 0) && pump(deadline_, false)) {}
        result_.out = std::move(pending_);
        pending_.clear();
        if (pid_ > 0) {
            if (out_ >= 0 || err_ >= 0) {
                kill(pid_, SIGKILL);
                result_.timedOut = true;
            }
            int st = 0;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
            pid_ = -1;
            if (WIFEXITED(st) && !result_.timedOut) result_.status = WEXITSTATUS(st);
            if (WIFSIGNALED(st)) result_.signal = WTERMSIG(st);
        }
        return result_;
    }

private:
    using Clock = std::chrono::steady_clock;

    static std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>> &changes) {
        std::vector<std::string> out;
        for (char **e = environ; *e; ++e) {
            std::string s = *e;
            if (!changes.count(s.substr(0, s.find('=')))) out.push_back(s);
        }
        for (auto &[k, v] : changes)
            if (v) out.push_back(k + "=" + *v);
        return out;
    }
    static void closeFd(int &fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    static void closeBoth(int p[2]) {
        close(p[0]);
        close(p[1]);
    }

    // Reads what is there on stdout (into pending_) and stderr; false at the time-out, or,
    // for forLine, when stdout has ended.
    bool pump(Clock::time_point end, bool forLine) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) return false;
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int r = poll(p, 2, left);
        if (r < 0) return errno == EINTR;
        if (r == 0) return false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int &fd = i ? err_ : out_;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) (i ? result_.err : pending_).append(buf, size_t(n));
            else if (n == 0 || errno != EINTR) closeFd(fd);
        }
        return !forLine || out_ >= 0 || pending_.find('\n') != std::string::npos;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    Clock::time_point deadline_;
    std::string pending_;  // stdout not yet taken by line()
    Spawned result_;
};

// Runs the command to its end with `input` (at most a pipe's worth, 64 KiB) on its stdin.
inline Spawned Spawn(const Command &c, const std::string &input = {}) {
    Child child(c);
    if (!child.started()) return child.finish();
    if (!input.empty()) child.write(input);
    return child.finish();
}

}  // namespace rktest
