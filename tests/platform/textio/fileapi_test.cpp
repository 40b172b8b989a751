// OpenFile and the _l calls, code-page conversion, string helpers.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testutil.h"

namespace {

// The flags the file sender opens its file with.
constexpr UINT kSenderFlags = OF_READ | OF_SHARE_DENY_WRITE | OF_CANCEL | OF_PROMPT;

// What one OpenFile call left behind: the handle, both places where it reports an error, and the
// path from the structure.
struct OpenResult {
    HFILE h;
    WORD errCode;
    DWORD lastError;
    std::string path;
};

// Runs OpenFile on a structure filled with 0x7F, so that leftovers cannot pass for results. The
// filler holds no zero byte, so finding one in szPathName means the call wrote a terminated path;
// without it path stays empty instead of reading past the array.
OpenResult open(const std::string &name, UINT style) {
    OFSTRUCT of;
    std::memset(&of, 0x7F, sizeof of);
    SetLastError(0);
    HFILE h = OpenFile(name.c_str(), &of, style);
    // The last error is read right after the call, before the string work below could disturb it.
    OpenResult r{h, of.nErrCode, GetLastError(), {}};
    if (std::memchr(of.szPathName, 0, sizeof of.szPathName)) r.path = of.szPathName;
    // Checked for failed opens too: the size is filled in whatever the outcome.
    EXPECT_EQ(of.cBytes, sizeof(OFSTRUCT));
    return r;
}

TEST(OpenFile, FailuresCarryTheWin32Error) {
    TempDir dir;
    dir.write("plain", "x");
    struct Case {
        const char *title;
        std::string name;
        UINT style;
        DWORD error;
    };
    // The missing part of the name decides the error. If the last component is absent it is "file
    // not found"; if a parent is absent, or is a plain file as in "plain/x", it is "path not
    // found". Opening a directory is refused as access denied, for reading as well as writing.
    const Case cases[] = {
        {"missing file", dir.file("none.bin"), kSenderFlags, ERROR_FILE_NOT_FOUND},
        {"missing file, plain read", dir.file("none.bin"), OF_READ, ERROR_FILE_NOT_FOUND},
        {"missing directory", dir.file("nodir/none.bin"), kSenderFlags, ERROR_PATH_NOT_FOUND},
        {"file used as directory", dir.file("plain/x"), kSenderFlags, ERROR_PATH_NOT_FOUND},
        {"directory", dir.path().string(), kSenderFlags, ERROR_ACCESS_DENIED},
        {"directory for writing", dir.path().string(), OF_WRITE, ERROR_ACCESS_DENIED},
        {"OF_EXIST on a missing file", dir.file("none.bin"), OF_EXIST, ERROR_FILE_NOT_FOUND},
        {"empty name", "", OF_READ, ERROR_FILE_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        OpenResult r = open(c.name, c.style);
        EXPECT_EQ(r.h, HFILE_ERROR);
        // nErrCode and the last error must agree, since a caller may look at either one.
        EXPECT_EQ(r.errCode, c.error);
        EXPECT_EQ(r.lastError, c.error);
    }
    // The path is reported even when the file is missing.
    EXPECT_EQ(open(dir.file("none.bin"), kSenderFlags).path, dir.file("none.bin"));
}

TEST(OpenFile, UnreadableFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    TempDir dir;
    std::string p = dir.write("secret", "data");
    // Mode 0 removes every permission bit, so the file exists and can be found but not opened.
    ASSERT_EQ(chmod(p.c_str(), 0), 0);
    OpenResult r = open(p, kSenderFlags);
    EXPECT_EQ(r.h, HFILE_ERROR);
    EXPECT_EQ(r.errCode, ERROR_ACCESS_DENIED);
    EXPECT_EQ(r.lastError, DWORD(ERROR_ACCESS_DENIED));
}

TEST(OpenFile, ReadsAFileInBlocks) {
    TempDir dir;
    // 1100 bytes make one full block of 1024 and a remainder of 76.
    std::string content(1100, '\0');
    // 7 shares no factor with 256, so the pattern runs through all byte values. Zero bytes, line
    // ends and 0x1A are among them, and a read that stopped at or translated one would change the
    // content.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
    std::string p = dir.write("data.bin", content);

    OpenResult r = open(p, kSenderFlags);
    ASSERT_NE(r.h, HFILE_ERROR);
    EXPECT_EQ(r.errCode, 0);
    EXPECT_EQ(r.path, p);

    std::vector<char> buf(1024);
    std::string got;
    std::vector<UINT> counts;
    for (;;) {
        UINT n = _lread(r.h, buf.data(), 1024);
        // Has to come before the append: HFILE_ERROR as a UINT is a huge count, and append would
        // run far past buf.
        ASSERT_NE(n, UINT(HFILE_ERROR));
        counts.push_back(n);
        got.append(buf.data(), n);
        if (n == 0) break;
    }
    // The end of the file is a separate read returning 0, not the short read of 76 before it.
    EXPECT_EQ(counts, (std::vector<UINT>{1024, 76, 0}));
    EXPECT_EQ(got, content);
    EXPECT_EQ(_lclose(r.h), 0);

    // A closed handle is gone.
    SetLastError(0);
    // Nothing is opened since the close, so the handle's number cannot have been taken by another
    // file.
    EXPECT_EQ(_lread(r.h, buf.data(), 16), UINT(HFILE_ERROR));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(_lclose(r.h), HFILE_ERROR);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// From a pipe _lread returns what is there instead of waiting for the full count.
TEST(OpenFile, LreadOnAPipeReturnsWhatIsThere) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    std::atomic<bool> done{false}, fired{false};
    int writer = fds[1];
    // Waits up to 500 times 10 ms, about five seconds. If the read is still blocked then, closing
    // the last write end gives it an end of file and the test fails instead of hanging.
    std::thread guard([&] {  // ends a read that would wait for more, so the test cannot hang
        for (int i = 0; i < 500 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done.load()) {
            fired = true;
            close(writer);
        }
    });
    char buf[100];
    // The pipe's descriptor goes in directly as the HFILE. The buffer has room for 100 bytes while
    // 5 are waiting and the write end is open, so a loop that filled the buffer would block here.
    UINT n = _lread(fds[0], buf, sizeof buf);
    // Set before the join, which would otherwise last until the guard's time runs out.
    done = true;
    guard.join();
    EXPECT_FALSE(fired.load()) << "_lread waited for more than the pipe held";
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    close(fds[0]);
    // The guard may have closed this end already. A second close could hit an unrelated descriptor
    // that has since received the same number.
    if (!fired.load()) close(fds[1]);
}

TEST(OpenFile, RelativeNameReportsTheFullPath) {
    TempDir dir;
    dir.write("rel.txt", "abc");
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working directory belongs to the whole process. It is restored straight after the open,
    // before the result is checked, so that a failed open does not leave later tests in the
    // temporary directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    OpenResult r = open("rel.txt", OF_READ);
    ASSERT_EQ(chdir(old), 0);
    ASSERT_NE(r.h, HFILE_ERROR);
    char real[PATH_MAX];
    // The working directory's name has its symbolic links resolved, while the temporary path may
    // still contain some. realpath brings the expected name to the same form.
    ASSERT_NE(realpath(dir.file("rel.txt").c_str(), real), nullptr);
    EXPECT_EQ(r.path, real);
    EXPECT_EQ(_lclose(r.h), 0);
}

TEST(OpenFile, CreateWriteSeekAndTruncate) {
    TempDir dir;
    std::string p = dir.write("out.bin", "old content that is long");
    // The file already exists with content, so OF_CREATE has to empty it rather than fail or keep
    // the old bytes.
    OpenResult r = open(p, OF_CREATE | OF_READWRITE);
    ASSERT_NE(r.h, HFILE_ERROR);
    EXPECT_EQ(_llseek(r.h, 0, FILE_END), 0);  // truncated
    EXPECT_EQ(_lwrite(r.h, "hello world", 11), 11u);
    // A move by 0 from the current position changes nothing and returns the position, here 11
    // after the write.
    EXPECT_EQ(_llseek(r.h, 0, FILE_CURRENT), 11);
    EXPECT_EQ(_llseek(r.h, 6, FILE_BEGIN), 6);
    char buf[16] = {};
    // From position 6 of 11 bytes, 5 are left although 16 are requested. The zeroed buffer
    // supplies the terminator for the comparison below.
    EXPECT_EQ(_lread(r.h, buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "world");
    // Writing nothing cuts the file at the current position.
    EXPECT_EQ(_llseek(r.h, 5, FILE_BEGIN), 5);
    // A count of 0 is a request to truncate, not a write without effect. At position 5 it cuts
    // "hello world" to "hello", and the seek to the end then returns 5.
    EXPECT_EQ(_lwrite(r.h, "", 0), 0u);
    EXPECT_EQ(_llseek(r.h, 0, FILE_END), 5);
    SetLastError(0);
    // A position before the start of the file is refused. The check asks for some error without
    // fixing which one.
    EXPECT_EQ(_llseek(r.h, -10, FILE_BEGIN), HFILE_ERROR);
    EXPECT_NE(GetLastError(), 0u);
    // 7 is none of FILE_BEGIN, FILE_CURRENT and FILE_END.
    EXPECT_EQ(_llseek(r.h, 0, 7), HFILE_ERROR);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(_lclose(r.h), 0);
    struct stat st;
    // Asks the file system itself after the close, so the size does not rest on what the handle
    // reported.
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);

    // A new file, and a read-only handle refuses writing.
    std::string q = dir.file("new.bin");
    r = open(q, OF_CREATE | OF_WRITE);
    ASSERT_NE(r.h, HFILE_ERROR);
    EXPECT_EQ(_lwrite(r.h, "abc", 3), 3u);
    EXPECT_EQ(_lclose(r.h), 0);
    r = open(q, OF_READ);
    ASSERT_NE(r.h, HFILE_ERROR);
    SetLastError(0);
    // The error appears at the write: opening with OF_READ succeeds and the handle then refuses.
    EXPECT_EQ(_lwrite(r.h, "x", 1), UINT(HFILE_ERROR));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(_lclose(r.h), 0);
}

TEST(OpenFile, ExistParseDeleteAndReopen) {
    TempDir dir;
    std::string p = dir.write("f.txt", "abc");
    // OF_EXIST opens the file and closes it again, so the returned value says "found" and is not a
    // handle to close.
    EXPECT_NE(open(p, OF_EXIST).h, HFILE_ERROR);

    // OF_PARSE fills the structure and touches nothing.
    std::string q = dir.file("parsed.txt");
    // OF_PARSE outweighs OF_CREATE: the path is filled in, the handle is 0 and no file appears,
    // which the access call confirms.
    OpenResult r = open(q, OF_PARSE | OF_CREATE);
    EXPECT_EQ(r.h, 0);
    EXPECT_EQ(r.path, q);
    EXPECT_NE(access(q.c_str(), F_OK), 0);

    // OF_REOPEN takes the name from the structure.
    OFSTRUCT of{};
    // Called directly because the helper above starts each call with a fresh structure, and
    // OF_REOPEN depends on the path that this first open stores in it.
    HFILE h = OpenFile(p.c_str(), &of, OF_READ);
    ASSERT_NE(h, HFILE_ERROR);
    EXPECT_EQ(_lclose(h), 0);
    h = OpenFile(nullptr, &of, OF_REOPEN | OF_READ);
    ASSERT_NE(h, HFILE_ERROR);
    char buf[4] = {};
    EXPECT_EQ(_lread(h, buf, 3), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(_lclose(h), 0);

    // As with OF_EXIST, the successful result is not closed. The second delete finds no file and
    // reports that.
    EXPECT_NE(open(p, OF_DELETE).h, HFILE_ERROR);
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    r = open(p, OF_DELETE);
    EXPECT_EQ(r.h, HFILE_ERROR);
    EXPECT_EQ(r.errCode, ERROR_FILE_NOT_FOUND);
}

// OFSTRUCT holds 128 characters; longer names cannot be opened, as on Windows.
TEST(OpenFile, NameLongerThanTheStructure) {
    TempDir dir;
    // 130 characters exceed the 128 of szPathName by themselves, however short the directory is.
    std::string name = dir.file(std::string(130, 'a'));
    // The file is created so that a missing file cannot be what makes the open fail.
    dir.write(std::string(130, 'a'), "x");
    OpenResult r = open(name, OF_READ);
    EXPECT_EQ(r.h, HFILE_ERROR);
    EXPECT_NE(r.errCode, 0);
    EXPECT_EQ(r.lastError, r.errCode);
}

// ---------------------------------------------------------------------------------------

std::string toUtf8(const std::wstring &w, UINT cp = CP_UTF8) {
    // The first call, without a buffer, returns the size; the second converts into a string of
    // exactly that size and must report the same count. Passing the length instead of -1 keeps the
    // terminator out of the result.
    int n = WideCharToMultiByte(cp, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    EXPECT_EQ(WideCharToMultiByte(cp, 0, w.c_str(), int(w.size()), s.data(), n, nullptr, nullptr), n);
    return s;
}

// The reverse of toUtf8, with the same pair of calls; n counts wide elements here.
std::wstring toWide(const std::string &s, UINT cp = CP_UTF8) {
    int n = MultiByteToWideChar(cp, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    EXPECT_EQ(MultiByteToWideChar(cp, 0, s.data(), int(s.size()), w.data(), n), n);
    return w;
}

TEST(CodePages, RoundTrips) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    // One wide element holds one whole character, so U+1D11E is a single wchar_t. The last row
    // takes the edges of the encoded lengths: 0x7F for one byte, 0x80 and 0x7FF for two, 0x800 and
    // 0xFFFF for three, 0x10FFFF for four. Literals such as "\x9F" "e" are split because the hex
    // escape would otherwise take in the e.
    const Case cases[] = {
        {"abc", L"abc"},
        {"Gr\xC3\xBC\xC3\x9F" "e", L"Gr\u00FC\u00DFe"},
        {"\xE2\x82\xAC 5", L"\u20AC 5"},
        {"\xF0\x9D\x84\x9E", std::wstring(1, wchar_t(0x1D11E))},
        {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
         std::wstring{wchar_t(0x7F), wchar_t(0x80), wchar_t(0x7FF), wchar_t(0x800),
                      wchar_t(0xFFFF), wchar_t(0x10FFFF)}},
    };
    // The same table must hold for both, so the ANSI code page is expected to behave as UTF-8
    // here.
    for (UINT cp : {CP_UTF8, CP_ACP}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.utf8);
            EXPECT_EQ(toWide(c.utf8, cp), c.wide);
            EXPECT_EQ(toUtf8(c.wide, cp), c.utf8);
        }
    }
}

TEST(CodePages, TerminatorAndSizeQueries) {
    // -1: the terminator is converted and counted.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "Gr\xC3\xBC", -1, nullptr, 0), 4);
    wchar_t w[8];
    // The filler shows which elements a call wrote, notably whether a terminator was added.
    std::wmemset(w, L'x', 8);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "Gr\xC3\xBC", -1, w, 8), 4);
    EXPECT_EQ(std::wstring(w), L"Gr\u00FC");
    // An explicit length converts no terminator.
    std::wmemset(w, L'x', 8);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, w, 8), 3);
    EXPECT_EQ(w[3], L'x');

    // The euro sign takes three bytes and the terminator one.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);
    char s[8];
    std::memset(s, 'x', sizeof s);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u20AC", -1, s, 8, nullptr, nullptr), 4);
    EXPECT_STREQ(s, "\xE2\x82\xAC");
    std::memset(s, 'x', sizeof s);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"ab", 2, s, 8, nullptr, nullptr), 2);
    EXPECT_EQ(s[2], 'x');
    // An empty string with -1 converts its terminator and returns 1, whereas an explicit length of
    // 0 is an error, as BadArguments checks.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"", -1, s, 8, nullptr, nullptr), 1);
    EXPECT_EQ(s[0], '\0');

    // Too small: nothing counts as done.
    SetLastError(0);
    // "abc" with its terminator needs 4 elements and has 3. There is no partial result: the return
    // value is 0, not the number that fitted.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w, 3), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    SetLastError(0);
    // The three bytes of the character would fit, but the terminator counts too.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u20AC", -1, s, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"abc", 3, s, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST(CodePages, InvalidInput) {
    const char *const badUtf8[] = {
        "\xC3\x28",          // continuation missing
        "\xC0\xAF",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x82",          // cut short
        "\xFF",
        "a\x80" "b",
    };
    // The strict flag must also fail the size query, where nothing is written, so that a caller
    // sizing its buffer first learns of bad input at that point.
    for (const char *b : badUtf8) {
        SCOPED_TRACE(b);
        wchar_t w[16];
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, b, -1, w, 16), 0);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, b, -1, nullptr, 0), 0);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
        // Without the flag each ill-formed part becomes U+FFFD.
        int n = MultiByteToWideChar(CP_UTF8, 0, b, -1, w, 16);
        ASSERT_GT(n, 0);
        // n includes the terminator, and the search covers exactly the elements written.
        EXPECT_NE(std::wstring(w, size_t(n)).find(L'\uFFFD'), std::wstring::npos);
    }
    wchar_t w[8];
    // The two bytes of the cut-off sequence become one U+FFFD together, not one each, and the a
    // after them is kept: two elements in all.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xE2\x82" "a", 3, w, 8), 2);
    EXPECT_EQ(w[0], L'\uFFFD');
    EXPECT_EQ(w[1], L'a');

    // A lone surrogate on the way out.
    const wchar_t lone[] = {L'a', wchar_t(0xD800), L'b', 0};
    char s[16];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, s, 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
    // One byte for a, three for U+FFFD, one for b and the terminator make 6.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, s, 16, nullptr, nullptr), 6);
    EXPECT_STREQ(s, "a\xEF\xBF\xBD" "b");
    BOOL used = FALSE;
    // With a default character the unpaired surrogate becomes "#" instead of U+FFFD, so the result
    // is 4 bytes, and the flag reports the replacement.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, s, 16, "#", &used), 4);
    EXPECT_STREQ(s, "a#b");
    EXPECT_TRUE(used);
    // Starts as TRUE, so the call has to clear it when nothing was replaced.
    used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"ok", -1, s, 16, "#", &used), 3);
    EXPECT_FALSE(used);

    // A UTF-16 surrogate pair held in two elements is one character.
    const wchar_t pair[] = {wchar_t(0xD834), wchar_t(0xDD1E), 0};
    // The halves combine as 0x10000 + (0x34 << 10) + 0x11E = 0x1D11E, which takes four bytes plus
    // the terminator. Converting each element by itself would treat both as unpaired surrogates.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, pair, -1, s, 16, nullptr, nullptr), 5);
    EXPECT_STREQ(s, "\xF0\x9D\x84\x9E");
}

