// Text round trips through FTDI ports against the same lines opened as serial ports, on 1 and
// 16 ports in parallel, alternated in rounds. The converters are our D2XX provider's: a small
// sysfs tree whose device nodes are pseudo-terminals, each with the same small echo at its
// far end as the serial side's. Prints round trips per second, the ratio (goal: FTDI at 0.9
// of serial), context switches per round trip and, with strace, system calls per round trip.
//   bench_ftdi_ports [SECONDS]            SECONDS per measurement (default 2)
//   bench_ftdi_ports --count ftdi|serial PORTS EXCHANGES   (the counting pass runs this)
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "bench.h"
#include "ports.h"
#include "tool.h"

using namespace rkbench;

namespace {

const std::string kMessage = "MEAS:VOLT? 0123456789,ABCDEF\r";
constexpr int kMaxPorts = 16;

// The layout the kernel's USB-serial driver gives a converter, one per port, in a temporary
// folder the provider reads in place of /sys and /dev.
class FtdiTree {
public:
    FtdiTree() {
        char tmpl[] = "/tmp/rkbench-ftdi-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
        root_ = tmpl;
        run("mkdir -p '" + root_ + "/sys/class/tty' '" + root_ + "/dev'");
        setenv("RKCOM_FTDI_SYSFS", (root_ + "/sys").c_str(), 1);
        setenv("RKCOM_FTDI_DEV", (root_ + "/dev").c_str(), 1);
    }
    ~FtdiTree() { (void)!system(("rm -rf '" + root_ + "'").c_str()); }
    // Converter i (serial number FTB0000i) whose tty ttyUSBi is the terminal `node`.
    void add(int i, const std::string &node) {
        std::string bus = "1-" + std::to_string(i + 1), tty = "ttyUSB" + std::to_string(i);
        std::string usb = root_ + "/sys/devices/pci0000:00/usb1/" + bus;
        std::string port = usb + "/" + bus + ":1.0/" + tty;
        run("mkdir -p '" + port + "/tty/" + tty + "'");
        put(usb + "/idVendor", "0403\n");
        put(usb + "/idProduct", "6001\n");
        char serial[16];
        snprintf(serial, sizeof serial, "FTB%05d", i);
        put(usb + "/serial", std::string(serial) + "\n");
        put(usb + "/product", "FT232R USB UART\n");
        put(usb + "/" + bus + ":1.0/bInterfaceNumber", "00\n");
        put(port + "/latency_timer", "16\n");
        link("../../../" + tty, port + "/tty/" + tty + "/device");
        link(port + "/tty/" + tty, root_ + "/sys/class/tty/" + tty);
        link(node, root_ + "/dev/" + tty);
    }

private:
    static void run(const std::string &cmd) {
        if (system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    }
    static void put(const std::string &path, const std::string &text) {
        std::ofstream f(path);
        f << text;
        if (!f) throw std::runtime_error("cannot write " + path);
    }
    static void link(const std::string &target, const std::string &at) {
        if (symlink(target.c_str(), at.c_str()) != 0) throw std::runtime_error("cannot link " + at);
    }
    std::string root_;
};

// A host thread's port with its client window, and one text round trip on it.
Group::Exchange textPort(WORD wPort, const std::string &display, WORD wPhysComm) {
    auto client = std::make_shared<rkt::ClientWindow>();
    auto port = std::make_shared<rkt::Port>(client.get(), nullptr);
    port->open(wPort, "115200,N,8,1", display, wPhysComm);
    SetPollTimeOut(port->hwnd(), 2000);
    return [client, port](const std::string &msg) {
        BYTE buf[rkt::kAnswerRoom];
        WORD n = static_cast<WORD>(msg.size());
        WORD got = RKLogTransmitAndPollComm(port->hwnd(), reinterpret_cast<const BYTE *>(msg.data()), n, buf,
                                            static_cast<BYTE>(n));
        rkt::pumpPending();
        return got == n && memcmp(buf, msg.data(), n) == 0;
    };
}

struct Bench {
    std::vector<std::unique_ptr<EchoPty>> ftdiPeers, serialPeers;
    FtdiTree tree;
    rkt::TempDir dir;
    std::unique_ptr<rkt::TempRegistry> reg;
    std::unique_ptr<Group> ftdi, serial;

    explicit Bench(int ports) {
        std::vector<std::pair<unsigned, std::string>> map;
        for (int i = 0; i < ports; ++i) {
            ftdiPeers.push_back(std::make_unique<EchoPty>());
            serialPeers.push_back(std::make_unique<EchoPty>());
            tree.add(i, ftdiPeers.back()->slave());
            map.push_back({static_cast<unsigned>(i + 1), serialPeers.back()->slave()});
        }
        reg = std::make_unique<rkt::TempRegistry>(dir, "", rkt::portsSection(map));
        ftdi = std::make_unique<Group>(ports, [](int i) {
            return textPort(static_cast<WORD>(i), "ftdi:" + std::to_string(i), RKPHYS_FTDI);
        });
        serial = std::make_unique<Group>(ports, [](int i) {
            return textPort(static_cast<WORD>(i), "COM" + std::to_string(i + 1), RKPHYS_SERIAL);
        });
    }
};

}  // namespace

int main(int argc, char **argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "--count") {
            Bench b(atoi(argv[3]));
            (std::string(argv[2]) == "ftdi" ? b.ftdi : b.serial)->exactly(atoi(argv[3]), kMessage, atol(argv[4]));
            return 0;
        }
        double secs = argc > 1 ? atof(argv[1]) : 2.0;
        if (secs <= 0) secs = 2.0;
        Bench b(kMaxPorts);
        for (int ports : {1, 16}) {
            GroupPair g = alternateGroups(*b.ftdi, *b.serial, ports, kMessage, secs);
            std::string what = "FTDI vs serial, " + std::to_string(ports) + (ports == 1 ? " port" : " ports");
            printRatio(what.c_str(), g.rateA, g.rateB, "rt/s", 0.9);
            printf("    context switches per round trip: FTDI %.1f, serial %.1f\n", g.switchesA, g.switchesB);
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_ftdi_ports: %s\n", e.what());
        return 1;
    }
    if (!haveStrace()) {
        printf("system calls per round trip: not counted (strace is not installed)\n");
        return 0;
    }
    for (int ports : {1, 16}) {
        double f, sr;
        if (!callsPerExchange(argv[0], "ftdi", "serial", std::to_string(ports), 200 / ports + 50, ports, &f, &sr)) {
            printf("system calls per round trip at %d ports: strace did not count\n", ports);
            continue;
        }
        printf("system calls per %zu B round trip at %d port%s (peer's included): FTDI %.1f, serial %.1f\n",
               kMessage.size(), ports, ports == 1 ? "" : "s", f, sr);
    }
    return 0;
}
