// USB instruments through the USB driver library: the process-wide driver session with its
// device list (Cveskwrk), and the transport that runs one request per Write (TRANSPORTJUSB).
//
// Locks, in the order taken: the port lock (the machine-wide "Global\\rkcom__JUSB__MutSdg"),
// then the session start (csSession), then either hListLock or a transport's hRequestEvent.
// The driver library's callbacks take only hListLock.
#pragma once

#include "wdu.h"
#include "transport/request.h"
#include "util/lock.h"

#define RK_JUSB_MUTEX_NAME "Global\\rkcom__JUSB__MutSdg"

// One entry of the device list.
struct JUSBDEVICE {
    WCHAR wszSerial[11];
    WDU_DEVICE_HANDLE hDevice;
    WORD wVendorId;
    WORD wProductId;
    BYTE bPipeIn;
    BYTE bPipeOut;
};

class Cveskwrk {
public:
    Cveskwrk();
    ~Cveskwrk();

    HRESULT InitCommunication(WORD wVendorId, WORD wProductId);
    HRESULT ExitCommunication();

    static BOOL DeviceAttach(WDU_DEVICE_HANDLE hDevice, WDU_DEVICE *pDeviceInfo, PVOID pUserData);
    static void DeviceDetach(WDU_DEVICE_HANDLE hDevice, PVOID pUserData);

    // A copy of the entry for the serial number (0: the first), taken under the list lock, so
    // that attach and detach may move the list while a request uses it.
    bool FindDevice(DWORD dwSerialNumber, JUSBDEVICE *out);
    // The entries in list order, copied under the list lock.
    void Snapshot(JUSBDEVICE **entries, DWORD *count);

    void SetNotifyWindow(HWND h) { hWndNotify = h; }
    LONG Users() { return InterlockedCompareExchange(&nUsers, 0, 0); }

private:
    void TakeList();
    void GiveList();
    void Append(const JUSBDEVICE &d);
    void RemoveHandle(WDU_DEVICE_HANDLE h);
    void FreeList();

    volatile LONG nUsers = 0;
    WDU_DRIVER_HANDLE hDriver RK_GUARDED_BY(csSession) = nullptr;
    // Made and closed under csSession; the driver's callbacks, which run only while the
    // session exists, read it without.
    OS_EVENT_HANDLE hListLock = nullptr;
    HANDLE hAttachEvent = nullptr;
    volatile HWND hWndNotify = nullptr;
    WDU_MATCH_TABLE matchTable RK_GUARDED_BY(csSession){};
    WDU_EVENT_TABLE eventTable RK_GUARDED_BY(csSession){};
    JUSBDEVICE *pList = nullptr;
    DWORD nCount = 0;
    DWORD nCapacity = 0;
    // Keeps a second first holder out until the first has set the session up (and a last
    // holder's tear-down apart from a new start).
    RkLock csSession;
};

extern Cveskwrk g_veskwrk;

// The suite's instrument ids: registry values "usbvid" and "usbpid", else 0x1209 and 0x7232.
void JusbSuiteIds(WORD *vid, WORD *pid);

class TRANSPORTJUSB : public RkRequestTransport {
public:
    explicit TRANSPORTJUSB(COMSERVER *pcs);
    ~TRANSPORTJUSB() override;
    WORD Open(const RkComLine *line, WORD fSilent) override;
    WORD Close() override { return 0; }
    DWORD GetExtraTimeOut(DWORD cb) override { return 0; }
    BOOL GetMutexName(char *buf, DWORD cch) override;

    DWORD EnterPortLock(COMSERVER *pcs, const std::atomic<BOOL> *giveUp, bool *gaveUp) override;
    DWORD LeavePortLock(COMSERVER *pcs) override;
    int DataPut(COMSERVER *pcs, const char *text, DWORD cbText, const BYTE *data, DWORD cbData,
                DWORD timeOut) override;
    HRESULT Request(const BYTE *req, DWORD cb, BYTE *answer, DWORD cbMax, DWORD timeOut, DWORD *pn);
    static HRESULT TransmitData(const JUSBDEVICE &dev, int direction, BYTE *buf, LONG len, DWORD timeOut,
                                DWORD *pn, WORD *pFailedPipe);
    static DWORD ClearEp(const JUSBDEVICE &dev, WORD pipe);

    // The request time-out scaled by the percentage, kept below INFINITE.
    static DWORD ScaleTimeOut(DWORD timeOut, DWORD percent);

    OS_EVENT_HANDLE hRequestEvent = nullptr;
    DWORD dwSerialNumber = 0;
    DWORD dwTimeOutPercent = 100;

protected:
    // Request: the request's transfer, then (unless one-way) the answer's.
    bool Exchange(const RkRequest &req, DWORD *cbDone) override;
};

// The port's transport when it is the USB instruments' one, else null.
TRANSPORTJUSB *JusbTransportOf(COMSERVER *pcs);
