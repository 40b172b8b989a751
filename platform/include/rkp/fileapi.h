/* Old-style file calls (OpenFile and the _l family) and text conversion. */
#ifndef RKP_FILEAPI_H
#define RKP_FILEAPI_H

#include "types.h"

#define OFS_MAXPATHNAME 128

typedef struct _OFSTRUCT {
    BYTE cBytes;
    BYTE fFixedDisk;
    WORD nErrCode;
    WORD Reserved1;
    WORD Reserved2;
    CHAR szPathName[OFS_MAXPATHNAME];
} OFSTRUCT, *LPOFSTRUCT, *POFSTRUCT;

#define OF_READ 0x00000000u
#define OF_WRITE 0x00000001u
#define OF_READWRITE 0x00000002u
#define OF_SHARE_COMPAT 0x00000000u
#define OF_SHARE_EXCLUSIVE 0x00000010u
#define OF_SHARE_DENY_WRITE 0x00000020u
#define OF_SHARE_DENY_READ 0x00000030u
#define OF_SHARE_DENY_NONE 0x00000040u
#define OF_PARSE 0x00000100u
#define OF_DELETE 0x00000200u
#define OF_VERIFY 0x00000400u
#define OF_CANCEL 0x00000800u
#define OF_CREATE 0x00001000u
#define OF_PROMPT 0x00002000u
#define OF_EXIST 0x00004000u
#define OF_REOPEN 0x00008000u

/* Origins of _llseek. */
#ifndef FILE_BEGIN
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#endif

/* Code pages. On POSIX the ANSI, OEM and thread code pages are UTF-8. */
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

#define WC_COMPOSITECHECK 0x00000200u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

typedef const CHAR *LPCCH, *PCCH;
typedef const WCHAR *LPCWCH, *PCWCH;

RKP_BEGIN_DECLS

/* HFILE values are POSIX file descriptors; close them with _lclose. Names are used as
 * given, '/' separated. */
RKP_API HFILE WINAPI OpenFile(LPCSTR lpFileName, LPOFSTRUCT lpReOpenBuff, UINT uStyle);
RKP_API UINT WINAPI _lread(HFILE hFile, LPVOID lpBuffer, UINT uBytes);
RKP_API UINT WINAPI _lwrite(HFILE hFile, LPCCH lpBuffer, UINT uBytes);
RKP_API LONG WINAPI _llseek(HFILE hFile, LONG lOffset, int iOrigin);
RKP_API HFILE WINAPI _lclose(HFILE hFile);

/* WCHAR is wchar_t: 32 bits on POSIX, one UTF-32 code unit per element (a UTF-16
 * surrogate pair stored in two elements is accepted as one character). */
RKP_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr,
                                       int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
RKP_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr,
                                       int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                       LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);

RKP_API LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
RKP_API int WINAPI lstrlenA(LPCSTR lpString);
RKP_API int __cdecl _wtoi(const WCHAR *str);

RKP_END_DECLS

#ifndef lstrcpyn
#define lstrcpyn lstrcpynA
#define lstrlen lstrlenA
#endif

#endif