TEST(CodePages, BadArguments) {
    wchar_t w[4];
    char s[4];
    struct Case {
        const char *title;
        int result;
        DWORD error;
    };
    // Calls the function and stores its result with the last error before another call can change
    // it. The title stays empty here because the table below pairs each result with its own.
    auto mb = [&](UINT cp, DWORD fl, const char *src, int n, wchar_t *dst, int cch) {
        SetLastError(0);
        int r = MultiByteToWideChar(cp, fl, src, n, dst, cch);
        return Case{"", r, GetLastError()};
    };
    auto wc = [&](UINT cp, DWORD fl, const wchar_t *src, int n, char *dst, int cb, const char *def,
                  BOOL *used) {
        SetLastError(0);
        int r = WideCharToMultiByte(cp, fl, src, n, dst, cb, def, used);
        return Case{"", r, GetLastError()};
    };
    BOOL used;
    // The calls run while this list is built, so the loop below just compares stored results.
    const std::vector<std::pair<const char *, Case>> cases = {
        {"MB null source", mb(CP_UTF8, 0, nullptr, 3, w, 4)},
        {"MB zero length", mb(CP_UTF8, 0, "abc", 0, w, 4)},
        {"MB null target with room", mb(CP_UTF8, 0, "abc", 3, nullptr, 4)},
        {"MB negative room", mb(CP_UTF8, 0, "abc", 3, w, -1)},
        {"MB flags for UTF-8", mb(CP_UTF8, MB_PRECOMPOSED, "abc", 3, w, 4)},
        {"WC null source", wc(CP_UTF8, 0, nullptr, 3, s, 4, nullptr, nullptr)},
        {"WC zero length", wc(CP_UTF8, 0, L"abc", 0, s, 4, nullptr, nullptr)},
        {"WC null target with room", wc(CP_UTF8, 0, L"abc", 3, nullptr, 4, nullptr, nullptr)},
        {"WC default char with UTF-8", wc(CP_UTF8, 0, L"abc", 3, s, 4, "?", nullptr)},
        {"WC used flag with UTF-8", wc(CP_UTF8, 0, L"abc", 3, s, 4, nullptr, &used)},
        {"WC flags for UTF-8", wc(CP_UTF8, WC_COMPOSITECHECK, L"abc", 3, s, 4, nullptr, nullptr)},
    };
    for (const auto &[title, c] : cases) {
        SCOPED_TRACE(title);
        EXPECT_EQ(c.result, 0);
        // The title chooses the expected error, so its wording matters. "MB flags for UTF-8"
        // matches and expects ERROR_INVALID_FLAGS; "WC used flag with UTF-8" has no "flags" in it
        // and expects ERROR_INVALID_PARAMETER.
        bool flags = std::strstr(title, "flags") != nullptr;
        EXPECT_EQ(c.error, DWORD(flags ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER));
    }
    // The ANSI page takes its usual flags.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "ab", 2, w, 4), 2);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, L"ab", 2, s, 4, nullptr, nullptr), 2);
}

