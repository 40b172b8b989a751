// The capture of the ports' bytes from the command line: rkcom --trace FILE SUBCOMMAND ...,
// and rkcom trace show FILE.
#pragma once

#include <string>
#include <vector>

namespace rkt {

// Takes a leading "--trace FILE" (or "--trace=FILE") off args and has the library capture
// to FILE; false, with the message on stderr, when FILE is missing.
bool takeTraceOption(std::vector<std::string> &args);
// rkcom trace show FILE [--full]: the capture decoded, one line per frame.
int cmdTrace(const std::vector<std::string> &argv);

}  // namespace rkt
