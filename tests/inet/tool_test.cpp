// The rkcom command with IP instruments: request and put against the simulator's HTTP
// instrument, run as a separate process.
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support.h"
#include "support/toolrun.h"

namespace {

using rktest::ToolRun;

// Runs the command RKCOM_TOOL names with these arguments and hands back its exit code and captured
// text, so the tests judge what a user at a shell would get, not the library's return values.
ToolRun Tool(const std::vector<std::string> &args) { return rktest::RunTool(RKCOM_TOOL, args); }

}  // namespace

TEST(ToolHttp, RequestAndPutReachTheInstrument) {
    rksim::HttpInstrument inst;
    RK_START_HTTP(inst);
    std::string base = "http://" + inst.address();
    ToolRun r = Tool({"request", base + "/measure", "MEAS?"});
    EXPECT_EQ(r.code, 0) << r.output;
    // The doubled backslashes are literal: CR and LF of the 13-byte answer must come out as the
    // visible characters \r\n, and one real newline then ends the line.
    EXPECT_EQ(r.out, "+1.2345E+00\\r\\n\n");
    EXPECT_EQ(r.err, "");
    // The argument holds the four characters \x00, since a program argument cannot carry a NUL.
    // The tool has to turn them into the byte itself, which the echo then returns as 00 between 61
    // and 62.
    r = Tool({"request", base + "/echo", "a\\x00b", "--hex"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("61 00 62"), std::string::npos) << r.output;

    char path[] = "/tmp/rkcom-put-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<char> data(70000);
    // As 7 is odd, i * 7 runs through all 256 byte values, NUL, CR and LF among them. The size is
    // above 65535, so a length cut to 16 bits would show up as 4464.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    r = Tool({"put", base + "/upload", path});
    unlink(path);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.rfind("70000 bytes put to " + base + "/upload", 0), 0u) << r.output;
    EXPECT_EQ(inst.last_upload(), std::vector<std::uint8_t>(data.begin(), data.end()));

    auto reqs = inst.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].head.rfind("POST /measure HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(std::string(reqs[0].body.begin(), reqs[0].body.end()), "MEAS?");
}

TEST(ToolHttp, FailuresAndBadNamesHaveTheirExitCodes) {
    rksim::HttpInstrument inst;
    RK_START_HTTP(inst);
    std::string base = "http://" + inst.address();
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *says;
    };
    // Exit code 2 goes with a name or option the command cannot use, 1 with a usable command whose
    // exchange or file then failed.
    const Case cases[] = {
        // Each failure says its cause: the status, the sizes, the missing connection.
        {{"request", base + "/nothing", "x"}, 1, "the instrument answered HTTP status 404"},
        {{"request", base + "/size/100", "x", "--max", "99"}, 1, "the answer of 100 bytes is larger than --max 99"},
        {{"request", "http://127.14.0.1/x", "x", "--timeout", "2000"}, 1, "no connection"},
        {{"request", "http:///measure", "x"}, 2, "no instrument name"},
        {{"request", "http://127.0.0.1:8080/x", "x"}, 2, "port 80"},
        {{"request", base + "/measure", "x", "--sys"}, 2, "serial lines"},
        {{"request", "http://no-such-instrument.invalid/x", "x"}, 1, "does not resolve"},
        {{"put", "COM1", "/etc/hostname"}, 2, "http://HOST/OBJECT"},
        {{"put", base + "/upload", "/nonexistent/file"}, 1, "cannot put"},
    };
    for (const Case &c : cases) {
        ToolRun r = Tool(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1] << ": " << r.output;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.args[1];
    }
    // An upload that is refused names the status too; one byte is a byte.
    char path[] = "/tmp/rkcom-put-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "1", 1), 1);
    close(fd);
    // Both uploads below read the same one-byte file, so it is unlinked only after the second.
    ToolRun refused = Tool({"put", base + "/nothing", path});
    EXPECT_EQ(refused.code, 1) << refused.output;
    EXPECT_NE(refused.err.find("HTTP status 404"), std::string::npos) << refused.err;
    ToolRun one = Tool({"put", base + "/upload", path});
    unlink(path);
    EXPECT_EQ(one.code, 0) << one.output;
    EXPECT_EQ(one.out.rfind("1 byte put to " + base + "/upload in ", 0), 0u) << one.out;
}
