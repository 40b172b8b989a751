// Child process for the RKCOM_LOG tests: the sink is chosen once per process, so
// each configuration runs in a process of its own.
//   logwriter lines THREADS LINES TAG   THREADS threads write LINES lines each
//   logwriter errors                    checks that errno and the last error survive
#include "rkuiext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A text long enough that a line would tear if it were written in pieces.
std::string payload(int t, int i)
{
    std::string s(200 + (t * 37 + i * 11) % 1800, 'a' + (t + i) % 26);
    return s;
}

int lines(int threads, int count, const char *tag)
{
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([=] {
            for (int i = 0; i < count; ++i) {
                std::string p = payload(t, i);
                switch (i % 3) {
                case 0: RkDebugOut("%s writer %d line %d %s\n", tag, t, i, p.c_str()); break;
                case 1: RkDebugOut("%s writer %d line %d %s", tag, t, i, p.c_str()); break;
                default: {
                    std::string text = std::string(tag) + " writer " + std::to_string(t) + " line " +
                                       std::to_string(i) + " " + p + "\n";
                    RkDebugOut2(1, text.c_str());
                }
                }
            }
        });
    }
    for (auto &th : ts)
        th.join();
    return 0;
}

int errors()
{
    int bad = 0;
    for (int i = 0; i < 3; ++i) {
        SetLastError(4242 + i);
        errno = ERANGE + i;
        if (i == 2)
            RkDebugOut2(1, "errors two\n");
        else
            RkDebugOut("errors %d %s\n", i, "x");
        if (GetLastError() != static_cast<DWORD>(4242 + i) || errno != ERANGE + i) {
            std::fprintf(stdout, "changed: last error %lu errno %d\n",
                         static_cast<unsigned long>(GetLastError()), errno);
            bad = 1;
        }
    }
    return bad;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "lines") == 0)
        return lines(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (argc == 2 && std::strcmp(argv[1], "errors") == 0)
        return errors();
    std::fprintf(stderr, "usage: logwriter lines THREADS LINES TAG | errors\n");
    return 2;
}
