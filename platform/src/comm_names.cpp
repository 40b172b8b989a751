// Comm devices: COM names and the devices they stand for.
#include "comm_device.h"

#include <rkcom_regkey.h>

namespace rkp {
namespace commdev {

// "COMn", "COMn:" or "\\.\COMn" (any case) → n, else 0.
unsigned comNumber(const char *name) {
    const char *p = name;
    if (p[0] == '\\' && p[1] == '\\' && p[2] == '.' && p[3] == '\\') p += 4;
    if (strncasecmp(p, "COM", 3) != 0) return 0;
    p += 3;
    // A leading zero is refused here, so "COM0" and "COM01" both give 0, the value that means no
    // port.
    if (*p < '1' || *p > '9') return 0;
    unsigned n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (unsigned)(*p - '0');
        // Checked after each digit, so n never exceeds 256 before the next multiplication and a
        // long run of digits cannot overflow it.
        if (n > 256) return 0;
        ++p;
    }
    if (*p == ':') ++p;
    // Text left over rejects the whole name: "COM3:" gives 3, "COM3x" gives 0.
    return *p ? 0 : n;
}

std::string comDevicePath(unsigned n) {
    char value[16];
    snprintf(value, sizeof value, "COM%u", n);
    HKEY key = nullptr;
    std::string path;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RKCOM_REG_KEY "\\Ports", 0, KEY_READ,
                      &key) == ERROR_SUCCESS) {
        char buf[MAX_PATH + 1];
        DWORD type = 0, size = MAX_PATH;
        if (RegQueryValueExA(key, value, nullptr, &type, (LPBYTE)buf, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
            buf[std::min<DWORD>(size, MAX_PATH)] = 0;
            path = buf;
        }
        RegCloseKey(key);
    }
    // A mapping on a line of the file that was left out does not fall back to the default
    // line, which may be another instrument's: the port has no device.
    if (path.empty() && !registryPortLost(n)) path = "/dev/ttyS" + std::to_string(n - 1);
    return path;
}

}  // namespace commdev
}  // namespace rkp