// ---------------------------------------------------------------------------------------

TEST(Strings, LstrcpynA) {
    struct Case {
        const char *src;
        int n;
        const char *want;  // nullptr: buffer untouched
    };
    // n is the size of the target including the terminator: "abcdef" needs 7, 6 cuts it to
    // "abcde", and 1 leaves room for the terminator alone. With 0 or less not even that is
    // written.
    const Case cases[] = {
        {"Global\\rkcom__JUSB__MutSdg", 64, "Global\\rkcom__JUSB__MutSdg"},
        {"abcdef", 7, "abcdef"},
        {"abcdef", 6, "abcde"},
        {"abcdef", 3, "ab"},
        {"abcdef", 1, ""},
        {"abcdef", 0, nullptr},
        {"abcdef", -5, nullptr},
        {"", 5, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        char buf[64];
        std::memset(buf, 'z', sizeof buf);
        // The target pointer comes back even when n is 0 or negative and nothing was copied.
        EXPECT_EQ(lstrcpynA(buf, c.src, c.n), buf);
        if (c.want) {
            EXPECT_STREQ(buf, c.want);
            // nothing written behind the terminator
            EXPECT_EQ(buf[std::strlen(c.want) + 1], 'z');
        } else {
            EXPECT_EQ(buf[0], 'z');
        }
    }
    char buf[4];
    // A null on either side gives a null result instead of a crash.
    EXPECT_EQ(lstrcpynA(buf, nullptr, 4), nullptr);
    EXPECT_EQ(lstrcpynA(nullptr, "x", 4), nullptr);
}

TEST(Strings, LstrlenA) {
    // Null counts as an empty string, unlike with strlen.
    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrlenA(""), 0);
    EXPECT_EQ(lstrlenA("abc"), 3);
}

TEST(Strings, Wtoi) {
    struct Case {
        const wchar_t *text;
        int value;
    };
    // Leading white space is skipped, then one sign is taken and digits are read up to the first
    // other character. So "-17x" gives -17, while "+-5" and "- 5" give 0 because no digit follows
    // the sign. Values out of range stop at INT_MAX or INT_MIN instead of wrapping.
    const Case cases[] = {
        {L"42", 42},          {L"  42", 42},      {L"\t\n\v\f\r 9", 9},
        {L"-17x", -17},       {L"+5", 5},         {L"0012", 12},
        {L"1 2", 1},          {L"abc", 0},        {L"", 0},
        {L"- 5", 0},          {L"+-5", 0},        {L"2147483647", INT_MAX},
        {L"2147483648", INT_MAX},                 {L"-2147483648", INT_MIN},
        {L"-99999999999", INT_MIN},               {L"99999999999999999999999", INT_MAX},
        {L"12345678", 12345678},
    };
    for (const Case &c : cases) {
        // Turns the wide text into a narrow, printable form for the trace message.
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        EXPECT_EQ(_wtoi(c.text), c.value);
    }
}

}  // namespace
