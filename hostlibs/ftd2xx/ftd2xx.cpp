// librkftd2xx: the D2XX calls rkcom uses, for the FTDI converters that the kernel's
// USB-serial driver (ftdi_sio) already drives. Devices are listed from sysfs; an open device
// is its tty, driven through the platform's comm layer, so overlapped I/O and comm events
// behave as on a COM port.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "devices.h"
#include "ftd2xx.h"
#include "rkp/extras.h"

#define FTAPI extern "C" __attribute__((visibility("default")))

#ifndef ERROR_DUP_NAME
#define ERROR_DUP_NAME 52L  // a name several devices carry
#endif

using rkftdi::Device;

namespace {

struct OpenDevice {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string latency;
};

// Open devices by handle. The handle is a number of our own, so a stale or foreign handle
// is refused rather than followed.
struct Table {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<OpenDevice>> open;
    uintptr_t next = 1;
};

Table &table() {
    static Table t;
    return t;
}

std::shared_ptr<OpenDevice> find(FT_HANDLE h) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.open.find(reinterpret_cast<uintptr_t>(h));
    return it == t.open.end() ? nullptr : it->second;
}

// The error of this thread's last call. A per-thread value: the receive watcher and the
// reader use one handle at the same time, and each must see its own call's error. In the
// static TLS block (the library is loaded at run time): LeakSanitizer's check at exit crashes
// on the dynamic TLS of a thread that is still ending.
__attribute__((tls_model("initial-exec"))) thread_local DWORD tlsError = 0;

BOOL result(BOOL ok) {
    tlsError = ok ? 0 : GetLastError();
    return ok;
}

BOOL badHandle() {
    SetLastError(ERROR_INVALID_HANDLE);
    tlsError = ERROR_INVALID_HANDLE;
    return FALSE;
}

void copyOut(char *dst, const std::string &s) {
    memcpy(dst, s.c_str(), s.size() + 1);
}

}  // namespace

FTAPI FT_STATUS WINAPI FT_ListDevices(PVOID pArg1, PVOID pArg2, DWORD Flags) {
    std::vector<Device> devs = rkftdi::ScanDevices();
    if (Flags & FT_LIST_NUMBER_ONLY) {
        if (!pArg1) return FT_INVALID_PARAMETER;
        *static_cast<DWORD *>(pArg1) = static_cast<DWORD>(devs.size());
        return FT_OK;
    }
    DWORD what = Flags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION);
    if (what != FT_OPEN_BY_SERIAL_NUMBER && what != FT_OPEN_BY_DESCRIPTION) return FT_INVALID_PARAMETER;
    auto field = [&](const Device &d) { return what == FT_OPEN_BY_SERIAL_NUMBER ? d.serial : d.description; };
    if (Flags & FT_LIST_BY_INDEX) {
        if (!pArg2) return FT_INVALID_PARAMETER;
        DWORD index = static_cast<DWORD>(reinterpret_cast<uintptr_t>(pArg1));
        if (index >= devs.size()) return FT_DEVICE_NOT_FOUND;
        copyOut(static_cast<char *>(pArg2), field(devs[index]));
        return FT_OK;
    }
    if (Flags & FT_LIST_ALL) {
        // pArg1: buffers, the list ended by a null pointer; pArg2: the number of devices.
        if (!pArg1 || !pArg2) return FT_INVALID_PARAMETER;
        char **bufs = static_cast<char **>(pArg1);
        size_t i = 0;
        for (; i < devs.size() && bufs[i]; ++i) copyOut(bufs[i], field(devs[i]));
        *static_cast<DWORD *>(pArg2) = static_cast<DWORD>(devs.size());
        return FT_OK;
    }
    return FT_INVALID_PARAMETER;
}

FTAPI FT_HANDLE WINAPI FT_W32_CreateFile(LPCSTR lpName, DWORD dwAccess, DWORD dwShareMode,
                                         LPSECURITY_ATTRIBUTES lpSecurity, DWORD dwCreate, DWORD dwAttrsAndFlags,
                                         HANDLE hTemplate) {
    DWORD by = dwAttrsAndFlags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION);
    if (!lpName || (by != FT_OPEN_BY_SERIAL_NUMBER && by != FT_OPEN_BY_DESCRIPTION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        tlsError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    // Converters are opened by name: a name that several of them carry (clones with one serial
    // number, serial numbers alike in their first 15 characters, no serial number at all)
    // does not say which one is meant, and opening the first would talk to the wrong one.
    const Device *dev = nullptr;
    std::vector<Device> devs = rkftdi::ScanDevices();
    for (const Device &d : devs)
        if ((by == FT_OPEN_BY_SERIAL_NUMBER ? d.serial : d.description) == lpName) {
            if (dev) {
                SetLastError(ERROR_DUP_NAME);
                tlsError = ERROR_DUP_NAME;
                return INVALID_HANDLE_VALUE;
            }
            dev = &d;
        }
    if (!dev) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        tlsError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    auto od = std::make_shared<OpenDevice>();
    od->latency = dev->latency;
    od->h = CreateFileA(dev->node.c_str(), dwAccess & (GENERIC_READ | GENERIC_WRITE), 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | (dwAttrsAndFlags & FILE_FLAG_OVERLAPPED), nullptr);
    if (od->h == INVALID_HANDLE_VALUE) {
        tlsError = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    uintptr_t id = t.next++;
    t.open[id] = od;
    tlsError = 0;
    return reinterpret_cast<FT_HANDLE>(id);
}

FTAPI BOOL WINAPI FT_W32_CloseHandle(FT_HANDLE h) {
    std::shared_ptr<OpenDevice> od;
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.open.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.open.end()) return badHandle();
        od = it->second;
        t.open.erase(it);
    }
    return result(CloseHandle(od->h));
}

