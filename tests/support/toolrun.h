// Runs a program (the rkcom command) with arguments, bounded by a time-out: its exit code,
// stdout and stderr apart (spawn.h), and both together for messages.
#pragma once

#include <string>
#include <vector>

#include "support/spawn.h"

namespace rktest {

struct ToolRun {
    int code = -1;
    std::string out, err;
    std::string output;  // out, then err
};

inline ToolRun RunTool(const std::string &program, const std::vector<std::string> &args, int seconds = 60,
                       const std::map<std::string, std::optional<std::string>> &env = {}) {
    Spawned s = Spawn({program, args, env, seconds * 1000});
    return {s.status, s.out, s.err, s.out + s.err};
}

}  // namespace rktest
