#include "rkuiext.h"

#include <gtest/gtest.h>

#include "support/spawn.h"
#include "support/tempdir.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The lock guards texts alone; also is assigned before the logging it is meant to observe and is
// read without the lock.
struct Captured {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> texts;
    std::function<void()> also;  // run inside the capture call
};

// ctx is the Captured that was registered along with this function. The text is copied into a
// std::string, so it must not be null but need not outlive the call.
void captureFn(void *ctx, int level, const char *text)
{
    auto *c = static_cast<Captured *>(ctx);
    {
        std::lock_guard<std::mutex> lk(c->lock);
        c->texts.emplace_back(level, text);
    }
    // Runs after the lock is released: a hook that logs could otherwise block on this
    // non-recursive mutex if the call came back here.
    if (c->also)
        c->also();
}

class DebugCapture : public ::testing::Test {
protected:
    void SetUp() override { RkDebugSetCapture(captureFn, &cap); }
    // The library holds a pointer to cap, a fixture member, so the capture has to be removed
    // before the fixture is destroyed.
    void TearDown() override { RkDebugSetCapture(nullptr, nullptr); }
    // Returns a copy made under the lock, so tests can index it freely while the capture stays
    // installed.
    std::vector<std::pair<int, std::string>> texts()
    {
        std::lock_guard<std::mutex> lk(cap.lock);
        return cap.texts;
    }
    Captured cap;
};

struct FormatCase {
    const char *name;
    std::function<void()> call;
    // Null marks the case whose long expected text is built in the loop.
    const char *expected;
};

TEST_F(DebugCapture, FormatsEachConversionExactly)
{
    // The top bit is set, so the l conversions must neither print a negative number nor widen the
    // sign: %lu gives 3735928559 and %lx exactly eight digits.
    const DWORD dw = 0xDEADBEEF;
    const LONG neg = -123456;
    const WORD w = 0xAB;
    const BYTE b = 5;
    // Some results worth tracing: %hd of 70000 keeps the low 16 bits, 70000 - 65536 = 4464; %05d
    // of -42 counts the sign in the width, giving -0042; %03d of -1234 is already wider than 3 and
    // stays whole; %*d takes its width 4 from the arguments and pads 7 to four columns.
    const FormatCase cases[] = {
        {"d", [] { RkDebugOut("Rkcom::RkLibMain Boost %d\n", 2); }, "Rkcom::RkLibMain Boost 2\n"},
        {"d negative", [] { RkDebugOut("[%d]", -7); }, "[-7]"},
        {"u", [] { RkDebugOut("%u", 4000000000u); }, "4000000000"},
        {"ld LONG", [=] { RkDebugOut("%ld|", neg); }, "-123456|"},
        {"lu DWORD", [=] { RkDebugOut("%lu", dw); }, "3735928559"},
        {"lx DWORD", [=] { RkDebugOut("h=%lx\n", dw); }, "h=deadbeef\n"},
        {"08lx", [] { RkDebugOut("%08lx", static_cast<DWORD>(0x1234)); }, "00001234"},
        {"08x", [] { RkDebugOut("%08x", 0xBEEFu); }, "0000beef"},
        {"04x WORD", [=] { RkDebugOut("CRC-Rest:%04x\n", w); }, "CRC-Rest:00ab\n"},
        {"02x BYTE", [=] { RkDebugOut("%02x %02x", b, 0xFFu); }, "05 ff"},
        {"x", [] { RkDebugOut("%x", -1); }, "ffffffff"},
        {"s", [] { RkDebugOut("<2> PI: %s\n", "data"); }, "<2> PI: data\n"},
        {"s NULL", [] { RkDebugOut("%s!", static_cast<const char *>(nullptr)); }, "(null)!"},
        {"mixed", [=] { RkDebugOut("%s %d %08lx %04x %02x %lu%%", "port", 3, dw, w, b, dw); },
         "port 3 deadbeef 00ab 05 3735928559%"},
        {"width and flags", [] { RkDebugOut("[%5d][%-5d][%+d][%.3s][%*d]", 42, 42, 42, "abcdef", 4, 7); },
         "[   42][42   ][+42][abc][   7]"},
        {"64 bits", [] { RkDebugOut("%lld %llx", -5LL, 0x1122334455667788ULL); }, "-5 1122334455667788"},
        {"short", [] { RkDebugOut("%hd %hx", 70000, 0x12345); }, "4464 2345"},
        {"char", [] { RkDebugOut("%c%c", 'o', 'k'); }, "ok"},
        {"repeated flags", [] { RkDebugOut("[%-----------------------------------------4d]", 1); }, "[1   ]"},
        {"huge width is capped", [] { RkDebugOut("%99999999999d|", 1); }, nullptr},
        {"unknown conversion kept", [] { RkDebugOut("a %y b %d", 1); }, "a %y b 1"},
        {"cut-off conversion", [] { RkDebugOut("tail %"); }, "tail %"},
        {"zero-padded negative", [] { RkDebugOut("[%05d][%5d][%03d]", -42, -42, -1234); }, "[-0042][  -42][-1234]"},
        {"upper hex, zero, widths", [] { RkDebugOut("%X %d %u %4x|%-4x|", 0xABCu, 0, 0u, 0xFu, 0xFu); }, "ABC 0 0    f|f   |"},
        {"64-bit extremes", [] { RkDebugOut("%lld %llu", (long long)(-9223372036854775807LL - 1), 18446744073709551615ULL); },
         "-9223372036854775808 18446744073709551615"},
        {"no newline", [] { RkDebugOut("plain"); }, "plain"},
        {"empty", [] { RkDebugOut(""); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cap.texts.clear();
        c.call();
        auto t = texts();
        // Stops the test here, since the next checks index t[0]. One call must deliver one text,
        // even for an empty string.
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].first, 0);
        // With the width capped at 4096, the number 1 is preceded by 4095 spaces, and the literal
        // bar follows outside the field.
        if (c.expected)
            EXPECT_EQ(t[0].second, c.expected);
        else  // a width of 4096 at most
            EXPECT_EQ(t[0].second, std::string(4095, ' ') + "1|");
    }
}

