// The rkcom command on CAN: "rkcom list" shows the clients the arbiter finds, "rkcom request
// can:ID DATA" writes and reads an object.
#include "can_fixture.h"
#include "rksim/can.hpp"
#include "support/toolrun.h"

namespace {

using rktest::ToolRun;

// The command line as a shell reads it (the cases quote their own arguments), bounded.
ToolRun Tool(const std::string &args) {
    // The arguments are pasted in unescaped, so each case must quote whatever the shell should
    // leave alone.
    return rktest::RunTool("/bin/sh", {"-c", std::string(RKCOM_TOOL) + " " + args});
}

class CanTool : public ::testing::Test {
protected:
    CanTool() {
        rksim::CanConfig c;
        c.bus_port = bus.port;
        // Out of order on purpose for the list test, which expects 3 before 9.
        c.client_ids = {9, 3};
        sim = std::make_unique<rksim::CanSimulator>(c);
        sim->start();
    }
    cantest::VirtualBus bus;
    std::unique_ptr<rksim::CanSimulator> sim;
};

TEST_F(CanTool, ListShowsTheClientsTheArbiterFinds) {
    ToolRun r = Tool("list");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("CAN: 2 clients\n  can:3\n  can:9\n"), std::string::npos) << r.output;
}

TEST_F(CanTool, RequestWritesAndReadsAnObject) {
    // The shell receives \x01 in single quotes and passes it on as four characters; the tool turns
    // them into one byte. 2A0.3 is read as hex: object 0x2A0, sub-index 3.
    ToolRun r = Tool("request can:9 'hello\\x01' --object 2A0.3");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("hello\\x01"), std::string::npos) << r.output;
    EXPECT_EQ(sim->object(9, 0x2A0, 3), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', 1}));
    // Empty data means read only: writing x to this same object is refused in the failure cases
    // below.
    r = Tool("request can:9 '' --object 1000.0");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("RKS1"), std::string::npos) << r.output;
}

TEST_F(CanTool, FailuresAndMistakesAreSaidPlainly) {
    // Status 1 is for requests that were tried and failed, 2 for command lines rejected as
    // mistaken.
    const struct {
        const char *args;
        int status;
        const char *says;
    } cases[] = {
        {"request can:4 x --timeout 300", 1, "no answer within the time-out"},
        {"request can:9 '' --object 2FFF.0", 1, "the client refused"},
        {"request can:9 x --object 1000.0", 1, "writing to can:9 failed: the client refused"},
        {"request can:256 x", 2, "CLIENTID"},
        {"request can:arbiter x", 2, "the arbiter lists clients"},
        {"request can:9 x --object 2000", 2, "--object wants OBJ.SUB"},
        {"request can:9 x --sys", 2, "are for serial lines"},
        {"list extra", 2, "no arguments expected"},
    };
    for (auto &c : cases) {
        // Names the failing case by its arguments, since all cases share the same checks.
        SCOPED_TRACE(c.args);
        ToolRun r = Tool(c.args);
        EXPECT_EQ(r.code, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

TEST_F(CanTool, NoBusIsSaidPlainly) {
    rktest::RegFile none(cantest::CanReg("nosuchcan7"));
    ToolRun r = Tool("list");
    // A missing bus is a valid finding for list, so it exits with 0, while request cannot do its
    // work and exits with 1.
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("CAN: no bus"), std::string::npos) << r.output;
    r = Tool("request can:9 x");
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("the CAN bus is not ready"), std::string::npos) << r.output;
}

}  // namespace
