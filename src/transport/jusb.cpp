// The USB instruments' transport: one request per Write, as two transfers of the transfer
// header protocol on the instrument's bulk endpoints.
#include <string.h>

#include <string>

#include "rkuiext.h"
#include "rkcomi.h"
#include "transport/jusb.h"
#include "transport/table.h"
#include "util/regvalue.h"

// Sends a port's request to a USB instrument and fetches the answer within the same call. Write
// passes the request to Request, which takes the event made by Open as its lock, looks the device
// up in g_veskwrk by the serial number from Open, and runs TransmitData once outward and once
// inward. FindDevice needs a running driver session: Enter joins it after taking the port mutex,
// and Leave gives it up before releasing the mutex.
TRANSPORTJUSB *JusbTransportOf(COMSERVER *pcs) {
    return pcs && RkTransportIs(pcs->pTransport, RKPHYS_JUSB) ? static_cast<TRANSPORTJUSB *>(pcs->pTransport)
                                                              : nullptr;
}

TRANSPORTJUSB::TRANSPORTJUSB(COMSERVER *pcs) : RkRequestTransport(pcs) {
    DWORD v = 0, type = 0;
    if (RkReadSettingDword("usbvesk", &v, &type) && type == REG_DWORD && v > 100) dwTimeOutPercent = v;
}

TRANSPORTJUSB::~TRANSPORTJUSB() {
    if (hRequestEvent) OsEventClose(hRequestEvent);
}

WORD TRANSPORTJUSB::Open(const RkComLine *line, WORD fSilent) {
    pComServer->fOpen = 1;
    pComServer->hWatchThread = nullptr;
    dwSerialNumber = static_cast<DWORD>(line->wDataBits) | (static_cast<DWORD>(line->wStopBits) << 16);
    // Without its request lock the port could run no request: that is a failed open.
    if (OsEventCreate(&hRequestEvent) != 0) {
        hRequestEvent = nullptr;
        return RK_OPEN_FAILED;
    }
    OsEventSignal(hRequestEvent);
    return 1;
}

BOOL TRANSPORTJUSB::GetMutexName(char *buf, DWORD cch) {
    lstrcpynA(buf, RK_JUSB_MUTEX_NAME, static_cast<int>(cch));
    return 1;
}

// The port mutex is the machine-wide one (GetMutexName); holding it, the port joins the driver
// session (starting it for the first holder), which every request needs.
DWORD TRANSPORTJUSB::EnterPortLock(COMSERVER *pcs, const std::atomic<BOOL> *giveUp, bool *gaveUp) {
    RkDebugOut("TRANSPORTJUSB::Enter\n");
    // An owner that died holding the lock leaves it abandoned, and then it is ours.
    if (!TRANSPORT::EnterPortLock(pcs, giveUp, gaveUp)) return 0;
    WORD vid, pid;
    JusbSuiteIds(&vid, &pid);
    g_veskwrk.InitCommunication(vid, pid);
    return 1;
}

DWORD TRANSPORTJUSB::LeavePortLock(COMSERVER *pcs) {
    g_veskwrk.ExitCommunication();
    TRANSPORT::LeavePortLock(pcs);
    RkDebugOut("TRANSPORTJUSB::Leave\n");
    return 1;
}

DWORD TRANSPORTJUSB::ScaleTimeOut(DWORD timeOut, DWORD percent) {
    // The product needs 64 bits: 60,000,000 ms at 100 percent passes through 6,000,000,000.
    // INFINITE at 100 percent comes back as INFINITE - 1, so the wait stays bounded.
    unsigned long long t = static_cast<unsigned long long>(timeOut) * percent / 100;
    return t >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(t);
}

bool TRANSPORTJUSB::Exchange(const RkRequest &req, DWORD *cbDone) {
    std::string text(reinterpret_cast<const char *>(req.data), req.data ? req.cb : 0);
    RkDebugOut("JUSB request :%s: started %d\n", text.c_str(), static_cast<int>(req.cb));
    DWORD start = GetTickCount();
    if (Request(req.data, req.cb, req.answer, req.cbAnswer, req.timeOut, cbDone) != S_OK) return false;
    RkDebugOut("jusb read %lu, %lu [bt/sec]\n", *cbDone, RkTransferRate(*cbDone, GetTickCount() - start));
    return true;
}

