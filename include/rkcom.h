/* rkcom: the communications server library's exported interface.
 *
 * A port is a hidden window of class "ComServer"; its window handle is the port handle
 * that every per-port function takes first. Results reach the host as messages sent to the
 * client window named at creation, or, in synchronous mode, through an event on which the
 * calling thread waits.
 *
 * Return values
 *   Most results are 16-bit: -1 (0xFFFF) is failure for the port functions; the protocol
 *   functions return 1 or a byte count on success and 0 on failure; getters answer 0 for a
 *   handle that names no port. InitComm passes its transport's open status through: 0 is
 *   success on serial, modem and HTTP ports, 1 on FTDI, CAN and USB ports; failure is 0xFFFF,
 *   except on FTDI ports, where it is 0. A synchronous request answers its answer length or
 *   -1, and RkGetLastError then says why (CSM_TIMEOUT, CSM_RX_OVERFLOW, CSM_NO_TX_DATA).
 *   Nothing is thrown across the interface.
 *
 * Threads
 *   A port's window is served by the thread that created it: RkCreateComWnd gives it a
 *   thread of its own; CreateCommServerWindow uses the caller's, which must then keep
 *   dispatching messages. The other functions may be called from any thread of the host;
 *   hosts that exchange on one port from several threads make each exchange exclusive with
 *   RkEnterComSection/RkLeaveComSection. Polls and synchronous requests run on the calling
 *   thread and block it until their answer or time-out; while a poll runs, the port's
 *   receive watcher announces nothing. InitComm, ExitComm and SetPhysComm must not race
 *   other calls on the same port. Notifications are sent to the client window, so they run
 *   on the client window's thread.
 *
 * Serial ports on POSIX
 *   A port's settings name COMn (wPort n-1); the native build opens the device the name
 *   stands for: the value "COMn" under HKEY_LOCAL_MACHINE\Software\Quendal\pelmira\rkcom\
 *   Ports of the registry file (RKCOM_REGISTRY, default /etc/rkcom/rkcom.reg), else
 *   /dev/ttyS<n-1>. A host names devices without a file through the environment,
 *   RKCOM_PORTS="COM3=/dev/ttyUSB0;COM4=/dev/ttyS1" (entries COMn=DEVICE separated by ';',
 *   the device taken as written), or at run time with the platform's
 *   RkpSetComDevice("COM3", "/dev/ttyUSB0") (rkp/extras.h, through <windows.h>); a run-time
 *   name counts over RKCOM_PORTS, which counts over the file. On Windows COMn is the system's.
 *
 * Callbacks
 *   Host callbacks use the standard Windows calling convention (WINAPI/CALLBACK). The text
 *   completeness test and the block progress callback run where the receive engine runs: on
 *   the port window's thread, or on the caller's during a poll. The
 *   enumeration callbacks run on the calling thread before the enumeration returns. They
 *   must return promptly and must not close or destroy the port they were called for. */
#ifndef RKCOM_H
#define RKCOM_H

#include <windows.h>

#include "rkcom_regkey.h"

#if defined(_WIN32)
#define RKCOM_API
#elif defined(__GNUC__)
#define RKCOM_API __attribute__((visibility("default")))
#else
#define RKCOM_API
#endif

#ifdef __cplusplus
#define RKCOM_EXTERN extern "C"
#else
#define RKCOM_EXTERN extern
#endif

