// rkcom with a line on another machine named on its command line and through RKCOM_PORTS.
#include <gtest/gtest.h>

#include <rksim/sim.hpp>

#include "remote/ser2net.h"
#include "support/spawn.h"

namespace {

rktest::Spawned Rkcom(const std::vector<std::string> &args, const std::string &ports = "") {
    rktest::Command c{RKCOM_TOOL, args, {{"RKCOM_REGISTRY", std::string("/nonexistent/rkcom.reg")}}, 60000};
    if (!ports.empty()) c.env["RKCOM_PORTS"] = ports;
    return rktest::Spawn(c);
}

}  // namespace

// One server each: ser2net turns a connection away while the line's last one is closing.
struct Served {
    rktest::Ser2net server;
    rksim::Simulator sim{config()};
    Served() {
        if (!server.ok()) return;
        sim.open_device(server.peer());
        sim.start();
    }
    ~Served() { sim.stop(); }
    static rksim::Config config() {
        rksim::Config cfg;
        cfg.text.answers["ID?"] = "RKSIM,1.0";
        return cfg;
    }
};

TEST(RemoteTool, TextThroughSer2net) {
    for (bool telnet : {true, false}) {
        Served s;
        if (!s.server.ok()) GTEST_SKIP() << s.server.why();
        rktest::Spawned r = Rkcom({"text", s.server.url(telnet), "ID?\\r", "--terminator", "0d"});
        EXPECT_EQ(r.status, 0) << s.server.url(telnet) << ": " << r.err;
        EXPECT_EQ(r.out, "RKSIM,1.0\\r\n") << s.server.url(telnet);
    }
    Served s;
    rktest::Spawned byEnv =
        Rkcom({"text", "COM5", "ID?\\r", "--terminator", "0d", "--hex"}, "COM5=" + s.server.rfc2217());
    EXPECT_EQ(byEnv.status, 0) << byEnv.err;
    EXPECT_NE(byEnv.out.find("52 4b 53 49 4d 2c 31 2e  30 0d"), std::string::npos) << byEnv.out;
}

TEST(RemoteTool, ARefusedConnectionIsTold) {
    rktest::Spawned r = Rkcom({"text", "rfc2217://127.0.0.1:" + std::to_string(rktest::FreeLoopbackPort()), "ID?\\r",
                               "--terminator", "0d"});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(r.err.empty());
}