HRESULT TRANSPORTJUSB::Request(const BYTE *req, DWORD cb, BYTE *answer, DWORD cbMax, DWORD timeOut, DWORD *pn) {
    DWORD to = ScaleTimeOut(timeOut, dwTimeOutPercent);
    RkDebugOut("TRANSPORTJUSB::lTimeOut %lu\n", to);
    *pn = 0;
    if (!req || cb == 0) return E_INVALIDARG;
    // A second request waits at most 100 ms for the running one, then is refused.
    if (!hRequestEvent || OsEventWait(hRequestEvent, 100) != 0) return E_ACCESSDENIED;
    OsEventReset(hRequestEvent);
    HRESULT r;
    JUSBDEVICE dev;
    if (!g_veskwrk.FindDevice(dwSerialNumber, &dev)) {
        RkDebugOut("empty\n");
        r = E_ACCESSDENIED;
    } else {
        WORD failed = 0;
        r = TransmitData(dev, 0, const_cast<BYTE *>(req), static_cast<LONG>(cb), to, pn, &failed);
        RkDebugOut("TransmitData %08lx\n", static_cast<DWORD>(r));
        // The inward transfer overwrites *pn, turning the count sent into the answer's length.
        if (r == S_OK && answer && cbMax > 0) {
            r = TransmitData(dev, 1, answer, static_cast<LONG>(cbMax), to, pn, &failed);
            RkDebugOut("TransmitData %08lx\n", static_cast<DWORD>(r));
        }
        if (r != S_OK) ClearEp(dev, failed);
    }
    // Each path after the reset must get here, or later requests would be refused.
    OsEventSignal(hRequestEvent);
    return r;
}

HRESULT TRANSPORTJUSB::TransmitData(const JUSBDEVICE &dev, int direction, BYTE *buf, LONG len, DWORD timeOut,
                                    DWORD *pn, WORD *pFailedPipe) {
    *pn = 0;
    *pFailedPipe = 0;
    if (!buf || len <= 0) {
        OutputDebugStringA("TransmitData() - Invalid input argument!\n");
        return E_INVALIDARG;
    }
    BYTE header[8] = {};
    LONG sized = direction == 0 ? -len : len;
    // The sign carries the direction, low byte first: sending 300 bytes gives D4 FE FF FF,
    // receiving 300 gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i) header[i] = static_cast<BYTE>(static_cast<DWORD>(sized) >> (8 * i));
    DWORD done = 0;
    DWORD st = WDU_TransferBulk(dev.hDevice, dev.bPipeOut, 0, 0, header, sizeof header, &done, timeOut);
    if (st != 0) {
        RkDebugOut("1. TransmitData %08lx\n", st);
        *pFailedPipe = dev.bPipeOut;
        return E_FAIL;
    }
    BYTE chunkAnswer[8] = {};
    st = WDU_TransferBulk(dev.hDevice, dev.bPipeIn, 1, 0, chunkAnswer, sizeof chunkAnswer, &done, timeOut);
    DWORD chunk = chunkAnswer[0] | (chunkAnswer[1] << 8) | (chunkAnswer[2] << 16) |
                  (static_cast<DWORD>(chunkAnswer[3]) << 24);
    RkDebugOut("2. TransmitData %08lx chksize %d\n", st, static_cast<int>(chunk));
    // A chunk size that did not arrive whole is no chunk size.
    if (st != 0 || done < 4 || chunk == 0) {
        *pFailedPipe = dev.bPipeIn;
        return E_FAIL;
    }
    BYTE pipe = direction == 1 ? dev.bPipeIn : dev.bPipeOut;
    RkDebugOut("2. TransmitData %d %d\n", direction, static_cast<int>(len));
    DWORD total = static_cast<DWORD>(len), moved = 0;
    while (moved < total) {
        // With a chunk size of 512, 1200 bytes go as 512, 512 and 176.
        DWORD piece = total - moved < chunk ? total - moved : chunk;
        RkDebugOut("3. ReadWrite %d of %d\n", static_cast<int>(piece), static_cast<int>(len));
        done = 0;
        st = WDU_TransferBulk(dev.hDevice, pipe, direction, 0, buf + moved, piece, &done, timeOut);
        if (st != 0 || (direction == 0 && done != piece)) {
            RkDebugOut("3. ReadWrite %d %08lx %d %d\n", direction, st, static_cast<int>(done),
                       static_cast<int>(timeOut));
            *pFailedPipe = pipe;
            return E_FAIL;
        }
        // What was moved counts, not what was asked for; a short piece ends an answer.
        moved += done;
        *pn = moved;
        // A 700-byte answer into a 4096-byte buffer arrives as 512 and 188, and the loop stops
        // there instead of waiting for more.
        if (direction == 1 && done < piece) break;
    }
    return S_OK;
}

DWORD TRANSPORTJUSB::ClearEp(const JUSBDEVICE &dev, WORD pipe) {
    static const BYTE setup[8] = {0x41, 0, 0, 0, 0, 0, 0, 0};
    DWORD done = 0;
    // Both results are only logged, so Request still returns the transfer's own error.
    DWORD st = WDU_Transfer(dev.hDevice, 0, 0, 0, nullptr, 0, &done, setup, 5000);
    RkDebugOut("TRANSPORTJUSB::ClearEp %lx\n", st);
    st = WDU_ResetPipe(dev.hDevice, pipe);
    RkDebugOut("WDU_ResetPipe %lx\n", st);
    return 0;
}