/* Messages between the library, its port windows and the host (WM_USER + 50 .. + 67). */
#define CSM_INITCOMM      (WM_USER + 50) /* 1074 to port: wParam silent flag, lParam settings */
#define CSM_EXITCOMM      (WM_USER + 51) /* 1075 to port */
#define CSM_TEXT_DONE     (WM_USER + 53) /* 1077 to client: wParam message length */
#define CSM_SEND_BLOCK    (WM_USER + 54) /* 1078 to port: wParam block number, lParam blocks */
#define CSM_DATA_DONE     (WM_USER + 56) /* 1080 to client: wParam blocks, lParam bytes */
#define CSM_TX_DONE       (WM_USER + 57) /* 1081 to client */
#define CSM_TIMEOUT       (WM_USER + 59) /* 1083 to client */
#define CSM_CHECK_TIMEOUT (WM_USER + 60) /* 1084 to port, from the host */
#define CSM_LINK_BROKEN   (WM_USER + 61) /* 1085 to client: wParam host instance, lParam 68030 */
#define CSM_NO_TX_DATA    (WM_USER + 62) /* 1086 to client */
#define CSM_RX_OVERFLOW   (WM_USER + 63) /* 1087 to client */
#define CSM_GET_PORTNO    (WM_USER + 64) /* 1088 to port: answers the COM port number */
#define CSM_RX_CHARS      (WM_USER + 66) /* 1090 to port, from the receive watcher */
#define CSM_USB_CHANGE    (WM_USER + 67) /* 1091 to the window registered for USB changes */

#define CSM_LINK_BROKEN_CODE 68030

/* Port flags (SetComFlags). */
#define COMF_RESETCLOCK 0x0002
#define COMF_TIMEOUTMSG 0x0004
#define COMF_SYNC       0x8000

/* Transport type codes (_RkComSettings::wPhysComm, SetPhysComm, GetPhysComm). */
#define RKPHYS_SERIAL   2
#define RKPHYS_CAN      4
#define RKPHYS_TAPI     8
#define RKPHYS_CANARB   16
#define RKPHYS_FTDI     32
#define RKPHYS_INET     64
#define RKPHYS_JUSB     128

/* The host's completeness test for text messages: nonzero when the cb bytes collected in
 * buf form a complete message. */
typedef BOOL(CALLBACK *RKISCOMPLETEPROC)(HWND hWndClient, WORD cb, LPBYTE buf);

/* Progress of a block reception: the block just stored, the number of blocks, the bytes
 * stored so far and the caller's value; returns 0 to cancel the reception. */
typedef BOOL(CALLBACK *RKBLOCKPROC)(WORD wBlock, WORD wBlocks, DWORD cbStored, DWORD_PTR dwData);

/* Parameter block of CreateCommServerWindow; a null pointer counts as both fields 0. */
typedef struct ComServerParams {
    HWND hWndClient;
    RKISCOMPLETEPROC pfnIsComplete;
} ComServerParams;

/* Port settings record: names the port, its line settings and the transport type. Its
 * layout is part of the interface: 16 bytes, no gaps. */
struct _RkComSettings {
    DWORD dwSize;    /* 16 */
    WORD wPort;      /* zero-based COM port number (0 is COM1) */
    WORD wBaudCode;  /* 0 1200, 1 2400, 2 4800, 3 9600, 4 600, 5 19200, 6 38400, 7 57600, 8 115200 */
    WORD wDataBits;  /* 0 seven data bits, otherwise eight */
    WORD wStopBits;  /* 0 one, 1 two, 2 one and a half */
    WORD wParity;    /* 0 even, 1 odd, otherwise none */
    WORD wPhysComm;  /* transport type code */
#ifdef __cplusplus
    /* Sets dwSize to 16 and wPhysComm to 2; leaves the other fields as they are. */
    RKCOM_API _RkComSettings();
#endif
};
typedef struct _RkComSettings RkComSettings;

/* Port creation. */
RKCOM_EXTERN RKCOM_API HWND WINAPI CreateCommServerWindow(HINSTANCE hInstHost,
                                                          const ComServerParams *params);
RKCOM_EXTERN RKCOM_API int RkCreateComWnd(HWND *phWnd, HANDLE *phThread);

/* Transport selection, opening and closing. */
RKCOM_EXTERN RKCOM_API WORD WINAPI SetPhysComm(HWND hPort, WORD wType);
RKCOM_EXTERN RKCOM_API WORD GetPhysComm(HWND hPort);
RKCOM_EXTERN RKCOM_API WORD WINAPI InitComm(HWND hPort, RkComSettings *settings, WORD fSilent);
RKCOM_EXTERN RKCOM_API WORD WINAPI ExitComm(HWND hPort);

