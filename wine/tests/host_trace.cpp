// The capture of the ports' bytes (RKCOM_TRACE) in the Windows DLL: a text exchange on COM4
// and a framed request on COM3 (the simulators wine/run.sh starts) land in the pcapng file
// while the program runs, each port an interface of its own.
#include "peer.h"

#include <rkcom.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../../tools/trace_file.h"

using wt::check;

namespace {

const WORD kFramedPort = 2;  // COM3, echoing
const WORD kTextPort = 3;    // COM4, "ID?" answered with "RK-SIM"

RkComSettings Settings(WORD port)
{
    RkComSettings s;
    s.wPort = port;
    s.wBaudCode = 8;  // 115200
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    return s;
}

std::string ReadAll(const std::string &name)
{
    std::string data;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return data;
    char buf[4096];
    DWORD got;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        data.append(buf, got);
    CloseHandle(h);
    return data;
}

std::string Stream(const rktrace::File &f, const std::string &port, uint8_t direction)
{
    std::string s;
    for (auto &p : f.packets)
        if (p.interfaceId < f.interfaces.size() && f.interfaces[p.interfaceId].name == port && p.direction() == direction)
            s += p.data();
    return s;
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    char dir[MAX_PATH + 1] = {};
    GetTempPathA(sizeof dir, dir);
    // One name for every run: the file of the run before is still there, the library has it
    // open until the program ends.
    std::string file = std::string(dir) + "rkcom-trace-test.pcapng";
    DeleteFileA(file.c_str());
    // The library reads it with getenv when the first port opens.
    std::string setting = "RKCOM_TRACE=" + file;
    _putenv(setting.c_str());
    SetEnvironmentVariableA("RKCOM_TRACE", file.c_str());

    HWND text = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    RkComSettings ts = Settings(kTextPort);
    if (check(text && InitComm(text, &ts, 1) == 0, "COM4 opens")) {
        SetLogComm(text, 0, 0);
        SetPollTimeOut(text, 2000);
        BYTE dest[16] = {};
        WORD r = RKLogTransmitAndPollComm(text, reinterpret_cast<const BYTE *>("ID?\r"), 4, dest, 7);
        check(r == 7 && memcmp(dest, "RK-SIM\r", 7) == 0, "the text exchange (%u)", r);
    }

    HWND framed = nullptr;
    HANDLE thread = nullptr;
    std::string request(200, 'r');
    if (check(RkCreateComWnd(&framed, &thread) == 1 && framed, "RkCreateComWnd for COM3")) {
        RkComSettings fs = Settings(kFramedPort);
        if (check(SendMessageA(framed, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&fs)) == 0, "COM3 opens")) {
            SetLogComm(framed, 1, 0);
            SetAdressPair(framed, 1, 1);
            std::vector<BYTE> answer(300);
            LONG r = RkSimpleDataGet2(framed, 0, reinterpret_cast<const BYTE *>(request.data()), 200, answer.data(), 300,
                                      5000, nullptr, 0);
            check(r == 200, "the framed request of 200 bytes is echoed (%ld)", r);
        }
    }

    // The writer thread puts it into the file soon; the program waits for it generously.
    rktrace::File f;
    std::string text4Out, text4In, framedOut, framedIn;
    for (int i = 0; i < 200; ++i) {
        f = rktrace::File();
        std::string error;
        rktrace::Parse(ReadAll(file), &f, &error);
        text4Out = Stream(f, "COM4", rktrace::kOut);
        text4In = Stream(f, "COM4", rktrace::kIn);
        framedOut = Stream(f, "COM3", rktrace::kOut);
        framedIn = Stream(f, "COM3", rktrace::kIn);
        // Two blocks each way (8 + 120, 8 + 80) and one acknowledgement each.
        if (text4In == "RK-SIM\r" && framedOut.size() == 219 && framedIn.size() == 219)
            break;
        Sleep(50);
    }
    check(f.interfaces.size() == 2, "two interfaces (%u)", static_cast<unsigned>(f.interfaces.size()));
    for (auto &i : f.interfaces)
        check(i.linkType == rktrace::kLinkType && i.description.find("serial line") != std::string::npos,
              "interface %s: link type %u, \"%s\"", i.name.c_str(), i.linkType, i.description.c_str());
    check(text4Out == "ID?\r", "COM4 wrote \"ID?\\r\" (%s)", wt::hex(text4Out.data(), text4Out.size()).c_str());
    check(text4In == "RK-SIM\r", "COM4 read \"RK-SIM\\r\" (%s)", wt::hex(text4In.data(), text4In.size()).c_str());
    check(framedOut.size() == 219 && framedOut.substr(6, 120) == request.substr(0, 120),
          "COM3 wrote its two blocks and an acknowledgement (%u bytes)", static_cast<unsigned>(framedOut.size()));
    check(framedIn.size() == 219, "COM3 read an acknowledgement and two blocks (%u bytes)",
          static_cast<unsigned>(framedIn.size()));
    bool protocols = true;
    for (auto &p : f.packets)
        protocols = protocols && p.protocol() == (f.interfaces[p.interfaceId].name == "COM3" ? rktrace::kFramed : rktrace::kText);
    check(protocols, "each packet names its port's protocol");

    if (text) {
        ExitComm(text);
        DestroyWindow(text);
    }
    if (framed) {
        SendMessageA(framed, CSM_EXITCOMM, 0, 0);
        SendMessageA(framed, WM_CLOSE, 0, 0);
    }
    if (thread) {
        WaitForSingleObject(thread, 5000);
        CloseHandle(thread);
    }
    return wt::summary();
}
