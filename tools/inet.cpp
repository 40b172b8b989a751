// IP instruments in the rkcom command: ports named http://HOST/OBJECT, the put subcommand and
// the demo's HTTP step.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "rksim/http.hpp"
#include "tool.h"

namespace rkt {

namespace {

// Runs requests and uploads to instruments over HTTP through the library's port-window calls. A
// name from the command line is split by parseHttpName into host and object; HttpPort then opens a
// window for the host alone, and the object travels with each later call. The command line, and
// for an upload the file's type and size, are checked before an HttpPort exists, so a bad command
// ends without opening a port. Trouble leaves as an exception, and HttpPort's destructor closes
// the port on the way out. The demo step makes both kinds of call against a simulated instrument
// on a loopback address.
struct HttpName {
    std::string host, object;
};

// "http://HOST/OBJECT" (the object may be empty: "/"). UsageError for a malformed one.
HttpName parseHttpName(const std::string &arg) {
    std::string rest = arg.substr(7);
    size_t slash = rest.find('/');
    HttpName n;
    n.host = rest.substr(0, slash);
    n.object = slash == std::string::npos ? "/" : rest.substr(slash);
    if (n.host.empty()) throw UsageError("no instrument name in " + arg);
    // The library resolves the first of a comma-separated list and ignores the rest.
    if (n.host.find(',') != std::string::npos)
        throw UsageError("one instrument name, not a list: " + arg);
    // Looks at the host part alone, so the object may still hold these characters. "meter:80" is
    // refused even though 80 is the port used.
    if (n.host.find_first_of(":@[]") != std::string::npos)
        throw UsageError("an IP instrument is named by its host alone (always port 80): " + arg);
    return n;
}

// A port window on this thread opened for the instrument, as VeskInitCom opens it.
struct HttpPort {
    explicit HttpPort(const HttpName &n) {
        hwnd = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
        if (!hwnd) throw Failure("cannot create a port window");
        std::wstring wide(n.host.begin(), n.host.end());
        if (VeskInitCom(hwnd, 0, wide.c_str()) != 0) {
            // A constructor that throws gets no destructor call, so the window must be destroyed
            // by hand here.
            DestroyWindow(hwnd);
            throw Failure("cannot reach " + n.host + ": the name does not resolve");
        }
    }
    ~HttpPort() {
        // The port is closed while its window still exists, because ExitComm finds the port by
        // that window.
        ExitComm(hwnd);
        DestroyWindow(hwnd);
    }
    HWND hwnd = nullptr;
};

// Why an exchange with an IP instrument failed, from the library's diagnostic lines: the
// result alone is -1 for every cause.
std::string httpFailure(const DiagLog &diag, DWORD cap) {
    std::string status = diag.find(" status ");
    if (!status.empty()) {
        long code = atol(status.c_str() + status.rfind(' ') + 1);
        if (code > 0 && code != 200) return "the instrument answered HTTP status " + std::to_string(code);
    }
    std::string sizes = diag.find("dwContentLength vs cbRead");
    if (!sizes.empty()) {
        unsigned long length = 0, room = 0;
        sscanf(sizes.c_str(), "dwContentLength vs cbRead %lu %lu", &length, &room);
        return "the answer of " + bytesText(static_cast<long long>(length)) + " is larger than --max " +
               std::to_string(cap);
    }
    if (!diag.find("HttpSendRequest failed").empty() || !diag.find("InternetConnect failed").empty())
        return "no connection: the request could not be sent (nothing listens on port 80 there, or the network is "
               "down)";
    if (!diag.find("InternetOpen failed").empty()) return "the HTTP layer could not be started";
    return "no answer within the time-out (RKCOM_LOG=stderr shows the exchange)";
}

}  // namespace

bool isHttpName(const std::string &arg) { return arg.compare(0, 7, "http://") == 0; }

int httpRequest(const std::string &name, const std::string &data, DWORD timeout, DWORD cap, const Args &a) {
    HttpName n = parseHttpName(name);
    if (a.has("--sys") || a.has("--text") || a.has("--framed"))
        throw UsageError("--framed, --text and --sys are for serial lines; an IP instrument takes one POST");
    if (n.object.find('\0') != std::string::npos) throw UsageError("the object name holds a NUL");
    HttpPort port(n);
    // The object name, its NUL, then the body.
    std::string req = n.object + std::string(1, '\0') + data;
    std::vector<BYTE> answer(cap, 0);
    DiagLog diag;
    auto t0 = Clock::now();
    LONG result = RkSimpleDataGet2(port.hwnd, 0, reinterpret_cast<const BYTE *>(req.data()),
                                   static_cast<DWORD>(req.size()), answer.data(), cap, timeout, nullptr, 0);
    double ms = msSince(t0);
    if (result < 0)
        throw Failure("request to " + name + " failed after " + std::to_string(static_cast<long>(ms)) +
                      " ms: " + httpFailure(diag, cap));
    printAnswer(answer.data(), static_cast<size_t>(result), a);
    return kExitOk;
}

int cmdPut(const std::vector<std::string> &argv) {
    Args a = parseArgs(argv, "put", {"--timeout"}, {});
    if (a.pos.size() != 2) throw UsageError("PORT and FILE expected");
    if (!isHttpName(a.pos[0])) throw UsageError("put needs an IP instrument named http://HOST/OBJECT");
    HttpName n = parseHttpName(a.pos[0]);
    DWORD timeout = static_cast<DWORD>(parseNumber("--timeout", a.get("--timeout", "10000"), 1, 3600000));
    const std::string &file = a.pos[1];
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) throw Failure("cannot put " + file + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Failure("cannot put " + file + ": not a regular file");
    if (st.st_size > (1LL << 30)) throw Failure("cannot put " + file + ": larger than 1 GiB");
    std::ifstream f(file, std::ios::binary);
    if (!f) throw Failure("cannot put " + file + ": " + strerror(errno));
    std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    HttpPort port(n);
    DiagLog diag;
    auto t0 = Clock::now();
    int r = RkDataPut(port.hwnd, n.object.c_str(), 0, reinterpret_cast<const BYTE *>(data.data()),
                      static_cast<DWORD>(data.size()), timeout);
    double ms = msSince(t0);
    if (r != static_cast<int>(data.size()))
        throw Failure("put to " + a.pos[0] + " failed after " + std::to_string(static_cast<long>(ms)) +
                      " ms: " + httpFailure(diag, 0));
    printf("%s put to %s in %.1f ms\n", bytesText(static_cast<long long>(data.size())).c_str(), a.pos[0].c_str(), ms);
    return kExitOk;
}

std::string demoHttp(bool verbose) {
    if (!rksim::HttpInstrument::can_bind(80))
        throw Skipped("the HTTP instrument needs port 80 of a loopback address (root or CAP_NET_BIND_SERVICE)");
    rksim::HttpConfig cfg;
    cfg.first = "127.13.3.1";
    cfg.last = "127.13.3.254";
    rksim::HttpInstrument inst(cfg);
    try {
        inst.start();
    } catch (const std::exception &e) {
        throw Failure(std::string("cannot start the HTTP instrument: ") + e.what());
    }
    HttpPort port({inst.address(), "/"});
    std::string req = std::string("/measure") + '\0' + "MEAS?";
    BYTE answer[64];
    LONG n = RkSimpleDataGet2(port.hwnd, 0, reinterpret_cast<const BYTE *>(req.data()), static_cast<DWORD>(req.size()),
                              answer, sizeof answer, 10000, nullptr, 0);
    if (n < 0) throw Failure("POST /measure to " + inst.address() + " failed");
    std::string got(reinterpret_cast<char *>(answer), static_cast<size_t>(n));
    if (got != "+1.2345E+00\r\n") throw Failure("POST /measure answered " + quoted(got));
    std::vector<BYTE> data(4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 13);
    int put = RkDataPut(port.hwnd, "/upload", 0, data.data(), static_cast<DWORD>(data.size()), 10000);
    if (put != static_cast<int>(data.size())) throw Failure("RkDataPut to /upload answered " + std::to_string(put));
    if (inst.last_upload() != data) throw Failure("the instrument stored other bytes than were put");
    if (verbose)
        for (auto &r : inst.requests()) printf("   instrument: %s %s, %zu body bytes\n", r.method.c_str(), r.target.c_str(), r.body.size());
    return "instrument at http://" + inst.address() + ": /measure answered " + quoted(got) + ", 4096 bytes put to /upload";
}

}  // namespace rkt