/* Port control. */
RKCOM_EXTERN RKCOM_API HWND RkMapComPort(DWORD nPort);
RKCOM_EXTERN RKCOM_API WORD WINAPI FlushQueues(HWND hPort);
RKCOM_EXTERN RKCOM_API BOOL WINAPI DoEscapeCommFunction(HWND hPort, DWORD dwFunc);
RKCOM_EXTERN RKCOM_API WORD WINAPI SetPollTimeOut(HWND hPort, WORD wTimeOut);
RKCOM_EXTERN RKCOM_API WORD WINAPI SetComFlags(HWND hPort, WORD wFlags, WORD wFlagsValue);
RKCOM_EXTERN RKCOM_API WORD WINAPI GetComFlags(HWND hPort);
RKCOM_EXTERN RKCOM_API WORD WINAPI GetComFlagsExt(HWND hPort, WORD *pwFlagsValue);
RKCOM_EXTERN RKCOM_API WORD WINAPI SetAdressPair(HWND hPort, WORD wFirst, WORD wSecond);
RKCOM_EXTERN RKCOM_API DWORD RkGetLastError(HWND hPort);
RKCOM_EXTERN RKCOM_API WORD WINAPI WaitComEmpty(HWND hPort);
RKCOM_EXTERN RKCOM_API DWORD WINAPI RkEnterComSection(HWND hPort);
RKCOM_EXTERN RKCOM_API DWORD WINAPI RkLeaveComSection(HWND hPort);
RKCOM_EXTERN RKCOM_API WORD WINAPI RkSetComNumTrailingBytesOnPoll(HWND hPort, WORD wCount);

/* Protocol selection, transmit and polls (any protocol). */
RKCOM_EXTERN RKCOM_API WORD WINAPI SetLogComm(HWND hPort, WORD wMode, WORD fChecksum);
RKCOM_EXTERN RKCOM_API WORD WINAPI PollCommExt(HWND hPort, BYTE bTerminator, LPBYTE pDest);
RKCOM_EXTERN RKCOM_API WORD WINAPI RKCopyReceipt(HWND hPort, WORD wLen, LPBYTE pDest);
RKCOM_EXTERN RKCOM_API WORD WINAPI RKLogTransmitFn(HWND hPort, const BYTE *pData, WORD wLen);
RKCOM_EXTERN RKCOM_API WORD WINAPI RKLogPollComm(HWND hPort, BYTE bCount, LPBYTE pDest);
RKCOM_EXTERN RKCOM_API WORD WINAPI RKLogTransmitAndPollComm(HWND hPort, const BYTE *pData, WORD wLen,
                                                             LPBYTE pDest, BYTE bCount);

/* Framed protocol and block transfer. */
#define ACK_NEXT 15
#define ACK_REPEAT 255
RKCOM_EXTERN RKCOM_API WORD WINAPI LinkTransmitQuit(HWND hPort, BYTE bCode);
RKCOM_EXTERN RKCOM_API WORD WINAPI LinkTransmitSysControl(HWND hPort, const BYTE *pData, DWORD cb,
                                                           LPBYTE pAnswer, HGLOBAL hAnswer, DWORD cbAnswer);
/* Block 0 starts a transmission whose answer goes to pAnswer or to the global memory block
   hAnswer. A memory block is never written beyond its size (GlobalSize); a plain pointer
   carries no size, and up to 0x3FFFFF bytes may be written to it: a host that knows its
   buffer's size gives it to LinkTransmitFnEx instead, where an answer that does not fit
   ends with CSM_RX_OVERFLOW. */
RKCOM_EXTERN RKCOM_API WORD WINAPI LinkTransmitFn(HWND hPort, const BYTE *pData, DWORD cb, WORD wBlock,
                                                   LPBYTE pAnswer, HGLOBAL hAnswer);
