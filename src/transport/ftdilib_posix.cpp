// Which D2XX library rkcom loads on POSIX: the one the registry value "FtdiLibrary" names
// (an empty value: none), else FTDI's own libftd2xx.so where it is installed, else our
// provider librkftd2xx beside this library.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "rkuiext.h"
#include "transport/ftdi.h"
#include "util/regvalue.h"

static bool ReadLibrarySetting(std::string *path) {
    char buf[4096] = {};
    bool found = RkReadSettingText("FtdiLibrary", buf, sizeof buf);
    if (found) *path = buf;
    return found;
}

// The folder of the object this code is linked into.
static std::string OwnFolder() {
    Dl_info info{};
    static const int anchor = 0;
    if (!dladdr(&anchor, &info) || !info.dli_fname) return {};
    std::string p = info.dli_fname;
    size_t pos = p.find_last_of('/');
    return pos == std::string::npos ? std::string(".") : p.substr(0, pos);
}

HMODULE RkFtdiLoadLibrary() {
    std::string configured;
    if (ReadLibrarySetting(&configured)) {
        // A library named on purpose is the only one tried: a fallback would hide the mistake.
        if (configured.empty()) return nullptr;
        HMODULE h = LoadLibraryA(configured.c_str());
        if (!h) RkDebugOut("ftdi: cannot load %s\n", configured.c_str());
        return h;
    }
    if (HMODULE h = LoadLibraryA("libftd2xx.so")) return h;
    std::string own = OwnFolder();
    std::vector<std::string> tries;
    if (!own.empty()) {
        tries.push_back(own + "/librkftd2xx.so");
        tries.push_back(own + "/../lib/librkftd2xx.so");  // a program in bin/ linked with our objects
    }
    tries.push_back("librkftd2xx.so");
    for (const std::string &t : tries)
        if (HMODULE h = LoadLibraryA(t.c_str())) return h;
    return nullptr;
}