FTAPI FT_STATUS WINAPI FT_SetLatencyTimer(FT_HANDLE h, UCHAR ucLatency) {
    auto od = find(h);
    if (!od) return FT_INVALID_HANDLE;
    if (ucLatency < 2) return FT_INVALID_PARAMETER;
    // The driver keeps the latency in its latency_timer attribute; a tty served by another
    // driver has none.
    if (od->latency.empty()) return FT_NOT_SUPPORTED;
    // The attribute is a regular file; a FIFO in its place would hold the open for good.
    int fd = open(od->latency.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return FT_IO_ERROR;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return FT_IO_ERROR;
    }
    (void)!ftruncate(fd, 0);  // sysfs ignores it; a plain file keeps the one value
    std::string v = std::to_string(ucLatency) + "\n";
    ssize_t n;
    do n = write(fd, v.data(), v.size());
    while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(v.size()) ? FT_OK : FT_IO_ERROR;
}

FTAPI BOOL WINAPI FT_W32_WriteFile(FT_HANDLE h, LPVOID lpBuffer, DWORD nBytes, LPDWORD lpWritten,
                                   LPOVERLAPPED lpOverlapped) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(WriteFile(od->h, lpBuffer, nBytes, lpWritten, lpOverlapped));
}

FTAPI BOOL WINAPI FT_W32_ReadFile(FT_HANDLE h, LPVOID lpBuffer, DWORD nBytes, LPDWORD lpRead,
                                  LPOVERLAPPED lpOverlapped) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(ReadFile(od->h, lpBuffer, nBytes, lpRead, lpOverlapped));
}

FTAPI BOOL WINAPI FT_W32_GetOverlappedResult(FT_HANDLE h, LPOVERLAPPED lpOverlapped, LPDWORD lpTransferred,
                                             BOOL bWait) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(GetOverlappedResult(od->h, lpOverlapped, lpTransferred, bWait));
}

FTAPI BOOL WINAPI FT_W32_ClearCommError(FT_HANDLE h, LPDWORD lpErrors, FTCOMSTAT *lpStat) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(ClearCommError(od->h, lpErrors, lpStat));
}

FTAPI BOOL WINAPI FT_W32_SetCommMask(FT_HANDLE h, ULONG ulEventMask) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(SetCommMask(od->h, ulEventMask));
}

FTAPI BOOL WINAPI FT_W32_WaitCommEvent(FT_HANDLE h, ULONG *lpEventMask, LPOVERLAPPED lpOverlapped) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(WaitCommEvent(od->h, reinterpret_cast<LPDWORD>(lpEventMask), lpOverlapped));
}

FTAPI DWORD WINAPI FT_W32_GetLastError(FT_HANDLE h) { return tlsError; }

FTAPI BOOL WINAPI FT_W32_GetCommState(FT_HANDLE h, FTDCB *lpDcb) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(GetCommState(od->h, lpDcb));
}

FTAPI BOOL WINAPI FT_W32_SetCommState(FT_HANDLE h, FTDCB *lpDcb) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(SetCommState(od->h, lpDcb));
}

FTAPI BOOL WINAPI FT_W32_SetCommTimeouts(FT_HANDLE h, FTTIMEOUTS *lpTimeouts) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(SetCommTimeouts(od->h, lpTimeouts));
}

// Two calls of our own beyond D2XX, for a poll that waits for input in its own thread: it
// holds the device's input from the receive watcher's event wait meanwhile, as it does on a
// COM port, so that bytes it takes itself wake nobody else. rkcom uses them only where the
// library has them.
FTAPI BOOL WINAPI RkFtHoldInput(FT_HANDLE h, BOOL hold) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(RkpHoldCommInput(od->h, hold));
}

// Waits at most ms for received bytes; TRUE with their number in *queued (0 after the wait).
FTAPI BOOL WINAPI RkFtWaitInput(FT_HANDLE h, DWORD ms, LPDWORD queued) {
    auto od = find(h);
    if (!od) return badHandle();
    return result(RkpWaitCommInput(od->h, ms, queued));
}