RKCOM_EXTERN RKCOM_API WORD WINAPI LinkTransmitFnEx(HWND hPort, const BYTE *pData, DWORD cb, WORD wBlock,
                                                     LPBYTE pAnswer, HGLOBAL hAnswer, DWORD cbAnswer);
RKCOM_EXTERN RKCOM_API WORD WINAPI LinkTransmitCancel(HWND hPort);
RKCOM_EXTERN RKCOM_API WORD WINAPI GetNumberOfBlocks(HWND hPort);

/* Synchronous request: the answer length, or -1. Mode 2 sends a sys-control frame. */
RKCOM_EXTERN RKCOM_API LONG WINAPI RkSimpleDataGet2(HWND hPort, WORD wMode, const BYTE *pData, DWORD cb,
                                                     LPBYTE pAnswer, DWORD cbAnswer, DWORD dwTimeOut,
                                                     RKBLOCKPROC pfnProgress, DWORD_PTR dwData);
RKCOM_EXTERN RKCOM_API LONG WINAPI RkSimpleDataGet(HWND hPort, WORD wMode, const BYTE *pData, DWORD cb,
                                                    LPBYTE pAnswer, DWORD cbAnswer, DWORD dwTimeOut,
                                                    RKBLOCKPROC pfnProgress, DWORD_PTR dwData);

/* HTTP data put: pszText is the object name, the result the data length when the instrument
 * took it with status 200, -1 on failure or another transport, 0 when hPort names no port. */
RKCOM_EXTERN RKCOM_API int RkDataPut(HWND hPort, const char *pszText, DWORD wTextLen, const BYTE *pData,
                                     DWORD cbData, DWORD dwTimeOut);

/* Instrument selection: a name ("host" or "a.b.c.d"; of "n1,n2" the first) opens the port on
 * the HTTP transport, an empty one a WinDriver USB instrument by serial number (0: any).
 * -1 when none could be chosen, else InitComm's status. */
RKCOM_EXTERN RKCOM_API WORD VeskInitCom(HWND hPort, LONG lSerial, const WCHAR *pszName);
/* The IPv4 address of the first comma-separated name into pAddress[4]; 1 or 0. */
RKCOM_EXTERN RKCOM_API int TResolveIp(const char *pszNames, BYTE *pAddress);
RKCOM_EXTERN RKCOM_API int TPing(void);

/* FTDI enumeration: calls pfnEnum for each connected FTDI device (zero-based index, serial
 * number, description, dwUser) while it returns 1; the result is its last return value,
 * or 0 when there is no device or no FTDI library. hPort is not used. */
typedef int(CALLBACK *RKUSBENUMPROC)(DWORD dwIndex, LPCSTR pszSerial, LPCSTR pszDescription, DWORD_PTR dwUser);
RKCOM_EXTERN RKCOM_API int RkUsbEnumClients(HWND hPort, RKUSBENUMPROC pfnEnum, DWORD_PTR dwUser);
/* Modem start and stop, called by the TAPI library: flag nonzero starts the line on the
 * connected call's communications handle hComm (1 on success, 0 on failure); flag 0 stops
 * it (1 when it was running, 0 otherwise; hComm is not used). A C++ function with the C
 * calling convention: it is exported under its type-decorated name. */
#ifdef __cplusplus
RKCOM_API int TapiStartStopComm(int flag, HWND hPort, void *hComm);
#endif

/* USB instruments: enumeration (the callback returns nonzero to go on; `reserved` points
 * to a 0), and the window told of arrivals (CSM_USB_CHANGE, wParam 0x8000) and removals
 * (0x8004). */
typedef int(CALLBACK *JUSBENUMPROC)(DWORD index, const char *serial, DWORD *reserved, void *user);
RKCOM_EXTERN RKCOM_API int RkJUsbEnumClients(HWND hPort, JUSBENUMPROC pfnEnum, void *pUser);
RKCOM_EXTERN RKCOM_API int RkRegisterJusbDeviceNotification(HWND hWnd);
RKCOM_EXTERN RKCOM_API int RkUnregisterJusbDeviceNotification(void);

