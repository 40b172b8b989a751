// The USB driver library's calls that rkcom makes (the WDU_ and Os families): device reports
// through attach and detach callbacks, string descriptors, bulk and control transfers, the
// pipe reset, and the events the library uses as locks.
//
// Our build of the library (hostlibs/wdusb) serves these on libusb-1.0, or from simulated
// instruments when the setting "usbsim" (registry value under the rkcom key, or the
// environment variable RKCOM_USBSIM) names a simulator as HOST:PORT.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(WDU_BUILD)
#define WDU_API __declspec(dllexport)
#elif defined(_WIN32)
#define WDU_API
#elif defined(WDU_BUILD)
#define WDU_API __attribute__((visibility("default")))
#else
#define WDU_API
#endif

typedef void *WDU_DRIVER_HANDLE;
typedef void *WDU_DEVICE_HANDLE;
typedef void *OS_EVENT_HANDLE;

// Statuses. 0 is success; every failure is one of these.
enum {
    WD_STATUS_SUCCESS = 0,
    WD_INVALID_PARAMETER = 0x20000001,
    WD_DEVICE_NOT_FOUND = 0x20000002,   // unplugged, or a handle that names no device
    WD_TIME_OUT_EXPIRED = 0x20000003,
    WD_STALL = 0x20000004,              // the endpoint answered with a stall
    WD_INSUFFICIENT_RESOURCES = 0x20000005,
    WD_OPERATION_FAILED = 0x20000006,   // an I/O error on the bus
    WD_ACCESS_DENIED = 0x20000007,      // the device is in use or may not be opened
    WD_BUSY = 0x20000008,
    WD_OVERFLOW = 0x20000009,           // the device sent more than was asked for
    WD_NOT_IMPLEMENTED = 0x2000000A,
    WD_NO_BACKEND = 0x2000000B,         // neither a simulator nor a USB stack to work on
};

#pragma pack(push, 1)
typedef struct {
    BYTE bLength;
    BYTE bDescriptorType;
    WORD bcdUSB;
    BYTE bDeviceClass;
    BYTE bDeviceSubClass;
    BYTE bDeviceProtocol;
    BYTE bMaxPacketSize0;
    WORD idVendor;
    WORD idProduct;
    WORD bcdDevice;
    BYTE iManufacturer;
    BYTE iProduct;
    BYTE iSerialNumber;
    BYTE bNumConfigurations;
} WDU_DEVICE_DESCRIPTOR;

typedef struct {
    BYTE bLength;
    BYTE bDescriptorType;
    BYTE bEndpointAddress;
    BYTE bmAttributes;
    WORD wMaxPacketSize;
    BYTE bInterval;
} WDU_ENDPOINT_DESCRIPTOR;

typedef struct {
    BYTE bLength;
    BYTE bDescriptorType;
    BYTE bInterfaceNumber;
    BYTE bAlternateSetting;
    BYTE bNumEndpoints;
    BYTE bInterfaceClass;
    BYTE bInterfaceSubClass;
    BYTE bInterfaceProtocol;
    BYTE iInterface;
} WDU_INTERFACE_DESCRIPTOR;

typedef struct {
    BYTE bLength;
    BYTE bDescriptorType;
    WORD wTotalLength;
    BYTE bNumInterfaces;
    BYTE bConfigurationValue;
    BYTE iConfiguration;
    BYTE bmAttributes;
    BYTE MaxPower;
} WDU_CONFIGURATION_DESCRIPTOR;
#pragma pack(pop)

// Descriptor.bNumEndpoints entries stand in pEndpointDescriptors.
typedef struct {
    WDU_INTERFACE_DESCRIPTOR Descriptor;
    WDU_ENDPOINT_DESCRIPTOR *pEndpointDescriptors;
} WDU_ALTERNATE_SETTING;

typedef struct {
    WDU_ALTERNATE_SETTING *pAlternateSettings;
    DWORD dwNumAltSettings;
    WDU_ALTERNATE_SETTING *pActiveAltSetting;
} WDU_INTERFACE;

typedef struct {
    WDU_CONFIGURATION_DESCRIPTOR Descriptor;
    DWORD dwNumInterfaces;
    WDU_INTERFACE *pInterfaces;
} WDU_CONFIGURATION;

// What an attach report tells about a device; valid until its detach report returns.
typedef struct {
    WDU_DEVICE_DESCRIPTOR Descriptor;
    DWORD dwNumConfigs;
    WDU_CONFIGURATION *pConfigs;
    WDU_CONFIGURATION *pActiveConfig;
} WDU_DEVICE;

