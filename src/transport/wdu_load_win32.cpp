// Windows: the USB driver library WDAPI1020.dll is loaded when first needed, not linked, so
// that rkcom.dll loads on machines without it; every call then fails as "no driver".
#include "wdu.h"

namespace {

// One loaded copy of the driver library with the entry points found in it. Each pointer takes its
// type from the declaration of the function it stands for, so signature and calling convention
// follow the header. The pointers may be called only when ok is true, which means that all of them
// were found.
struct Wdu {
    HMODULE lib = nullptr;
    decltype(&WDU_Init) init = nullptr;
    decltype(&WDU_Uninit) uninit = nullptr;
    decltype(&WDU_GetStringDesc) stringDesc = nullptr;
    decltype(&WDU_TransferBulk) bulk = nullptr;
    decltype(&WDU_Transfer) transfer = nullptr;
    decltype(&WDU_ResetPipe) resetPipe = nullptr;
    decltype(&OsEventCreate) evCreate = nullptr;
    decltype(&OsEventClose) evClose = nullptr;
    decltype(&OsEventWait) evWait = nullptr;
    decltype(&OsEventSignal) evSignal = nullptr;
    decltype(&OsEventReset) evReset = nullptr;
    bool ok = false;
};

// F is deduced from the pointer passed in, and the name is plain text that the compiler cannot
// check against it: a wrong pairing would compile and then call through the wrong signature.
template <class F>
bool Bind(HMODULE lib, const char *name, F &f) {
    // The step through void * avoids compiler warnings about casting between unrelated function
    // types.
    f = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
    return f != nullptr;
}

// The first call loads the library and later calls get the same result. C++ runs the initialiser
// of a local static once even when several threads arrive together, so a failed load is remembered
// and not tried again. Nothing frees the library, which keeps the pointers valid.
const Wdu &Lib() {
    static const Wdu w = [] {
        Wdu w;
        w.lib = LoadLibraryA("WDAPI1020.dll");
        if (!w.lib) return w;
        // The chain stops at the first missing export: without WDU_Transfer, init to bulk would be
        // set, the rest null and ok false. One missing name thus turns the whole library off.
        w.ok = Bind(w.lib, "WDU_Init", w.init) && Bind(w.lib, "WDU_Uninit", w.uninit) &&
               Bind(w.lib, "WDU_GetStringDesc", w.stringDesc) && Bind(w.lib, "WDU_TransferBulk", w.bulk) &&
               Bind(w.lib, "WDU_Transfer", w.transfer) && Bind(w.lib, "WDU_ResetPipe", w.resetPipe) &&
               Bind(w.lib, "OsEventCreate", w.evCreate) && Bind(w.lib, "OsEventClose", w.evClose) &&
               Bind(w.lib, "OsEventWait", w.evWait) && Bind(w.lib, "OsEventSignal", w.evSignal) &&
               Bind(w.lib, "OsEventReset", w.evReset);
        return w;
    }();
    return w;
}

}  // namespace

extern "C" {

// The functions from here on carry the same names as the driver library's exports, so they must
// call through Lib()'s pointers; a call by name would come straight back here.
DWORD WDU_Init(WDU_DRIVER_HANDLE *phDriver, const WDU_MATCH_TABLE *pMatchTables, DWORD dwNumMatchTables,
               const WDU_EVENT_TABLE *pEventTable, DWORD dwOptions) {
    if (!Lib().ok) return WD_NO_BACKEND;
    return Lib().init(phDriver, pMatchTables, dwNumMatchTables, pEventTable, dwOptions);
}

// There is no status to return, so without the driver the call does nothing.
void WDU_Uninit(WDU_DRIVER_HANDLE hDriver) {
    if (Lib().ok) Lib().uninit(hDriver);
}

DWORD WDU_GetStringDesc(WDU_DEVICE_HANDLE hDevice, BYTE bStrIndex, PBYTE pbBuf, DWORD dwBufSize, WORD wLangId,
                        PDWORD pdwDescSize) {
    if (!Lib().ok) return WD_NO_BACKEND;
    return Lib().stringDesc(hDevice, bStrIndex, pbBuf, dwBufSize, wLangId, pdwDescSize);
}

DWORD WDU_TransferBulk(WDU_DEVICE_HANDLE hDevice, DWORD dwPipeNum, DWORD fRead, DWORD dwOptions, PVOID pBuffer,
                       DWORD dwBufferSize, PDWORD pdwBytesTransferred, DWORD dwTimeout) {
    if (!Lib().ok) return WD_NO_BACKEND;
    return Lib().bulk(hDevice, dwPipeNum, fRead, dwOptions, pBuffer, dwBufferSize, pdwBytesTransferred, dwTimeout);
}

DWORD WDU_Transfer(WDU_DEVICE_HANDLE hDevice, DWORD dwPipeNum, DWORD fRead, DWORD dwOptions, PVOID pBuffer,
                   DWORD dwBufferSize, PDWORD pdwBytesTransferred, const BYTE *pSetupPacket, DWORD dwTimeout) {
    if (!Lib().ok) return WD_NO_BACKEND;
    return Lib().transfer(hDevice, dwPipeNum, fRead, dwOptions, pBuffer, dwBufferSize, pdwBytesTransferred,
                          pSetupPacket, dwTimeout);
}

DWORD WDU_ResetPipe(WDU_DEVICE_HANDLE hDevice, DWORD dwPipeNum) {
    if (!Lib().ok) return WD_NO_BACKEND;
    return Lib().resetPipe(hDevice, dwPipeNum);
}

DWORD OsEventCreate(OS_EVENT_HANDLE *phOsEvent) {
    if (!Lib().ok) return WD_NO_BACKEND;
    return Lib().evCreate(phOsEvent);
}

void OsEventClose(OS_EVENT_HANDLE h) {
    if (Lib().ok) Lib().evClose(h);
}

DWORD OsEventWait(OS_EVENT_HANDLE h, DWORD dwSecTimeout) {
    if (!Lib().ok) return WD_NO_BACKEND;
    return Lib().evWait(h, dwSecTimeout);
}

DWORD OsEventSignal(OS_EVENT_HANDLE h) {
    if (!Lib().ok) return WD_NO_BACKEND;
    return Lib().evSignal(h);
}

DWORD OsEventReset(OS_EVENT_HANDLE h) {
    if (!Lib().ok) return WD_NO_BACKEND;
    return Lib().evReset(h);
}

}  // extern "C"
