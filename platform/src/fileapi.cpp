// OpenFile and the _l file calls on POSIX descriptors; code-page conversion; small string
// helpers.
//
// OpenFile: share modes are accepted and not enforced (POSIX has no mandatory sharing);
// OF_PROMPT cannot ask anybody here, so a missing file fails as if the user had cancelled;
// OF_CANCEL and OF_VERIFY change nothing. As on Windows a name that does not fit the
// 128 characters of OFSTRUCT.szPathName is refused.

#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>


namespace {

constexpr DWORD kErrorNegativeSeek = 131;  // ERROR_NEGATIVE_SEEK

DWORD errnoToWin32(int e) {
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
    }
}

// ENOENT means a missing file when the directory exists, a missing path otherwise.
DWORD notFoundCode(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

std::string fullPath(const char *name) {
    if (char *r = realpath(name, nullptr)) {
        std::string s = r;
        free(r);
        return s;
    }
    if (name[0] == '/') return name;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return name;
    std::string s = cwd;
    if (s.empty() || s.back() != '/') s += '/';
    return s + name;
}

// A descriptor that is open but lacks the access reads or writes as ERROR_ACCESS_DENIED,
// as a handle without that right does on Windows.
DWORD ioError(int fd, int e) {
    if (e == EBADF && fcntl(fd, F_GETFD) != -1) return ERROR_ACCESS_DENIED;
    return errnoToWin32(e);
}

HFILE fail(LPOFSTRUCT of, DWORD code) {
    of->nErrCode = WORD(code);
    SetLastError(code);
    return HFILE_ERROR;
}

}  // namespace

