// Opening an instrument by IP name or USB serial number, and the name resolution.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <rkcom.h>

#include "rkuiext.h"
#include "transport/transport.h"

int CALLBACK CollectSerial(DWORD index, const char *serial, DWORD *reserved, void *user);

namespace {

// The name in the system's ANSI code page.
std::string AnsiOf(const WCHAR *name) {
    int n = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return "";
    std::vector<char> buf(static_cast<size_t>(n));
    if (WideCharToMultiByte(CP_ACP, 0, name, -1, buf.data(), n, nullptr, nullptr) <= 0) return "";
    return std::string(buf.data());
}

struct SerialList {
    LONG *p = nullptr;
    DWORD count = 0;
    DWORD capacity = 0;
};

// The WinDriver USB branch: an empty name chooses an attached instrument by serial number
// (0: any), found by an enumeration on the port opened for it.
WORD ChooseUsbInstrument(HWND hPort, LONG lSerial, RkComSettings &settings) {
    settings.wPhysComm = RKPHYS_JUSB;
    SerialList list;
    if (InitComm(hPort, &settings, 1) != RK_OPEN_FAILED) {
        RkJUsbEnumClients(hPort, CollectSerial, &list);
        ExitComm(hPort);
    }
    WORD result = RK_OPEN_FAILED;
    // Serial numbers are read as numbers: one that two instruments answer to ("04711" and
    // "4711") chooses neither.
    DWORD matches = 0;
    for (DWORD i = 0; i < list.count; ++i) matches += list.p[i] == lSerial;
    bool found = lSerial == 0 || matches == 1;
    if (lSerial != 0 && matches > 1) {
        RkDebugOut("usb serial %ld is ambiguous\n", static_cast<long>(lSerial));
    } else if (list.count == 0 || !found) {
        RkDebugOut("usb dev not connected\n");
    } else {
        RkDebugOut("PC_JUSB\n");
        settings.wDataBits = static_cast<WORD>(static_cast<DWORD>(lSerial) & 0xFFFF);
        settings.wStopBits = static_cast<WORD>(static_cast<DWORD>(lSerial) >> 16);
        result = 0;
    }
    free(list.p);
    return result;
}

WORD ChooseIpInstrument(const WCHAR *name, RkComSettings &settings) {
    settings.wPhysComm = RKPHYS_INET;
    RkDebugOut("PC_INET\n");
    std::string ansi = AnsiOf(name);
    BYTE a[4];
    if (!TResolveIp(ansi.c_str(), a)) {
        RkDebugOut("PC_INET unresolved\n");
        return RK_OPEN_FAILED;
    }
    settings.wPort = a[0];
    settings.wBaudCode = a[1];
    settings.wDataBits = a[2];
    settings.wStopBits = a[3];
    return 0;
}

}  // namespace

// The enumeration callback of VeskInitCom: collects the serial numbers it is shown.
int CALLBACK CollectSerial(DWORD index, const char *serial, DWORD *reserved, void *user) {
    auto *list = static_cast<SerialList *>(user);
    if (!list) return 0;
    if (list->count == list->capacity) {
        DWORD cap = list->capacity ? list->capacity * 2 : 1;
        auto *p = static_cast<LONG *>(realloc(list->p, sizeof(LONG) * cap));
        if (!p) return 1;  // dropped
        list->p = p;
        list->capacity = cap;
    }
    list->p[list->count++] = serial ? atoi(serial) : 0;
    return 1;
}

RKCOM_EXTERN RKCOM_API WORD VeskInitCom(HWND hPort, LONG lSerial, const WCHAR *pszName) {
    RkComSettings settings;
    settings.dwSize = 16;
    WORD result;
    if (!pszName || !pszName[0]) result = ChooseUsbInstrument(hPort, lSerial, settings);
    else result = ChooseIpInstrument(pszName, settings);
    if (result == RK_OPEN_FAILED) return RK_OPEN_FAILED;
    return InitComm(hPort, &settings, 1);
}

RKCOM_EXTERN RKCOM_API int TResolveIp(const char *pszNames, BYTE *pAddress) {
    if (!pszNames || !pszNames[0] || !pAddress) return 0;
    std::string copy;
    try {
        copy = pszNames;
    } catch (const std::bad_alloc &) {
        return 0;
    }
    // The first name only, as strtok takes it: leading commas skipped, up to the next one.
    size_t b = copy.find_first_not_of(',');
    if (b == std::string::npos) return 0;
    size_t e = copy.find(',', b);
    std::string token = copy.substr(b, e == std::string::npos ? std::string::npos : e - b);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int result = 0;
    // getaddrinfo keeps no state between callers, unlike gethostbyname's shared result.
    if (getaddrinfo(token.c_str(), nullptr, &hints, &res) == 0 && res) {
        for (addrinfo *p = res; p; p = p->ai_next) {
            if (p->ai_family != AF_INET || !p->ai_addr) continue;
            const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(p->ai_addr);
            memcpy(pAddress, &sin->sin_addr, 4);
            result = 1;
            break;
        }
    }
    if (res) freeaddrinfo(res);
    return result;
}

RKCOM_EXTERN RKCOM_API int TPing(void) { return 1; }
