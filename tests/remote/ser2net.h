// A serial line served over the network by a real ser2net on loopback: socat makes a
// pseudo-terminal pair, ser2net serves one end (the "line") as RFC 2217 telnet on one port and
// as a raw byte pipe on another, the test plays the instrument on the other end (the "peer"),
// or hands that end to a program of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"

extern char **environ;

namespace rktest {

// The program's full path through PATH and the system folders, empty when it is not there.
inline std::string FindProgram(const std::string &name) {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
    std::stringstream ss(dirs);
    std::string d;
    while (std::getline(ss, d, ':')) {
        if (d.empty()) continue;
        std::string p = d + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// A loopback port nobody listens on right now.
inline int FreeLoopbackPort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

inline bool CanConnect(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A child process with its output in a file; killed (SIGKILL) when it goes.
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string> &argv, const std::string &dir, const std::string &log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Process() { kill(); }
    Process(Process &&o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Process &operator=(Process &&o) noexcept {
        kill();
        pid_ = o.pid_;
        o.pid_ = -1;
        return *this;
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Waits up to ms for it to end by itself; true when it did (status then holds its status).
    bool wait(int ms, int *status) {
        for (int i = 0; pid_ > 0 && i <= ms / 20; ++i) {
            if (waitpid(pid_, status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            usleep(20000);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

class Ser2net {
public:
    // farEnd: socat's address for the other end of the line; empty: a pseudo-terminal the
    // test opens (peer()).
    explicit Ser2net(const std::string &farEnd = "") : dir_("rkcom-ser2net") {
        std::string ser2net = FindProgram("ser2net"), socat = FindProgram("socat");
        if (ser2net.empty() || socat.empty()) {
            why_ = "ser2net or socat is not installed (Debian packages ser2net, socat)";
            return;
        }
        line_ = dir_.file("line");
        peer_ = dir_.file("peer");
        std::string other = farEnd.empty() ? "pty,raw,echo=0,link=" + peer_ : farEnd;
        socat_ = Process({socat, "pty,raw,echo=0,link=" + line_, other}, dir_.str(), dir_.file("socat.log"));
        if (!waitFor([&] { return access(line_.c_str(), F_OK) == 0 && (!farEnd.empty() || access(peer_.c_str(), F_OK) == 0); })) {
            why_ = "socat made no pseudo-terminal pair: " + log("socat.log");
            return;
        }
        // Held open by the test, so that the pair never hangs up when ser2net closes its end;
        // also where the test sees the line's settings.
        hold_ = open(line_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // Ports are found free, then taken by ser2net: another program may be quicker.
        for (int attempt = 0; attempt < 3 && !ok(); ++attempt) {
            rfcPort_ = FreeLoopbackPort();
            rawPort_ = FreeLoopbackPort();
            if (rfcPort_ == rawPort_) continue;
            std::ofstream(dir_.file("ser2net.yaml"))
                << "connection: &rfc\n"
                   "    accepter: telnet(rfc2217),tcp,127.0.0.1," << rfcPort_ << "\n"
                   "    connector: serialdev," << line_ << ",9600n81,local\n"
                   "    options:\n"
                   "      kickolduser: true\n"
                   "      chardelay: false\n"
                   "connection: &raw\n"
                   "    accepter: tcp,127.0.0.1," << rawPort_ << "\n"
                   "    connector: serialdev," << line_ << ",9600n81,local\n"
                   "    options:\n"
                   "      kickolduser: true\n"
                   "      chardelay: false\n";
            start(ser2net);
        }
        if (!ok()) why_ = "ser2net does not serve the line: " + log("ser2net.log");
    }
    ~Ser2net() {
        server_.kill();
        socat_.kill();
        if (hold_ >= 0) close(hold_);
    }

    // Empty when it runs, else why not (for GTEST_SKIP).
    const std::string &why() const { return why_; }
    bool ok() const { return why_.empty() && serving_; }
    std::string rfc2217() const { return "rfc2217://127.0.0.1:" + std::to_string(rfcPort_); }
    std::string raw() const { return "socket://127.0.0.1:" + std::to_string(rawPort_); }
    std::string url(bool telnet) const { return telnet ? rfc2217() : raw(); }
    int rfcPort() const { return rfcPort_; }
    int rawPort() const { return rawPort_; }
    // The instrument's end of the line (only without a far end of the test's own).
    const std::string &peer() const { return peer_; }
    // The served end of the line, as the test holds it open: its settings are ser2net's.
    int line() const { return hold_; }
    const TempDir &dir() const { return dir_; }

    // The server goes at once, as a machine that is switched off.
    void killServer() { server_.kill(); }

    std::string log(const std::string &name) const {
        std::ifstream f(dir_.file(name));
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
    }

private:
    template <class Pred>
    static bool waitFor(Pred pred, int ms = 5000) {
        for (int i = 0; i <= ms / 10; ++i) {
            if (pred()) return true;
            usleep(10000);
        }
        return false;
    }

    void start(const std::string &ser2net) {
        // -n: in the foreground; -d: its diagnostics to our log; -P: a pid file of our own; -u:
        // no UUCP lock, which would be named after the device's base name and shared by all.
        server_ = Process({ser2net, "-n", "-d", "-u", "-c", dir_.file("ser2net.yaml"), "-P", dir_.file("ser2net.pid")},
                          dir_.str(), dir_.file("ser2net.log"));
        serving_ = waitFor([&] { return !server_.running() || (CanConnect(rfcPort_) && CanConnect(rawPort_)); }) &&
                   server_.running();
        if (!serving_) server_.kill();
        // The probes' connections are let go before the test makes its own.
        if (serving_) usleep(50000);
    }

    TempDir dir_;
    std::string why_, line_, peer_;
    Process socat_, server_;
    int hold_ = -1;
    int rfcPort_ = 0, rawPort_ = 0;
    bool serving_ = false;
};

// A loopback port that takes connections and never says anything.
class MuteServer {
public:
    MuteServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The kernel completes the connections in the backlog: nobody needs to accept them.
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~MuteServer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace rktest