// 0 in a field means "any".
typedef struct {
    WORD wVendorId;
    WORD wProductId;
    BYTE bDeviceClass;
    BYTE bDeviceSubClass;
    BYTE bInterfaceClass;
    BYTE bInterfaceSubClass;
    BYTE bInterfaceProtocol;
} WDU_MATCH_TABLE;

// The callbacks run on a thread of the library, one report at a time, in the order the
// devices came and went. A device whose attach callback returns FALSE is not kept.
typedef BOOL (*WDU_ATTACH_CALLBACK)(WDU_DEVICE_HANDLE hDevice, WDU_DEVICE *pDeviceInfo, PVOID pUserData);
typedef void (*WDU_DETACH_CALLBACK)(WDU_DEVICE_HANDLE hDevice, PVOID pUserData);
typedef DWORD (*WDU_POWER_CHANGE_CALLBACK)(WDU_DEVICE_HANDLE hDevice, DWORD dwPowerState, PVOID pUserData);

typedef struct {
    WDU_ATTACH_CALLBACK pfDeviceAttach;
    WDU_DETACH_CALLBACK pfDeviceDetach;
    WDU_POWER_CHANGE_CALLBACK pfPowerChange;
    PVOID pUserData;
} WDU_EVENT_TABLE;

// Reports every matching device through pfDeviceAttach, those already plugged in too, and
// goes on reporting arrivals and removals until WDU_Uninit. dwOptions is kept for callers
// of the suite; no option changes anything here.
WDU_API DWORD WDU_Init(WDU_DRIVER_HANDLE *phDriver, const WDU_MATCH_TABLE *pMatchTables, DWORD dwNumMatchTables,
                       const WDU_EVENT_TABLE *pEventTable, DWORD dwOptions);
// Ends the reports (no callback runs once it returns) and releases the devices.
WDU_API void WDU_Uninit(WDU_DRIVER_HANDLE hDriver);

// The string descriptor's text (UTF-16, without the descriptor's header) into pbBuf, cut to
// dwBufSize bytes; *pdwDescSize (optional) gets the bytes stored.
WDU_API DWORD WDU_GetStringDesc(WDU_DEVICE_HANDLE hDevice, BYTE bStrIndex, PBYTE pbBuf, DWORD dwBufSize,
                                WORD wLangId, PDWORD pdwDescSize);

// One bulk transfer on pipe dwPipeNum (an endpoint address; bit 7 set for IN).
WDU_API DWORD WDU_TransferBulk(WDU_DEVICE_HANDLE hDevice, DWORD dwPipeNum, DWORD fRead, DWORD dwOptions,
                               PVOID pBuffer, DWORD dwBufferSize, PDWORD pdwBytesTransferred, DWORD dwTimeout);
// A transfer on any pipe; pipe 0 is the default control pipe and takes the 8-byte setup
// packet (the data stage is pBuffer, dwBufferSize bytes, direction from fRead).
WDU_API DWORD WDU_Transfer(WDU_DEVICE_HANDLE hDevice, DWORD dwPipeNum, DWORD fRead, DWORD dwOptions, PVOID pBuffer,
                           DWORD dwBufferSize, PDWORD pdwBytesTransferred, const BYTE *pSetupPacket,
                           DWORD dwTimeout);
// Clears a halt on the pipe and resets its state.
WDU_API DWORD WDU_ResetPipe(WDU_DEVICE_HANDLE hDevice, DWORD dwPipeNum);

// Events. An event releases one waiter and is unsignalled again by that wake, so waiting and
// then resetting it (the way rkcom uses an event as a lock) admits one holder at a time.
WDU_API DWORD OsEventCreate(OS_EVENT_HANDLE *phOsEvent);
WDU_API void OsEventClose(OS_EVENT_HANDLE hOsEvent);
// dwSecTimeout in seconds; INFINITE waits for ever. 0 when signalled, else WD_TIME_OUT_EXPIRED.
WDU_API DWORD OsEventWait(OS_EVENT_HANDLE hOsEvent, DWORD dwSecTimeout);
WDU_API DWORD OsEventSignal(OS_EVENT_HANDLE hOsEvent);
WDU_API DWORD OsEventReset(OS_EVENT_HANDLE hOsEvent);

#ifdef __cplusplus
}
#endif
