// The driver session of the USB instruments and its device list, and the exported
// enumeration and change notification.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "rkuiext.h"
#include "rkcomi.h"
#include "transport/jusb.h"
#include "util/regvalue.h"

// The longest the session's start waits for attach reports to settle.
constexpr DWORD kSettleMaxMs = 2000;

// Started with the library: the list is empty and the attach event exists.
Cveskwrk g_veskwrk;

void JusbSuiteIds(WORD *vid, WORD *pid) {
    *vid = 0x1209;
    *pid = 0x7232;
    DWORD v = 0, type = 0;
    if (RkReadSettingDword("usbvid", &v, &type) && type == REG_DWORD && v && v <= 0xFFFF) *vid = static_cast<WORD>(v);
    if (RkReadSettingDword("usbpid", &v, &type) && type == REG_DWORD && v && v <= 0xFFFF) *pid = static_cast<WORD>(v);
}

Cveskwrk::Cveskwrk() {
    hAttachEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

Cveskwrk::~Cveskwrk() {
    if (hAttachEvent) CloseHandle(hAttachEvent);
    FreeList();
}

void Cveskwrk::TakeList() {
    OsEventWait(hListLock, INFINITE);
    OsEventReset(hListLock);
}

void Cveskwrk::GiveList() { OsEventSignal(hListLock); }

void Cveskwrk::FreeList() {
    free(pList);
    pList = nullptr;
    nCount = nCapacity = 0;
}

void Cveskwrk::Append(const JUSBDEVICE &d) {
    if (nCount == nCapacity) {
        DWORD cap = nCapacity ? nCapacity * 2 : 1;
        auto *p = static_cast<JUSBDEVICE *>(malloc(sizeof(JUSBDEVICE) * cap));
        if (!p) return;  // not listed; the window still hears of it
        if (nCount) memcpy(p, pList, sizeof(JUSBDEVICE) * nCount);
        free(pList);
        pList = p;
        nCapacity = cap;
    }
    pList[nCount++] = d;
}

void Cveskwrk::RemoveHandle(WDU_DEVICE_HANDLE h) {
    for (DWORD i = 0; i < nCount; ++i) {
        if (pList[i].hDevice != h) continue;
        memmove(&pList[i], &pList[i + 1], sizeof(JUSBDEVICE) * (nCount - i - 1));
        --nCount;
        return;
    }
}

HRESULT Cveskwrk::InitCommunication(WORD wVendorId, WORD wProductId) {
    RkGuard start(csSession);
    if (nUsers != 0) {
        InterlockedIncrement(&nUsers);
        return S_OK;
    }
    RkDebugOut("Cveskwrk::InitCommunication\n");
    if (OsEventCreate(&hListLock) != 0) {
        hListLock = nullptr;
        return E_FAIL;
    }
    ResetEvent(hAttachEvent);
    OsEventSignal(hListLock);
    memset(&matchTable, 0, sizeof matchTable);
    matchTable.wVendorId = wVendorId;
    matchTable.wProductId = wProductId;
    eventTable.pfDeviceAttach = &Cveskwrk::DeviceAttach;
    eventTable.pfDeviceDetach = &Cveskwrk::DeviceDetach;
    eventTable.pfPowerChange = nullptr;
    eventTable.pUserData = this;
    DWORD st = WDU_Init(&hDriver, &matchTable, 1, &eventTable, 1);
    if (st != 0) {
        RkDebugOut("failed %lx\n", static_cast<DWORD>(st));
        hDriver = nullptr;
        InterlockedIncrement(&nUsers);
        return E_FAIL;
    }
    // The attach reports: the first within 950 ms, each further one within 150 ms of the last,
    // and no longer than kSettleMaxMs in all: an instrument that keeps announcing itself must
    // not hold the session's start.
    DWORD settleStart = GetTickCount();
    DWORD w = WaitForSingleObject(hAttachEvent, 950);
    ResetEvent(hAttachEvent);
    while (w == WAIT_OBJECT_0) {
        DWORD spent = GetTickCount() - settleStart;
        if (spent >= kSettleMaxMs) {
            RkDebugOut("attach reports still coming after %lu ms\n", spent);
            break;
        }
        w = WaitForSingleObject(hAttachEvent, std::min<DWORD>(150, kSettleMaxMs - spent));
        ResetEvent(hAttachEvent);
    }
    InterlockedIncrement(&nUsers);
    return S_OK;
}

HRESULT Cveskwrk::ExitCommunication() {
    RkGuard start(csSession);
    if (nUsers == 0) return E_UNEXPECTED;
    if (InterlockedDecrement(&nUsers) > 0) return S_OK;
    OutputDebugStringA("Cveskwrk::ExitCommunication\n");
    // The driver first: once WDU_Uninit has returned no callback runs, so none can meet the
    // list lock closed.
    RkDebugOut("drv\n");
    if (hDriver) {
        WDU_Uninit(hDriver);
        hDriver = nullptr;
    }
    if (hListLock) {
        TakeList();
        OsEventClose(hListLock);
        hListLock = nullptr;
    }
    FreeList();
    RkDebugOut("drv done\n");
    return S_OK;
}

BOOL Cveskwrk::DeviceAttach(WDU_DEVICE_HANDLE hDevice, WDU_DEVICE *pDeviceInfo, PVOID pUserData) {
    auto *self = static_cast<Cveskwrk *>(pUserData);
    OutputDebugStringA("DeviceAttach\n");
    JUSBDEVICE d{};
    // The descriptor's text is UTF-16 whatever the width of WCHAR here. It is asked for
    // before the list is taken: an instrument slow to answer must not hold up every lookup.
    BYTE text[22] = {};
    WDU_GetStringDesc(hDevice, pDeviceInfo->Descriptor.iSerialNumber, text, 20, 0x0049, nullptr);
    for (int i = 0; i < 10; ++i) d.wszSerial[i] = static_cast<WCHAR>(text[2 * i] | (text[2 * i + 1] << 8));
    d.wszSerial[10] = 0;
    OutputDebugStringA("Serial: ");
    OutputDebugStringW(d.wszSerial);
    OutputDebugStringA("\n");
    // The bulk endpoints of the first interface's active alternate setting: its count and its
    // descriptors both from that one setting.
    WDU_CONFIGURATION *cfg = pDeviceInfo->pActiveConfig ? pDeviceInfo->pActiveConfig : pDeviceInfo->pConfigs;
    if (cfg && cfg->dwNumInterfaces && cfg->pInterfaces) {
        WDU_INTERFACE &itf = cfg->pInterfaces[0];
        WDU_ALTERNATE_SETTING *as = itf.pActiveAltSetting ? itf.pActiveAltSetting : itf.pAlternateSettings;
        if (as && as->pEndpointDescriptors) {
            for (BYTE i = 0; i < as->Descriptor.bNumEndpoints; ++i) {
                const WDU_ENDPOINT_DESCRIPTOR &ep = as->pEndpointDescriptors[i];
                if (ep.bmAttributes != 2) continue;
                if (ep.bEndpointAddress >= 0x80) d.bPipeIn = ep.bEndpointAddress;
                else d.bPipeOut = ep.bEndpointAddress;
            }
        }
    }
    d.hDevice = hDevice;
    d.wVendorId = pDeviceInfo->Descriptor.idVendor;
    d.wProductId = pDeviceInfo->Descriptor.idProduct;
    self->TakeList();
    self->Append(d);
    self->GiveList();
    SetEvent(self->hAttachEvent);
    OutputDebugStringA("attach done\n");
    if (HWND w = self->hWndNotify) PostMessageA(w, CSM_USB_CHANGE, 0x8000, 0);
    return TRUE;
}

void Cveskwrk::DeviceDetach(WDU_DEVICE_HANDLE hDevice, PVOID pUserData) {
    auto *self = static_cast<Cveskwrk *>(pUserData);
    OutputDebugStringA("Detach\n");
    if (HWND w = self->hWndNotify) PostMessageA(w, CSM_USB_CHANGE, 0x8004, 0);
    self->TakeList();
    self->RemoveHandle(hDevice);
    self->GiveList();
}

bool Cveskwrk::FindDevice(DWORD dwSerialNumber, JUSBDEVICE *out) {
    RkGuard start(csSession);
    if (!hListLock) return false;
    TakeList();
    // Serial numbers are read as numbers, so "04711" and "4711" are both 4711: a number that
    // two instruments answer to names neither.
    DWORD found = 0;
    for (DWORD i = 0; i < nCount && (found == 0 || dwSerialNumber != 0); ++i) {
        if (dwSerialNumber == 0 || static_cast<DWORD>(_wtoi(pList[i].wszSerial)) == dwSerialNumber) {
            if (found++ == 0) *out = pList[i];
        }
    }
    GiveList();
    if (found > 1) RkDebugOut("serial number %lu is ambiguous: %lu instruments\n", dwSerialNumber, found);
    return found == 1;
}

void Cveskwrk::Snapshot(JUSBDEVICE **entries, DWORD *count) {
    *entries = nullptr;
    *count = 0;
    RkGuard start(csSession);
    if (!hListLock) return;
    TakeList();
    if (nCount) {
        *entries = static_cast<JUSBDEVICE *>(malloc(sizeof(JUSBDEVICE) * nCount));
        if (*entries) {
            memcpy(*entries, pList, sizeof(JUSBDEVICE) * nCount);
            *count = nCount;
        }
    }
    GiveList();
}

int RkJUsbEnumClients(HWND hPort, JUSBENUMPROC pfnEnum, void *pUser) {
    RkEnterComSection(hPort);
    WORD vid, pid;
    JusbSuiteIds(&vid, &pid);
    g_veskwrk.InitCommunication(vid, pid);
    // The callbacks see a copy: a host that makes a request from one must not wait for the
    // list lock that the enumeration would hold.
    JUSBDEVICE *list;
    DWORD n;
    g_veskwrk.Snapshot(&list, &n);
    for (DWORD i = 0; i < n && pfnEnum; ++i) {
        char serial[11 * 2];
        int len = WideCharToMultiByte(CP_ACP, 0, list[i].wszSerial, -1, serial, sizeof serial, nullptr, nullptr);
        if (len <= 0) serial[0] = 0;
        DWORD reserved = 0;
        if (!pfnEnum(i, serial, &reserved, pUser)) break;
    }
    free(list);
    g_veskwrk.ExitCommunication();
    RkLeaveComSection(hPort);
    return 1;
}

int RkRegisterJusbDeviceNotification(HWND hWnd) {
    g_veskwrk.SetNotifyWindow(hWnd);
    return 0;
}

// The window stays registered, as the suite's hosts expect: they unregister only at exit.
int RkUnregisterJusbDeviceNotification(void) { return 0; }