/* Serial settings strings ("4800,N,8,1"): the codes written from wBaudCode on. */
RKCOM_EXTERN RKCOM_API int TranslateComSettings(const char *pszSettings, WORD *pLine);
RKCOM_EXTERN RKCOM_API WORD GetDefComId(void);

/* Waits that keep the calling thread's messages flowing. */
RKCOM_EXTERN RKCOM_API WORD WINAPI WaitPelmiraMessage(HWND hPort, HWND hSecond, WORD wMsg);
RKCOM_EXTERN RKCOM_API WORD WINAPI WaitPelmiraMessageTimed(HWND hPort, HWND hSecond, WORD wMsg, DWORD dwTimeOut);
RKCOM_EXTERN RKCOM_API DWORD WaitWithMessageLoop(HANDLE hObject, DWORD dwTimeOut);
RKCOM_EXTERN RKCOM_API DWORD Delay(DWORD dwMilliseconds);

/* File sender (XMODEM-1K with CRC): 1 when *pResult is 0; codes -1 (file), -9997
 * (block refused 4 times), -9998 (cancelled or end not acknowledged), -9999 (no C). */
RKCOM_EXTERN RKCOM_API WORD WINAPI RkRS_TXFile_YMODEM(HWND hPort, const char *pszFile, LONG *pResult);

/* CAN (transports 4 and 16). Get and Put pass their arguments to the CAN library, which
 * reads or writes object wObject, sub-index bSub of the port's client; results below 0
 * other than -1 are the library's (-2 time-out, -3 buffer too small, -4 refused, -5 frame
 * lost, -6 cancelled, -7 bus not ready). */
#ifndef RKCAN_CALLBACKS_DEFINED
#define RKCAN_CALLBACKS_DEFINED
/* Progress of a Get: blocks received, blocks in all, bytes so far, the caller's value;
 * 0 stops the transfer. */
typedef int(CALLBACK *RKCANPROGRESSPROC)(unsigned short wBlock, unsigned short wBlocks, long cbDone, long lParam);
/* One client id the arbiter found; 0 stops the listing. */
typedef int(CALLBACK *RKCANENUMPROC)(unsigned char bClientId, long lParam);
#endif
/* 0: no such port; -1: the port has no CAN client; else the library's result. */
RKCOM_EXTERN RKCOM_API LONG RkCanDataGet(HWND hPort, unsigned short wObject, unsigned char bSub, void *pBuf,
                                         unsigned long cbBuf, unsigned long dwTimeOut, RKCANPROGRESSPROC pfnProgress,
                                         long lParam);
RKCOM_EXTERN RKCOM_API LONG RkCanDataPut(HWND hPort, unsigned short wObject, unsigned char bSub, const void *pData,
                                         unsigned long cb, unsigned long dwTimeOut);
/* Arbiter ports only: the number of client ids found, 0 on other ports. */
RKCOM_EXTERN RKCOM_API int RkCanEnumClientId(HWND hPort, RKCANENUMPROC pfn, long lParam);
RKCOM_EXTERN RKCOM_API unsigned char RkCanGetClientId(HWND hPort);
/* Always 0. The rate is also kept on the port for the CAN transport InitComm makes next. */
RKCOM_EXTERN RKCOM_API int RkCanPutBitRate(HWND hPort, DWORD dwBitRate);
RKCOM_EXTERN RKCOM_API int RkCanTriggerTimeStamp(HWND hPort, unsigned long dwTime, unsigned short wSequence);
RKCOM_EXTERN RKCOM_API int RkIsCanAvailable(void);
/* The first port whose CAN client has this id (low 8 bits), or null. */
RKCOM_EXTERN RKCOM_API HWND RkMapCanId(DWORD dwClientId);

#endif
