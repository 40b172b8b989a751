// The subcommands of rkcom.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace rkt {

struct Args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> opts;  // option -> value ("" for flags)
    bool has(const std::string &o) const { return opts.count(o) != 0; }
    std::string get(const std::string &o, const std::string &def = {}) const {
        auto it = opts.find(o);
        return it == opts.end() ? def : it->second;
    }
};

// Options take "--opt value" or "--opt=value"; "--" ends the options. UsageError otherwise.
Args parseArgs(const std::vector<std::string> &argv, const std::string &cmd, const std::set<std::string> &withValue,
               const std::set<std::string> &flags);

int cmdDemo(const std::vector<std::string> &argv);
int cmdText(const std::vector<std::string> &argv);
int cmdRequest(const std::vector<std::string> &argv);
int cmdSendFile(const std::vector<std::string> &argv);
// list.cpp: the serial lines and FTDI converters, then each link's own part.
int cmdList(const std::vector<std::string> &argv);

// The answer as --raw, --hex or escaped text.
void printAnswer(const unsigned char *p, size_t n, const Args &a);

// IP instruments (inet.cpp): ports named http://HOST/OBJECT.
bool isHttpName(const std::string &arg);
int httpRequest(const std::string &name, const std::string &data, unsigned timeout, unsigned cap, const Args &a);
int cmdPut(const std::vector<std::string> &argv);
std::string demoHttp(bool verbose);

// CAN clients (can.cpp): ports named can:CLIENTID; list shows the clients the arbiter finds.
bool isCanName(const std::string &arg);
int canRequest(const std::string &name, const std::string &data, unsigned timeout, unsigned cap, const Args &a);
// The clients the arbiter finds; bus false when no bus is named; Failure when it is not ready.
struct CanListing {
    bool bus = false;
    std::vector<int> ids;
};
CanListing listCan();

// USB instruments (usb.cpp): ports named usb:SERIAL, usb:0 for the first attached.
bool isUsbName(const std::string &arg);
int usbRequest(const std::string &name, const std::string &data, unsigned timeout, unsigned cap, const Args &a);
struct UsbInstrument {
    std::string serial;
    unsigned vid = 0, pid = 0, bulkIn = 0, bulkOut = 0;
};
struct UsbListing {
    unsigned vid = 0, pid = 0;  // the suite's ids
    bool reachable = true;      // false: the USB stack could not be started
    unsigned long status = 0;   // its status then
    std::vector<UsbInstrument> found;
};
UsbListing listUsb();
std::string demoUsb(bool verbose);

}  // namespace rkt