TEST_F(DebugCapture, LongTextIsNotCut)
{
    std::string big(20000, 'q');
    RkDebugOut("<1> RX: %s|%d\n", big.c_str(), 9);
    auto t = texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].second, "<1> RX: " + big + "|9\n");
}

TEST_F(DebugCapture, DebugOut2PassesLevelAndPlainText)
{
    RkDebugOut2(1, "Flush\n");
    RkDebugOut2(1, "---TO---\n");
    RkDebugOut2(3, "100% %d %s");  // plain text: no formatting
    RkDebugOut2(1, nullptr);
    auto t = texts();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], std::make_pair(1, std::string("Flush\n")));
    EXPECT_EQ(t[1], std::make_pair(1, std::string("---TO---\n")));
    EXPECT_EQ(t[2], std::make_pair(3, std::string("100% %d %s")));
    // Only the level is checked for a null text. The entry must still arrive, and with a non-null
    // pointer, because captureFn builds a string from it.
    EXPECT_EQ(t[3].first, 1);
}

TEST_F(DebugCapture, RemovedCaptureIsNotCalled)
{
    RkDebugOut("one\n");
    RkDebugSetCapture(nullptr, nullptr);
    RkDebugOut("two\n");
    RkDebugOut2(1, "three\n");
    auto t = texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].second, "one\n");

    // A second capture replaces the first.
    Captured other;
    RkDebugSetCapture(captureFn, &cap);
    RkDebugSetCapture(captureFn, &other);
    RkDebugOut("four\n");
    // other is local to this test, so it is unregistered here; TearDown would run after it is
    // gone.
    RkDebugSetCapture(nullptr, nullptr);
    // cap still holds just "one", which shows that "four" went to the replacement alone and not to
    // both.
    EXPECT_EQ(texts().size(), 1u);
    ASSERT_EQ(other.texts.size(), 1u);
    EXPECT_EQ(other.texts[0].second, "four\n");
}

TEST_F(DebugCapture, LastErrorAndErrnoSurvive)
{
    // The capture itself disturbs both; the caller must not see it.
    cap.also = [] {
        errno = EIO;
        SetLastError(ERROR_ACCESS_DENIED);
    };
    // Both values differ from those the hook sets, so a change leaking out of the call is visible.
    // errno is set last so that SetLastError cannot affect it.
    SetLastError(ERROR_IO_PENDING);
    errno = EAGAIN;
    RkDebugOut("%s %d\n", "x", 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(errno, EAGAIN);

    // Repeats the check with zero values: success has to be restored as faithfully as an error
    // code.
    SetLastError(ERROR_SUCCESS);
    errno = 0;
    RkDebugOut2(1, "Flush\n");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(texts().size(), 2u);
}

TEST_F(DebugCapture, CaptureThatLogsIsNotReentered)
{
    int depth = 0;
    // The hook logs from inside the capture call. If that reached the capture again, the hook
    // would run again and recurse; depth 1 and a single text show that the inner call stopped
    // short of it.
    cap.also = [&] {
        ++depth;
        RkDebugOut("from inside %d\n", depth);
    };
    RkDebugOut("outer\n");
    auto t = texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].second, "outer\n");
    EXPECT_EQ(depth, 1);
}

