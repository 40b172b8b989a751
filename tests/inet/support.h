// Peers of the HTTP tests: the simulator's HTTP instrument on a loopback address of its own,
// and an nginx started with a generated configuration.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "rksim/http.hpp"

namespace rktest {

// Starts the instrument; a machine where port 80 cannot be bound skips the test plainly.
#define RK_START_HTTP(inst)                                                                        \
    do {                                                                                          \
        if (!rksim::HttpInstrument::can_bind(80))                                                 \
            GTEST_SKIP() << "cannot bind port 80 on a loopback address (needs root or "            \
                            "CAP_NET_BIND_SERVICE)";                                              \
        (inst).start();                                                                           \
    } while (0)

// The four bytes of a dotted address.
inline void AddressBytes(const std::string &dotted, unsigned char out[4]) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, dotted.c_str(), &a), 1) << dotted;
    memcpy(out, &a.s_addr, 4);
}

// A loopback address of net (127.14.0.0/24 for servers the tests start, 127.15.0.0/24 for
// addresses that must stay without a listener) on which nothing listens on port 80 now.
inline std::string FreeAddress(int from = 1, const std::string &net = "127.14.0.") {
    for (int i = from; i < 255; ++i) {
        std::string a = net + std::to_string(i);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        if (ok) return a;
    }
    return "";
}

// nginx, a server no one here wrote, in the foreground with a prefix of its own.
// `locations` is the text inside the server block.
class Nginx {
public:
    explicit Nginx(const std::string &locations) : locations_(locations) {}
    ~Nginx() {
        stop();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    static std::string binary() {
        for (const char *p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
            if (access(p, X_OK) == 0) return p;
        return "";
    }
    // False (with why()) when nginx is missing or does not come up.
    bool start() {
        std::string bin = binary();
        if (bin.empty()) {
            why_ = "nginx is not installed (./rk deps installs nginx-light)";
            return false;
        }
        char tmpl[] = "/tmp/rkcom-nginx-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir_ = tmpl;
        mkdir((dir_ + "/logs").c_str(), 0755);
        mkdir((dir_ + "/tmp").c_str(), 0755);
        for (int attempt = 0, from = 1 + (getpid() % 200); attempt < 5; ++attempt, from += 7) {
            address_ = FreeAddress(from);
            if (address_.empty()) break;
            writeConf();
            unlink((dir_ + "/nginx.pid").c_str());
            pid_ = fork();
            if (pid_ == 0) {
                execl(bin.c_str(), bin.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-p", dir_.c_str(),
                      static_cast<char *>(nullptr));
                _exit(127);
            }
            // Up once it has written its pid file (after binding) and accepts a connection:
            // the address may have been taken by another server since it was found free.
            for (int i = 0; i < 400; ++i) {
                if (access((dir_ + "/nginx.pid").c_str(), F_OK) == 0 && accepts()) return true;
                int st;
                if (waitpid(pid_, &st, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            stop();
        }
        why_ = "nginx did not start: " + errorLog();
        return false;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGQUIT);
            int st;
            for (int i = 0; i < 200 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(pid_, &st, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
            }
            pid_ = -1;
        }
    }
    const std::string &address() const { return address_; }
    const std::string &why() const { return why_; }
    std::string accessLog() const { return slurp(dir_ + "/logs/access.log"); }
    std::string errorLog() const { return slurp(dir_ + "/logs/error.log"); }

private:
    static std::string slurp(const std::string &path) {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool accepts() const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        return ok;
    }
    void writeConf() {
        std::ofstream f(dir_ + "/nginx.conf");
        const std::string &d = dir_;
        f << "daemon off; worker_processes 1; pid " << d << "/nginx.pid; error_log " << d << "/logs/error.log;\n"
          << "events { worker_connections 64; }\n"
          << "http {\n  access_log " << d << "/logs/access.log;\n"
          << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d << "/tmp; fastcgi_temp_path " << d
          << "/tmp;\n  uwsgi_temp_path " << d << "/tmp; scgi_temp_path " << d << "/tmp;\n"
          << "  server {\n    listen " << address_ << ":80;\n" << locations_ << "\n    location / { return 404; }\n  }\n}\n";
    }
    std::string locations_, dir_, address_, why_;
    pid_t pid_ = -1;
};

}  // namespace rktest
