// The registry file parser: any bytes as the .reg file, then the keys and values a
// program would look at. A malformed file must give an empty registry, never a crash.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

int g_fd = -1;

void quiet(const char *) {}

// Reads every value of an open key by enumeration and by name.
void walkValues(HKEY hk) {
    for (DWORD i = 0; i < 4096; ++i) {
        char name[256];
        BYTE data[512];
        DWORD cch = sizeof name, cb = sizeof data, type = 0;
        LSTATUS st = RegEnumValueA(hk, i, name, &cch, nullptr, &type, data, &cb);
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st != ERROR_SUCCESS) continue;
        DWORD size = 0;
        // What enumeration found must be found by its name too, with the same size.
        if (RegQueryValueExA(hk, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS ||
            (cb <= sizeof data && size != cb))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The file lives in memory: no disk is touched however many inputs run.
    g_fd = memfd_create("rkcom-fuzz.reg", 0);
    if (g_fd < 0) {
        perror("memfd_create");
        abort();
    }
    static std::string path = "/proc/self/fd/" + std::to_string(g_fd);
    setenv("RKCOM_REGISTRY", path.c_str(), 1);
    RkpSetDebugOutputHook(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != ssize_t(size)) abort();
    RkpRegistryReload();
    static const HKEY roots[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};
    static const char *const keys[] = {"", "Software", "Software\\Quendal\\pelmira\\rkcom",
                                       "Software\\Quendal\\pelmira\\rkcom\\Ports", "a", "a\\b", "k\\k"};
    for (HKEY root : roots)
        for (const char *key : keys) {
            HKEY hk = nullptr;
            if (RegOpenKeyExA(root, key, 0, KEY_READ, &hk) != ERROR_SUCCESS) continue;
            walkValues(hk);
            RegCloseKey(hk);
        }
    return 0;
}