TEST_F(DebugCapture, ManyThreadsEveryTextOnceAndWhole)
{
    constexpr int kThreads = 8, kLines = 400;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                RkDebugOut("thread %d line %d %s\n", t, i, "end");
        });
    for (auto &th : ts)
        th.join();
    auto got = texts();
    // 8 x 400 = 3200 texts. The exact count together with the presence of all 3200 distinct
    // expected lines rules out duplicates as well as losses.
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (auto &p : got)
        seen.insert(p.second);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            ASSERT_TRUE(seen.count("thread " + std::to_string(t) + " line " + std::to_string(i) + " end\n"));
}

// ---- the RKCOM_LOG sink, in child processes ----

struct ChildResult {
    // Stays -1 if the child could not be started; otherwise its exit code, or 128 plus the signal
    // number, such as 134 for signal 6.
    int status = -1;
    std::string err;  // what the child wrote to stderr
};

// Runs the log writer with RKCOM_LOG set to `log` (unset when nullopt).
ChildResult runWriter(const std::vector<std::string> &args, const std::optional<std::string> &log)
{
    rktest::Command c{RKUIEXT_LOGWRITER, args, {{"RKCOM_LOG", log}}};
    rktest::Spawned s = rktest::Spawn(c);
    ChildResult r;
    if (!s.started)
        return r;
    r.status = s.status >= 0 ? s.status : 128 + s.signal;
    r.err = s.err;
    return r;
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text the helper must have written for line i of writer t: 200 to 1999 copies of one letter.
// For t = 1, i = 2 the length is 200 + 37 + 22 = 259 and the letter is 'd'. Length and letter vary
// from line to line, so a mix of two lines does not match.
std::string expectedPayload(int t, int i)
{
    return std::string(200 + (t * 37 + i * 11) % 1800, 'a' + (t + i) % 26);
}

struct LogLine {
    int hour = -1, minute = -1, second = -1, millis = -1;
    std::string tid;
    bool level1 = false;
    std::string tag;
    int writer = -1, line = -1;
    std::string payload;
};

// "HH:MM:SS.mmm [tid] [(1) ]TAG writer T line I PAYLOAD"
bool parseLine(const std::string &s, LogLine &out)
{
    // Reads exactly n decimal digits at pos and fails if they would run past the end of the
    // string.
    auto digits = [&](size_t pos, size_t n, int &v) {
        if (pos + n > s.size())
            return false;
        v = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    // The order of the conditions matters: each successful digits call proves the string long
    // enough for the separator tested after it, and the size check precedes s[12] and s[13].
    if (!digits(0, 2, out.hour) || s[2] != ':' || !digits(3, 2, out.minute) || s[5] != ':' ||
        !digits(6, 2, out.second) || s[8] != '.' || !digits(9, 3, out.millis) || s.size() < 15 ||
        s[12] != ' ' || s[13] != '[')
        return false;
    size_t close = s.find(']', 14);
    // Rejects a missing bracket, an empty id (bracket at 14) and a line that ends right after the
    // id.
    if (close == std::string::npos || close == 14 || close + 1 >= s.size() || s[close + 1] != ' ')
        return false;
    out.tid = s.substr(14, close - 14);
    if (out.tid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::string rest = s.substr(close + 2);
    if (rest.rfind("(1) ", 0) == 0) {
        out.level1 = true;
        rest = rest.substr(4);
    }
    std::istringstream in(rest);
    std::string w, l;
    if (!(in >> out.tag >> w >> out.writer >> l >> out.line >> out.payload) || w != "writer" || l != "line")
        return false;
    // The payload has no spaces, so a further word means that something else ran into this line.
    std::string extra;
    return !(in >> extra);
}

// Checks that `text` holds exactly THREADS x LINES whole lines of the writer tagged
// `tag` (lines of other writers are skipped).
void checkLines(const std::string &text, const std::string &tag, int threads, int lines)
{
    std::map<std::pair<int, int>, int> seen;
    std::map<int, std::string> tidOfWriter;
    std::set<std::string> tids;
    std::istringstream in(text);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        LogLine ll;
        // Lines of other writers must parse too, before the tag filter skips them. A failure
        // leaves only this helper, not the calling test.
        ASSERT_TRUE(parseLine(line, ll)) << "bad line: " << line.substr(0, 120);
        if (ll.tag != tag)
            continue;
        ++n;
        EXPECT_LT(ll.hour, 24);
        EXPECT_LT(ll.minute, 60);
        // Second 60 is allowed for a leap second.
        EXPECT_LT(ll.second, 61);
        // Level 1 lines are those of RkDebugOut2.
        EXPECT_EQ(ll.level1, ll.line % 3 == 2) << line.substr(0, 80);
        EXPECT_EQ(ll.payload, expectedPayload(ll.writer, ll.line)) << "writer " << ll.writer << " line " << ll.line;
        ++seen[{ll.writer, ll.line}];
        // The first line of a writer fixes its thread id, and its later lines must carry the same
        // one.
        auto it = tidOfWriter.find(ll.writer);
        if (it == tidOfWriter.end()) {
            tidOfWriter[ll.writer] = ll.tid;
            tids.insert(ll.tid);
        } else {
            EXPECT_EQ(it->second, ll.tid) << "one writer thread, one id";
        }
    }
    // n counts repeats and seen holds distinct pairs, so both must reach threads x lines.
    EXPECT_EQ(n, static_cast<size_t>(threads * lines));
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * lines));
    for (auto &[k, v] : seen)
        EXPECT_EQ(v, 1) << "writer " << k.first << " line " << k.second;
    EXPECT_EQ(tids.size(), static_cast<size_t>(threads)) << "each thread its own id";
    // Guards back() against an empty string. The newline needs its own check because getline also
    // accepts a last line without one.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
}