extern "C" {

RKP_API HFILE WINAPI OpenFile(LPCSTR lpFileName, LPOFSTRUCT lpReOpenBuff, UINT uStyle) {
    if (!lpReOpenBuff) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return HFILE_ERROR;
    }
    OFSTRUCT *of = lpReOpenBuff;
    // With OF_REOPEN the name comes from the structure itself; copy it before refilling.
    std::string name;
    if (uStyle & OF_REOPEN)
        name.assign(of->szPathName, strnlen(of->szPathName, OFS_MAXPATHNAME));
    else if (lpFileName)
        name = lpFileName;
    of->cBytes = BYTE(sizeof(OFSTRUCT));
    of->fFixedDisk = 1;
    of->nErrCode = 0;
    of->Reserved1 = of->Reserved2 = 0;
    if (name.empty()) return fail(of, ERROR_FILE_NOT_FOUND);
    if (name.size() >= OFS_MAXPATHNAME) return fail(of, ERROR_INVALID_DATA);

    std::string full = fullPath(name.c_str());
    const std::string &shown = full.size() < OFS_MAXPATHNAME ? full : name;
    std::memcpy(of->szPathName, shown.c_str(), shown.size() + 1);

    if (uStyle & OF_PARSE) return 0;

    if (uStyle & OF_DELETE) {
        struct stat st;
        if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return fail(of, ERROR_ACCESS_DENIED);
        if (unlink(name.c_str()) != 0)
            return fail(of, errno == ENOENT ? notFoundCode(full) : errnoToWin32(errno));
        return 1;
    }

    int flags = O_CLOEXEC;
    switch (uStyle & 3u) {
    case OF_WRITE: flags |= O_WRONLY; break;
    case OF_READWRITE: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
    }
    if (uStyle & OF_CREATE) flags |= O_CREAT | O_TRUNC;

    int fd;
    do {
        fd = open(name.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // OF_PROMPT would ask the user to retry; nobody can answer here, so the
        // outcome is that of Cancel: file not found.
        return fail(of, errno == ENOENT ? notFoundCode(full) : errnoToWin32(errno));
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {  // Windows opens no directory here
        close(fd);
        return fail(of, ERROR_ACCESS_DENIED);
    }
    if (uStyle & OF_EXIST) {
        close(fd);  // Windows also returns the value of the handle it has closed
    }
    return HFILE(fd);
}

RKP_API UINT WINAPI _lread(HFILE hFile, LPVOID lpBuffer, UINT uBytes) {
    if (!lpBuffer && uBytes) {
        SetLastError(ERROR_NOACCESS);
        return UINT(HFILE_ERROR);
    }
    size_t want = uBytes > UINT(INT_MAX) ? size_t(INT_MAX) : size_t(uBytes);
    // A plain file is read until the count or its end; a device or pipe gives what it has.
    // What the file is matters only after a short read.
    int plain = -1;
    size_t got = 0;
    char *p = static_cast<char *>(lpBuffer);
    while (got < want) {
        ssize_t n = read(hFile, p + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (got) break;
            SetLastError(ioError(hFile, errno));
            return UINT(HFILE_ERROR);
        }
        if (n == 0) break;
        got += size_t(n);
        if (got < want && plain < 0) {
            struct stat st;
            plain = fstat(hFile, &st) == 0 && S_ISREG(st.st_mode);
        }
        if (!plain) break;
    }
    return UINT(got);
}

RKP_API UINT WINAPI _lwrite(HFILE hFile, LPCCH lpBuffer, UINT uBytes) {
    if (uBytes == 0) {
        // As on Windows, writing nothing sets the end of the file at the current position.
        off_t pos = lseek(hFile, 0, SEEK_CUR);
        if (pos < 0 || ftruncate(hFile, pos) != 0) {
            SetLastError(errno == EINVAL ? ioError(hFile, EBADF) : ioError(hFile, errno));
            return UINT(HFILE_ERROR);
        }
        return 0;
    }
    if (!lpBuffer) {
        SetLastError(ERROR_NOACCESS);
        return UINT(HFILE_ERROR);
    }
    size_t want = uBytes > UINT(INT_MAX) ? size_t(INT_MAX) : size_t(uBytes);
    size_t done = 0;
    while (done < want) {
        ssize_t n = write(hFile, lpBuffer + done, want - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetLastError(ioError(hFile, errno));
            return UINT(HFILE_ERROR);
        }
        done += size_t(n);
    }
    return UINT(done);
}

RKP_API LONG WINAPI _llseek(HFILE hFile, LONG lOffset, int iOrigin) {
    int whence;
    switch (iOrigin) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return HFILE_ERROR;
    }
    off_t r = lseek(hFile, off_t(lOffset), whence);
    if (r < 0) {
        SetLastError(errno == EINVAL ? kErrorNegativeSeek : errnoToWin32(errno));
        return HFILE_ERROR;
    }
    if (r > off_t(LONG_MAX)) {  // the position does not fit the result
        SetLastError(ERROR_INVALID_PARAMETER);
        return HFILE_ERROR;
    }
    return LONG(r);
}

RKP_API HFILE WINAPI _lclose(HFILE hFile) {
    if (hFile < 0 || close(hFile) != 0) {
        // close() may fail with EINTR after releasing the descriptor; it is gone either way.
        if (hFile >= 0 && errno == EINTR) return 0;
        SetLastError(ERROR_INVALID_HANDLE);
        return HFILE_ERROR;
    }
    return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------------------
// Code pages

namespace {

bool isUtf8Page(UINT cp) {
    return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8;
}

// Decodes one character starting at s[i] (n bytes total). Returns the number of bytes
// used; cp is U+FFFD with ok=false for an ill-formed sequence, which then covers its
// maximal valid prefix (at least one byte), as Unicode recommends.
size_t decodeUtf8(const unsigned char *s, size_t i, size_t n, uint32_t &cp, bool &ok) {
    unsigned char c = s[i];
    ok = true;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        ok = false;
        cp = 0xFFFD;
        return 1;
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= n || s[i + k] < lo || s[i + k] > hi) {
            ok = false;
            cp = 0xFFFD;
            return k;
        }
        cp = (cp << 6) | (s[i + k] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

}  // namespace

extern "C" {

RKP_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr,
                                       int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
    if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar && !lpWideCharStr) ||
        (cchWideChar && static_cast<const void *>(lpMultiByteStr) == lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!isUtf8Page(CodePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD allowed = CodePage == CP_UTF8
                              ? MB_ERR_INVALID_CHARS
                              : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
    if (dwFlags & ~allowed) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t n = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
    const auto *s = reinterpret_cast<const unsigned char *>(lpMultiByteStr);
    size_t out = 0;
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        bool ok;
        i += decodeUtf8(s, i, n, cp, ok);
        if (!ok && (dwFlags & MB_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        if (cchWideChar) {
            if (out >= size_t(cchWideChar)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            lpWideCharStr[out] = WCHAR(cp);
        }
        ++out;
        if (out > size_t(INT_MAX)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    return int(out);
}

RKP_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr,
                                       int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                       LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (!lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte && !lpMultiByteStr) ||
        (cbMultiByte && static_cast<const void *>(lpWideCharStr) == lpMultiByteStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!isUtf8Page(CodePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (CodePage == CP_UTF8) {
        // UTF-8 can encode everything: Windows refuses a default character for it.
        if (lpDefaultChar || lpUsedDefaultChar) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (dwFlags & ~WC_ERR_INVALID_CHARS) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    size_t n = cchWideChar < 0 ? std::wcslen(lpWideCharStr) + 1 : size_t(cchWideChar);
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = uint32_t(lpWideCharStr[i]);
        // A UTF-16 surrogate pair kept in two elements is one character.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n) {
            uint32_t lo = uint32_t(lpWideCharStr[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        char buf[4];
        size_t len;
        bool bad = (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF;
        if (bad) {
            if (dwFlags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            if (CodePage != CP_UTF8) {
                // The ANSI page has a default character for what it cannot show.
                buf[0] = lpDefaultChar ? lpDefaultChar[0] : '?';
                len = 1;
                if (lpUsedDefaultChar) *lpUsedDefaultChar = TRUE;
                goto emit;
            }
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            buf[0] = char(cp);
            len = 1;
        } else if (cp < 0x800) {
            buf[0] = char(0xC0 | (cp >> 6));
            buf[1] = char(0x80 | (cp & 0x3F));
            len = 2;
        } else if (cp < 0x10000) {
            buf[0] = char(0xE0 | (cp >> 12));
            buf[1] = char(0x80 | ((cp >> 6) & 0x3F));
            buf[2] = char(0x80 | (cp & 0x3F));
            len = 3;
        } else {
            buf[0] = char(0xF0 | (cp >> 18));
            buf[1] = char(0x80 | ((cp >> 12) & 0x3F));
            buf[2] = char(0x80 | ((cp >> 6) & 0x3F));
            buf[3] = char(0x80 | (cp & 0x3F));
            len = 4;
        }
    emit:
        if (cbMultiByte) {
            if (out + len > size_t(cbMultiByte)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            std::memcpy(lpMultiByteStr + out, buf, len);
        }
        out += len;
        if (out > size_t(INT_MAX)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    return int(out);
}

// ---------------------------------------------------------------------------------------
// Strings

RKP_API LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength) {
    if (!lpString1 || !lpString2) return nullptr;  // Windows returns NULL on a fault here
    if (iMaxLength <= 0) return lpString1;
    int i = 0;
    for (; i < iMaxLength - 1 && lpString2[i]; ++i) lpString1[i] = lpString2[i];
    lpString1[i] = '\0';
    return lpString1;
}

RKP_API int WINAPI lstrlenA(LPCSTR lpString) {
    if (!lpString) return 0;
    size_t n = std::strlen(lpString);
    return n > size_t(INT_MAX) ? INT_MAX : int(n);
}

RKP_API int __cdecl _wtoi(const WCHAR *str) {
    if (!str) {
        errno = EINVAL;
        return 0;
    }
    const WCHAR *p = str;
    while (*p == L' ' || (*p >= L'\t' && *p <= L'\r')) ++p;
    bool neg = false;
    if (*p == L'+' || *p == L'-') neg = *p++ == L'-';
    long long v = 0;
    bool overflow = false;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        if (!overflow) {
            v = v * 10 + (*p - L'0');
            if (v > (long long)INT_MAX + 1) overflow = true;
        }
    }
    // Out of range saturates, as the Microsoft C runtime does.
    if (neg) {
        if (overflow || -v < INT_MIN) {
            errno = ERANGE;
            return INT_MIN;
        }
        return int(-v);
    }
    if (overflow || v > INT_MAX) {
        errno = ERANGE;
        return INT_MAX;
    }
    return int(v);
}

}  // extern "C"
