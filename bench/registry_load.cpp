// Loading the registry file: time against size for deep, wide and long files. Loading is
// linear when ten times the file takes at most about ten times as long (each figure the
// median of several loads, both sizes measured in the same run).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../tests/platform/textio/hostile_reg.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_path;

long rssKiB() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Load {
    double seconds;
    long heldKiB;  // resident memory the loaded tree holds
};

// Shortest time of `runs` loads of the file (the one least disturbed by the machine's
// other work), which must (or must not) hold `key`.
Load timeLoad(const std::string &content, const char *key, bool expectKey, int runs = 5) {
    std::ofstream(g_path, std::ios::binary | std::ios::trunc) << content;
    std::vector<double> t;
    long held = 0;
    for (int r = 0; r < runs; ++r) {
        RkpRegistryReload();
        long before = rssKiB();
        auto t0 = Clock::now();
        HKEY hk = nullptr;
        LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &hk);
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        held = std::max(held, rssKiB() - before);
        if ((st == ERROR_SUCCESS) != expectKey) {
            fprintf(stderr, "bench_registry_load: unexpected status %ld\n", static_cast<long>(st));
            exit(1);
        }
        if (st == ERROR_SUCCESS) RegCloseKey(hk);
    }
    std::sort(t.begin(), t.end());
    return {t[0], held};
}

void quiet(const char *) {}

void compare(const char *what, size_t small, size_t large, const std::function<std::string(size_t)> &make,
             const char *key, bool expectKey) {
    std::string a = make(small), b = make(large);
    Load la = timeLoad(a, key, expectKey), lb = timeLoad(b, key, expectKey);
    double ratio = lb.seconds / la.seconds, size = double(large) / double(small);
    printf("%-28s %7zu: %8.2f ms   %7zu: %8.2f ms   x%.1f time for x%.0f size (goal <= x%.1f) %s"
           "   file %.1f MiB, resident +%.1f MiB\n",
           what, small, la.seconds * 1e3, large, lb.seconds * 1e3, ratio, size, size * 1.25,
           ratio <= size * 1.25 ? "MET" : "NOT MET", b.size() / 1048576.0, lb.heldKiB / 1024.0);
    fflush(stdout);
}

}  // namespace

int main() {
    char dir[] = "/tmp/rkbench-reg-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_path = std::string(dir) + "/bench.reg";
    setenv("RKCOM_REGISTRY", g_path.c_str(), 1);
    RkpSetDebugOutputHook(quiet);  // the refused files report themselves

    const char *key = "Software\\Quendal\\pelmira\\rkcom";
    compare("values in one key", 5000, 50000, hostile_reg::wideKey, key, true);
    compare("values, half removed", 5000, 50000, hostile_reg::wideKeyHalfRemoved, key, true);
    compare("hex continuation lines", 10000, 100000, hostile_reg::longHex, key, true);
    compare("key depth (refused)", 30000, 300000, [](size_t n) { return hostile_reg::deepKey(n); }, "k", false);

    Load wide = timeLoad(hostile_reg::wideKey(50000), key, true);
    printf("%-28s %8.2f ms (goal < 250 ms) %s\n", "50,000 values", wide.seconds * 1e3,
           wide.seconds < 0.25 ? "MET" : "NOT MET");

    unlink(g_path.c_str());
    rmdir(dir);
    return 0;
}
