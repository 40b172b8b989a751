// The 29-byte text round trip through ser2net (RFC 2217 on loopback, a socat pseudo-terminal
// pair behind it, the simulator echoing on its far end): rkcom against pyserial's RFC 2217
// client on the same server, and rkcom over ser2net against rkcom on such a pair directly
// (what the network hop costs). Rounds of the three alternate, so that a change of the
// machine's load meets them alike.
//   bench_ser2net_roundtrip [SECONDS]
// Skipped (exit 0, with a message) when ser2net, socat or pyserial is not there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench.h"
#include "rksim/sim.hpp"
#include "tool.h"

// Times one message over three routes in short alternating rounds. main builds things in order of
// dependence: the socat pairs, the configuration naming their links, ser2net, the echoing
// simulators, the rkcom ports and last the Python client. waitFor bridges the moments when another
// process needs time to get ready. Child and WorkDir tie processes and files to their scope, so an
// error thrown at any stage unwinds what was already started before main returns 1.
extern char **environ;

using namespace rkbench;

namespace {

// The length is narrowed to a BYTE when it is passed as the poll length, so a replacement must
// stay within 255 bytes.
const std::string kMessage = "MEAS:VOLT? 0123456789,ABCDEF\r";  // 29 bytes

// Daemons are often installed where an ordinary user's PATH does not reach, hence the two sbin
// folders at the end. The first executable match wins, and an empty string means not found.
std::string findProgram(const std::string &name) {
    std::string dirs = std::string(getenv("PATH") ? getenv("PATH") : "") + ":/usr/sbin:/sbin";
    std::stringstream ss(dirs);
    for (std::string d; std::getline(ss, d, ':');)
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return "";
}

// The first python3 that has pyserial: the one on PATH, else the system's.
std::string findPython() {
    for (std::string p : {findProgram("python3"), std::string("/usr/bin/python3")}) {
        if (p.empty()) continue;
        // The shell gives status 0 only when the import works, so a missing interpreter and a
        // missing module are both passed over.
        if (system((p + " -c 'import serial' >/dev/null 2>&1").c_str()) == 0) return p;
    }
    return "";
}

// Binding with port 0 lets the kernel pick an unused loopback port, and getsockname reads back
// which one. The socket is closed again so that ser2net can bind the number itself; 0 is returned
// when either call fails.
int freePort() {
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

// A completed connect shows that something is listening on the port. The connection is dropped at
// once, but the server still sees a client come and go.
bool canConnect(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A child process; with pipes, its stdin and stdout are the bench's to use.
class Child {
public:
    // argv[0] must be a path, as findProgram returns it, because posix_spawn does not search PATH.
    Child(const std::vector<std::string> &argv, const std::string &log, bool pipes = false) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        // Close-on-exec keeps these pipe ends out of this and later children. The copies that dup2
        // makes on 0 and 1 do not carry the flag, so they survive the exec.
        if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (pipes) {
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        }
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (pipes) {
            // The child's ends must be closed on this side: with a copy of out[1] still open here,
            // line() would never see end of file after the child exits.
            close(in[0]);
            close(out[1]);
            to_ = in[1];
            from_ = fdopen(out[0], "r");
        }
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    // SIGKILL comes before the blocking wait, so a child that ignores the end of its input cannot
    // hold up the bench.
    ~Child() {
        if (to_ >= 0) close(to_);
        if (from_) fclose(from_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // With WNOHANG, waitpid returns 0 while the child lives. After its end the first call reaps it
    // and returns its pid and later calls return -1, so the answer stays false.
    bool running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
    void say(const std::string &s) {
        if (::write(to_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("child gone");
    }
    // Blocks until a newline, 255 characters or end of file, so the child has to flush each reply.
    // The newline stays in the result.
    std::string line() {
        char buf[256];
        if (!fgets(buf, sizeof buf, from_)) throw std::runtime_error("child gone");
        return buf;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE *from_ = nullptr;
};

// Tests first and sleeps afterwards, so a condition that already holds costs no delay. The default
// of 5000 gives 501 tests about 10 ms apart, with the time pred itself takes on top.
template <class Pred>
bool waitFor(Pred pred, int ms = 5000) {
    for (int i = 0; i <= ms / 10; ++i) {
        if (pred()) return true;
        usleep(10000);
    }
    return false;
}

// A folder for the lines, the configuration and the logs, removed with all in it.
struct WorkDir {
    std::string path;
    WorkDir() {
        std::string t = (std::filesystem::temp_directory_path() / "rkbench-ser2net-XXXXXX").string();
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        path = t;
    }
    ~WorkDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Counts and seconds are summed over the rounds before dividing, so each round weighs by its real
// length: 100 in 1 s and 300 in 2 s give 133 per second, not 125.
struct Totals {
    long count = 0;
    double secs = 0;
    double rate() const { return secs > 0 ? count / secs : 0; }
};

}  // namespace

int main(int argc, char **argv) {
    double secs = argc > 1 ? atof(argv[1]) : 6.0;
    // atof gives 0 for text that is not a number, so such an argument also ends up at the default.
    if (secs <= 0) secs = 6.0;
    std::string ser2net = findProgram("ser2net"), socat = findProgram("socat"), python = findPython();
    if (ser2net.empty() || socat.empty() || python.empty()) {
        printf("bench_ser2net_roundtrip: skipped, %s is not installed\n",
               ser2net.empty() ? "ser2net" : socat.empty() ? "socat" : "pyserial (python3-serial)");
        return 0;
    }
    try {
        // Declared before the children, so it is destroyed after them, and the folder goes only
        // when the processes using its links and logs have ended.
        WorkDir work;
        const std::string d = work.path;
        // Three pairs: rkcom through ser2net, pyserial through ser2net, rkcom directly.
        std::vector<std::unique_ptr<Child>> pairs;
        // In each pair, line-X is the end that ser2net or rkcom opens and peer-X the end the
        // simulator opens.
        for (const char *n : {"a", "b", "c"})
            pairs.push_back(std::make_unique<Child>(
                std::vector<std::string>{socat, std::string("pty,raw,echo=0,link=") + d + "/line-" + n,
                                         std::string("pty,raw,echo=0,link=") + d + "/peer-" + n},
                d + "/socat.log"));
        for (const char *n : {"a", "b", "c"})
            if (!waitFor([&] { return access((d + "/line-" + n).c_str(), F_OK) == 0 && access((d + "/peer-" + n).c_str(), F_OK) == 0; }))
                throw std::runtime_error("socat made no pseudo-terminal pair");
        int portA = freePort(), portB = freePort();
        {
            // The braces around this block close the stream, and so flush it, before ser2net
            // starts and reads the file.
            std::ofstream y(d + "/ser2net.yaml");
            for (auto [name, port] : {std::pair<const char *, int>{"a", portA}, {"b", portB}})
                y << "connection: &" << name << "\n"
                  << "    accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
                  << "    connector: serialdev," << d << "/line-" << name << ",115200n81,local\n"
                  << "    options:\n      kickolduser: true\n      chardelay: false\n";
        }
        Child server({ser2net, "-n", "-d", "-u", "-c", d + "/ser2net.yaml", "-P", d + "/ser2net.pid"}, d + "/ser2net.log");
        // Also stops waiting when the server has exited, so a bad start is reported at once and
        // not after five seconds. The second running() test tells that case from success.
        if (!waitFor([&] { return !server.running() || (canConnect(portA) && canConnect(portB)); }) || !server.running())
            throw std::runtime_error("ser2net does not serve the lines (see its log in a kept run)");
        usleep(100000);  // the probes' connections are let go

        rksim::Config c;
        c.personality = rksim::Personality::Text;
        c.text.default_mode = rksim::TextConfig::Default::Echo;
        rksim::Simulator simA(c), simB(c), simC(c);
        simA.open_device(d + "/peer-a");
        simB.open_device(d + "/peer-b");
        simC.open_device(d + "/peer-c");
        simA.start();
        simB.start();
        simC.start();

        rkt::TempDir regDir;
        rkt::TempRegistry reg(regDir, "",
                              rkt::portsSection({{9, "rfc2217://127.0.0.1:" + std::to_string(portA)}, {10, d + "/line-c"}}));
        rkt::ClientWindow client;
        rkt::Port remote(&client, nullptr), direct(&client, nullptr);
        // The first argument is one less than the number in the registry map: 8 opens COM9, which
        // leads to ser2net, and 9 opens COM10, which leads straight to line-c.
        remote.open(8, "115200,N,8,1", "COM9");
        direct.open(9, "115200,N,8,1", "COM10");
        SetPollTimeOut(remote.hwnd(), 2000);
        SetPollTimeOut(direct.hwnd(), 2000);
        Child py({python, RKBENCH_PYSERIAL, "rfc2217://127.0.0.1:" + std::to_string(portB), std::to_string(kMessage.size())},
                 d + "/python.log", true);
        // Waiting for this line keeps the interpreter's start out of the timed rounds.
        if (py.line().rfind("ready", 0) != 0) throw std::runtime_error("the pyserial client did not start");

        const size_t n = kMessage.size();
        auto libOne = [&](HWND h) {
            // h is captured by value because the returned lambda outlives the call that made it.
            return [h, n] {
                BYTE buf[rkt::kAnswerRoom];
                WORD got = RKLogTransmitAndPollComm(h, reinterpret_cast<const BYTE *>(kMessage.data()),
                                                    static_cast<WORD>(n), buf, static_cast<BYTE>(n));
                rkt::pumpPending();
                // Both length and content must match, so a short or altered answer counts as a
                // failed exchange.
                return got == n && memcmp(buf, kMessage.data(), n) == 0;
            };
        };
        auto viaServer = libOne(remote.hwnd()), onPty = libOne(direct.hwnd());
        // The client reports its own count and seconds, so the time this side spends on the pipe
        // is not added to its figure.
        auto pyRound = [&](double t, Totals &tot) {
            py.say("run " + std::to_string(t) + "\n");
            std::istringstream ls(py.line());
            long count = 0;
            double el = 0;
            if (!(ls >> count >> el)) throw std::runtime_error("the pyserial client failed");
            tot.count += count;
            tot.secs += el;
        };
        auto libRound = [&](double t, const std::function<bool()> &one, Totals &tot) {
            long count = 0;
            auto t0 = Clock::now();
            ratePerSecond(t, one, &count);
            // The time really spent is added, not the requested t, so a round that overruns does
            // not inflate the rate.
            tot.secs += std::chrono::duration<double>(Clock::now() - t0).count();
            tot.count += count;
        };
        // warm only absorbs the warm-up rounds; no printed figure uses it.
        Totals warm, lib, ref, pty;
        libRound(0.3, viaServer, warm);
        libRound(0.3, onPty, warm);
        pyRound(0.3, warm);
        const int rounds = 6;
        // With the default 6 s, each route gets 1 s per turn, so the six rounds take about 18 s in
        // all.
        for (int r = 0; r < rounds; ++r) {
            libRound(secs / rounds, viaServer, lib);
            pyRound(secs / rounds, ref);
            libRound(secs / rounds, onPty, pty);
        }
        py.say("quit\n");
        printf("text round trip of %zu bytes each way through ser2net (RFC 2217, loopback): %ld by rkcom, %ld by "
               "pyserial, %ld by rkcom on the pseudo-terminal pair directly, %.1f s each\n",
               n, lib.count, ref.count, pty.count, secs);
        printRatio("rkcom vs pyserial via ser2net", lib.rate(), ref.rate(), "rt/s", 1.0);
        // Informational: the hop through ser2net and TCP against none.
        double hop = pty.rate() > 0 ? lib.rate() / pty.rate() : 0;
        printf("%-34s via ser2net %10.1f rt/s   on the pty %10.1f rt/s   ratio %.3f\n", "rkcom via ser2net vs on the pty",
               lib.rate(), pty.rate(), hop);
        // The ports are closed while their simulators still run; the child processes end later,
        // when the block is left.
        remote.close();
        direct.close();
        simA.stop();
        simB.stop();
        simC.stop();
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_ser2net_roundtrip: %s\n", e.what());
        return 1;
    }
    return 0;
}
