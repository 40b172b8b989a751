// Two processes on the machine-wide port lock of the USB instruments: their requests to one
// instrument never interleave, also when the processes belong to different users, and a
// process that dies holding the lock leaves it to the next.
#include <signal.h>

#include "jusb_fixture.h"
#include "support/spawn.h"

using namespace rktest;

#ifndef JUSB_CHILD
#error JUSB_CHILD must name the child program
#endif

namespace {

// The child program with the arguments; its stdout is the test's to read.
Command ChildRun(std::vector<std::string> args) { return {JUSB_CHILD, std::move(args)}; }

}  // namespace

TEST_F(JusbTest, TwoProcessesOfTwoUsersTakeTurnsOnTheInstrument) {
    auto id = bus.attach({.serial = "1", .chunk = 2});  // small pieces: long exchanges to interleave
    Child a(ChildRun({"requests", "8", "alpha"}));
    Child b(ChildRun({"--as-nobody", "requests", "8", "beta"}));
    ASSERT_TRUE(a.started() && b.started());
    Spawned ra = a.finish(), rb = b.finish();
    EXPECT_EQ(ra.out, "ok 8\n") << ra.err;
    EXPECT_EQ(rb.out, "ok 8\n") << rb.err;
    EXPECT_EQ(ra.status, 0);
    EXPECT_EQ(rb.status, 0);
    EXPECT_EQ(bus.requests(id).size(), 16u);
}

TEST_F(JusbTest, LockOfAKilledHolderPassesToTheNextProcess) {
    bus.attach({.serial = "1"});
    Child holder(ChildRun({"hold"}));
    ASSERT_EQ(holder.line(30000), std::optional<std::string>("held"));
    kill(holder.pid(), SIGKILL);
    holder.finish();
    JusbPort port;
    BYTE ans[16] = {};
    EXPECT_EQ(RkSimpleDataGet2(port.h, 0, (const BYTE *)"AFTER", 5, ans, sizeof ans, 5000, nullptr, 0), 5);
    EXPECT_EQ(std::string((char *)ans, 5), "AFTER");
}
