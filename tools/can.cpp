// CAN instruments in the rkcom command: ports named can:CLIENTID (and can:arbiter for the
// listing), requests as a write of an object followed by a read, and the CAN part of list.
#include <stdio.h>

#include <string>
#include <vector>

#include "commands.h"
#include "tool.h"

namespace rkt {

namespace {

// Library results below -1, in words.
std::string canResultText(LONG r) {
    switch (r) {
    case -2: return "no answer within the time-out (is the client on the bus?)";
    case -3: return "the answer is longer than --max";
    case -4: return "the client refused (RKCOM_LOG=stderr shows its abort code)";
    case -5: return "a frame was lost";
    case -6: return "cancelled";
    case -7: return "the CAN bus is not ready (registry value \"CanBus\")";
    case -8: return "bad arguments";
    // Takes -1 and every other code without words of its own, and keeps the number in the message.
    default: return "failed (" + std::to_string(static_cast<long>(r)) + ")";
    }
}

// OBJ.SUB, OBJ hexadecimal.
void parseObject(const std::string &s, unsigned short *obj, unsigned char *sub) {
    // Splits at the first dot: 1018.2 gives object 0x1018 and sub-index 2. The limits passed to
    // parseNumber match the widths of the two fields the casts go to.
    size_t dot = s.find('.');
    if (dot == std::string::npos) throw UsageError("--object wants OBJ.SUB (OBJ in hex), not " + s);
    *obj = static_cast<unsigned short>(parseNumber("--object", s.substr(0, dot), 0, 0xFFFF, true));
    *sub = static_cast<unsigned char>(parseNumber("--object", s.substr(dot + 1), 0, 255));
}

// Owns a port window opened on the bus. The client number goes into wPort and the kind of port
// into wPhysComm; the four line settings have no use here and are 0.
struct CanPort {
    CanPort(WORD type, WORD id, const std::string &name) {
        hwnd = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
        if (!hwnd) throw Failure("cannot create a port window");
        RkComSettings s;
        s.wPort = id;
        s.wBaudCode = s.wDataBits = s.wStopBits = s.wParity = 0;
        s.wPhysComm = type;
        if (InitComm(hwnd, &s, 1) != 1) {
            // A constructor that throws does not get its destructor run, so the window has to be
            // destroyed here.
            DestroyWindow(hwnd);
            throw Failure("cannot open " + name + ": the CAN bus is not ready (registry value \"CanBus\"; RKCOM_LOG=stderr tells why)");
        }
    }
    ~CanPort() {
        ExitComm(hwnd);
        DestroyWindow(hwnd);
    }
    HWND hwnd = nullptr;
};

}  // namespace

// An argument shorter than four characters simply compares unequal.
bool isCanName(const std::string &arg) { return arg.compare(0, 4, "can:") == 0; }

// Writes the object only when there is data, then reads the same object back in any case; with
// empty data the request is a plain read.
int canRequest(const std::string &name, const std::string &data, DWORD timeout, DWORD cap, const Args &a) {
    if (a.has("--sys") || a.has("--text") || a.has("--framed"))
        throw UsageError("--framed, --text and --sys are for serial lines; a CAN client takes object reads and writes");
    std::string id = name.substr(4);
    if (id == "arbiter") throw UsageError("the arbiter lists clients ('rkcom list'); a request goes to can:CLIENTID");
    WORD client = static_cast<WORD>(parseNumber("CLIENTID", id, 0, 255));
    unsigned short obj = 0x2000;
    unsigned char sub = 0;
    if (a.has("--object")) parseObject(a.get("--object"), &obj, &sub);
    CanPort port(RKPHYS_CAN, client, name);
    if (!data.empty()) {
        LONG r = RkCanDataPut(port.hwnd, obj, sub, data.data(), static_cast<unsigned long>(data.size()), timeout);
        if (r < 0) throw Failure("writing to " + name + " failed: " + canResultText(r));
    }
    std::vector<unsigned char> answer(cap);
    // A result of 0 or more is the number of bytes stored in answer, at most cap.
    LONG r = RkCanDataGet(port.hwnd, obj, sub, answer.data(), cap, timeout, nullptr, 0);
    if (r < 0) throw Failure("reading from " + name + " failed: " + canResultText(r));
    printAnswer(answer.data(), static_cast<size_t>(r), a);
    return kExitOk;
}

// The long carries the address of the caller's vector, which needs a long as wide as a pointer, as
// on Linux.
int CALLBACK collectCanId(unsigned char id, long lp) {
    reinterpret_cast<std::vector<int> *>(lp)->push_back(id);
    return 1;
}

CanListing listCan() {
    CanListing out;
    if (!RkIsCanAvailable()) return out;
    out.bus = true;
    CanPort arb(RKPHYS_CANARB, 0, "can:arbiter");
    int n = RkCanEnumClientId(arb.hwnd, collectCanId, reinterpret_cast<long>(&out.ids));
    if (n < 0) throw Failure("can:arbiter: the CAN bus is not ready");
    return out;
}

}  // namespace rkt