TEST(DebugSink, FileGetsWholeLinesWithTimeAndThreadFromManyThreads)
{
    rktest::TempDir dir("rkuiext-test");
    ASSERT_FALSE(dir.str().empty());
    std::string log = dir.str() + "/rk.log";
    {
        std::ofstream pre(log);
        pre << "00:00:00.000 [1] earlier writer 0 line 0 kept\n";  // appended to, not replaced
    }
    auto r = runWriter({"lines", "6", "300", "A"}, log);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string text = readFile(log);
    EXPECT_EQ(text.rfind("00:00:00.000 [1] earlier writer 0 line 0 kept\n", 0), 0u);
    checkLines(text, "A", 6, 300);
}

TEST(DebugSink, TwoProcessesAppendingToOneFileKeepLinesWhole)
{
    rktest::TempDir dir("rkuiext-test");
    std::string log = dir.str() + "/shared.log";
    ChildResult r1, r2;
    std::thread a([&] { r1 = runWriter({"lines", "4", "250", "P1"}, log); });
    std::thread b([&] { r2 = runWriter({"lines", "4", "250", "P2"}, log); });
    a.join();
    b.join();
    ASSERT_EQ(r1.status, 0);
    ASSERT_EQ(r2.status, 0);
    std::string text = readFile(log);
    checkLines(text, "P1", 4, 250);
    checkLines(text, "P2", 4, 250);
}

TEST(DebugSink, NewFileIsPrivateToItsOwner)
{
    rktest::TempDir dir("rkuiext-test");
    std::string log = dir.str() + "/new.log";
    ASSERT_EQ(runWriter({"lines", "1", "1", "M"}, log).status, 0);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(DebugSink, SymlinkIsNotFollowed)
{
    rktest::TempDir dir("rkuiext-test");
    std::string target = dir.str() + "/victim";
    std::string link = dir.str() + "/link.log";
    {
        std::ofstream v(target);
        v << "precious\n";
    }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    auto r = runWriter({"lines", "2", "10", "S"}, link);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(target), "precious\n");
}

TEST(DebugSink, StderrSink)
{
    rktest::TempDir dir("rkuiext-test");
    auto r = runWriter({"lines", "3", "50", "E"}, std::string("stderr"));
    ASSERT_EQ(r.status, 0);
    checkLines(r.err, "E", 3, 50);
}

TEST(DebugSink, UnsetMeansNoOutput)
{
    rktest::TempDir dir("rkuiext-test");
    auto r = runWriter({"lines", "2", "20", "U"}, std::nullopt);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // An empty value is "off" too.
    auto r2 = runWriter({"lines", "1", "1", "U"}, std::string(""));
    ASSERT_EQ(r2.status, 0);
    EXPECT_EQ(r2.err, "");
}

TEST(DebugSink, LastErrorAndErrnoSurviveEverySink)
{
    rktest::TempDir dir("rkuiext-test");
    const std::optional<std::string> sinks[] = {
        std::nullopt, std::string("stderr"), dir.str() + "/ok.log",
        dir.str() + "/missing-dir/x.log",  // the open fails and sets errno in the library
    };
    for (const auto &s : sinks) {
        SCOPED_TRACE(s ? *s : "(unset)");
        auto r = runWriter({"errors"}, s);
        EXPECT_EQ(r.status, 0);
    }
    std::string text = readFile(dir.str() + "/ok.log");
    EXPECT_NE(text.find("] errors 0 x\n"), std::string::npos);
    EXPECT_NE(text.find("] (1) errors two\n"), std::string::npos);
}

}  // namespace
