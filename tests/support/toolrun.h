// Runs a program (the rkcom command) with arguments, each quoted for the shell, bounded by
// a time-out; stdout and stderr come back together with the exit code.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace rktest {

struct ToolRun {
    int code = -1;
    std::string output;
};

inline ToolRun RunTool(const std::string &program, const std::vector<std::string> &args, int seconds = 60) {
    std::string cmd = "timeout " + std::to_string(seconds) + " '" + program + "'";
    for (auto &a : args) {
        std::string q;
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += " '" + q + "'";
    }
    cmd += " 2>&1 </dev/null";
    ToolRun r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace rktest
