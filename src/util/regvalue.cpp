// The library's settings in the registry.
#include "util/regvalue.h"

#include <rkcom_regkey.h>

namespace {
// Each lookup opens the key afresh and closes it again, so a changed value counts from the next
// read; the two readers below share this query and turn its raw bytes into a size-checked dword or
// a terminated string.
bool Query(const char *name, DWORD *type, BYTE *data, DWORD *cb) {
    HKEY hk;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RKCOM_REG_KEY, 0, KEY_READ, &hk) != ERROR_SUCCESS) return false;
    bool ok = RegQueryValueExA(hk, name, nullptr, type, data, cb) == ERROR_SUCCESS;
    RegCloseKey(hk);
    return ok;
}
}  // namespace

bool RkReadSettingDword(const char *name, DWORD *value, DWORD *type) {
    DWORD v = 0, cb = sizeof v, t = 0;
    if (!Query(name, &t, reinterpret_cast<BYTE *>(&v), &cb) || cb != sizeof v) return false;
    *value = v;
    if (type) *type = t;
    return true;
}

bool RkReadSettingText(const char *name, char *buf, DWORD cch) {
    if (!buf || cch == 0) return false;
    // One byte stays free for the terminator: cch 16 accepts at most 15 stored bytes, and longer
    // text fails the query and leaves buf empty.
    DWORD cb = cch - 1, t = 0;
    if (!Query(name, &t, reinterpret_cast<BYTE *>(buf), &cb) || (t != REG_SZ && t != REG_EXPAND_SZ) || cb == 0) {
        buf[0] = 0;
        return false;
    }
    buf[cb < cch ? cb : cch - 1] = 0;
    return true;
}
