// BuildCommDCBA: mode-command texts into a DCB.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A DCB whose line members hold values no text produces, to see which ones a text changes.
constexpr DWORD kBaud = 4321;
// In a table row, kKeep or kBaud in a column means that the text must leave this member alone.
constexpr BYTE kKeep = 0xEE;

// Clears the whole structure first, so that members not set here have a known value and two copies
// can be compared byte by byte.
DCB sentinel() {
    DCB d;
    std::memset(&d, 0, sizeof d);
    // Not sizeof(DCB), so an accepted text shows that it writes the length and a rejected one that
    // it does not.
    d.DCBlength = 7;
    d.BaudRate = kBaud;
    d.ByteSize = kKeep;
    d.Parity = kKeep;
    d.StopBits = kKeep;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.XonLim = 100;
    d.XoffLim = 200;
    d.fBinary = 1;
    return d;
}

// The expected members after a text was applied to sentinel(). The columns run baud, parity, data,
// stop, in the order of the old form's fields.
struct LineCase {
    const char *text;
    DWORD baud;
    BYTE parity, data, stop;
};

// An optional device prefix, COM1 to COM256 in either case, ends with a colon or a space. Left-out
// stop bits follow the rate: 110 gives two, even with no data bits named, while other rates give
// one once data bits are present. So "110,n,7" ends with two, "9600,n,8" with one, and "9600,e"
// leaves the member at kKeep. "data=5" names no rate, and the 4321 already in the DCB leads to one
// stop bit.
const LineCase kAccepted[] = {
    {"9600,n,8,1", 9600, NOPARITY, 8, ONESTOPBIT},
    {"COM1:9600,N,8,1", 9600, NOPARITY, 8, ONESTOPBIT},
    {"COM16:4800,N,8,1", 4800, NOPARITY, 8, ONESTOPBIT},
    {"Com1:4800,N,8,1", 4800, NOPARITY, 8, ONESTOPBIT},
    {"com256:19200,e,7,2", 19200, EVENPARITY, 7, TWOSTOPBITS},
    {"COM3 1200,o,7,1", 1200, ODDPARITY, 7, ONESTOPBIT},
    {"COM2: 1200,o,7,1", 1200, ODDPARITY, 7, ONESTOPBIT},
    {"19200,E,7,1", 19200, EVENPARITY, 7, ONESTOPBIT},
    {"115200,N,8,2", 115200, NOPARITY, 8, TWOSTOPBITS},
    {"38400,O,8,1.5", 38400, ODDPARITY, 8, ONE5STOPBITS},
    {"14400,N,8,1", 14400, NOPARITY, 8, ONESTOPBIT},
    {"4800,M,6,1", 4800, MARKPARITY, 6, ONESTOPBIT},
    {"2400,s,5,2", 2400, SPACEPARITY, 5, TWOSTOPBITS},
    {" 9600 , n , 8 , 1 ", 9600, NOPARITY, 8, ONESTOPBIT},
    {"9600,n,8,1,x", 9600, NOPARITY, 8, ONESTOPBIT},
    {"9600,n,8,1,P", 9600, NOPARITY, 8, ONESTOPBIT},
    // the mode command's two-digit rates
    {"11,n,8,2", 110, NOPARITY, 8, TWOSTOPBITS},
    {"15,n,8,1", 150, NOPARITY, 8, ONESTOPBIT},
    {"30,n,8,1", 300, NOPARITY, 8, ONESTOPBIT},
    {"60,n,8,1", 600, NOPARITY, 8, ONESTOPBIT},
    {"12,n,8,1", 1200, NOPARITY, 8, ONESTOPBIT},
    {"24,n,8,1", 2400, NOPARITY, 8, ONESTOPBIT},
    {"48,n,8,1", 4800, NOPARITY, 8, ONESTOPBIT},
    {"96,n,8,1", 9600, NOPARITY, 8, ONESTOPBIT},
    {"19,n,8,1", 19200, NOPARITY, 8, ONESTOPBIT},
    // stop bits left out: set by the rate once the data bits are given
    {"9600,n,8", 9600, NOPARITY, 8, ONESTOPBIT},
    {"110,n,7", 110, NOPARITY, 7, TWOSTOPBITS},
    {"11,e,7", 110, EVENPARITY, 7, TWOSTOPBITS},
    {"110,n,7,1", 110, NOPARITY, 7, ONESTOPBIT},  // explicit stop bits win
    {"110", 110, kKeep, kKeep, TWOSTOPBITS},
    // fields left out or empty change nothing
    {"9600", 9600, kKeep, kKeep, kKeep},
    {"9600,e", 9600, EVENPARITY, kKeep, kKeep},
    {"9600,,8,1", 9600, kKeep, 8, ONESTOPBIT},
    {"9600,n,,2", 9600, NOPARITY, kKeep, TWOSTOPBITS},
    // new form
    {"baud=9600 parity=n data=8 stop=1", 9600, NOPARITY, 8, ONESTOPBIT},
    {"COM2: baud=1200 parity=E data=7 stop=2", 1200, EVENPARITY, 7, TWOSTOPBITS},
    {"COM2:baud=1200 PARITY=e", 1200, EVENPARITY, kKeep, kKeep},
    {"baud=96 parity=o data=7", 9600, ODDPARITY, 7, ONESTOPBIT},
    {"BAUD=110 DATA=8", 110, kKeep, 8, TWOSTOPBITS},
    {"baud=110 data=8 stop=1.5", 110, kKeep, 8, ONE5STOPBITS},
    {"parity=m", kBaud, MARKPARITY, kKeep, kKeep},
    {"stop=1.5", kBaud, kKeep, kKeep, ONE5STOPBITS},
    {"data=5", kBaud, kKeep, 5, ONESTOPBIT},
    {"  baud=57600   data=8  ", 57600, kKeep, 8, ONESTOPBIT},
};

TEST(ModeStrings, AcceptedTexts) {
    for (const LineCase &c : kAccepted) {
        SCOPED_TRACE(c.text);
        DCB d = sentinel();
        // A nonzero marker, so that a call resetting the last error to 0 would show as well.
        SetLastError(4711);
        ASSERT_TRUE(BuildCommDCBA(c.text, &d));
        EXPECT_EQ(GetLastError(), 4711u);  // success does not touch the last error
        EXPECT_EQ(d.DCBlength, sizeof(DCB));
        EXPECT_EQ(d.BaudRate, c.baud);
        EXPECT_EQ(d.Parity, c.parity);
        EXPECT_EQ(d.ByteSize, c.data);
        EXPECT_EQ(d.StopBits, c.stop);
        // never touched by any text
        EXPECT_EQ(d.XonChar, 0x11);
        EXPECT_EQ(d.XoffChar, 0x13);
        EXPECT_EQ(d.XonLim, 100);
        EXPECT_EQ(d.XoffLim, 200);
        EXPECT_EQ(d.fBinary, 1u);
        // Stays 0 even for texts that choose even, odd, mark or space parity: the Parity member
        // changes, the checking flag does not.
        EXPECT_EQ(d.fParity, 0u);
    }
}

// A rejected text must be refused as a whole. "9600,n,9,1" has a good rate and parity before the
// bad data bits, so a parser storing each field as it goes would leave 9600 in BaudRate and fail
// the byte comparison. The same comparison expects DCBlength to stay 7.
TEST(ModeStrings, RejectedTextsChangeNothing) {
    const char *const rejected[] = {
        "",
        "   ",
        "9600,x,8,1",          // parity letter
        "9600,no,8,1",
        "9600,n,9,1",          // data bits
        "9600,n,4,1",
        "9600,n,88,1",
        "9600,n,8,3",          // stop bits
        "9600,n,8,0",
        "9600,n,8,1.2",
        "9600,n,8,15",
        "9600,n,8,1,q",        // flow letter
        "9600,n,8,1,x,1",      // too many fields
        "0,n,8,1",             // rate
        ",n,8,1",
        "-9600,n,8,1",
        "96OO,n,8,1",
        "99999999999,n,8,1",
        "9600n",
        "abc",
        "LPT1:9600,n,8,1",     // devices
        "COM0:9600,n,8,1",
        "COM257:9600,n,8,1",
        "COM01:9600,n,8,1",
        "COM:9600,n,8,1",
        "COM1x:9600,n,8,1",
        "COM1:",
        "COM1",
        "baud=9600 parity=q",  // new form
        "baud=9600,parity=n",
        "baud=",
        "=9600",
        "baud=9600 foo=on",
        "data=9",
        "stop=3",
        "xon=yes",
        "dtr=tg",
        "rts=xx",
        "to=1",
        "9600,n,8,1 xon=on",   // the two forms mixed
        "baud=9600 n,8,1",
    };
    for (const char *text : rejected) {
        SCOPED_TRACE(text);
        // The copy is taken before the call and covers every member, including those no text can
        // name.
        DCB d = sentinel(), before = d;
        SetLastError(0);
        EXPECT_FALSE(BuildCommDCBA(text, &d));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
    }
    DCB d = sentinel();
    SetLastError(0);
    EXPECT_FALSE(BuildCommDCBA(nullptr, &d));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    // The text is one accepted above, which leaves the null DCB as the cause of the failure.
    EXPECT_FALSE(BuildCommDCBA("9600,n,8,1", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// Every COM port the library proposes by default parses.
TEST(ModeStrings, DefaultPortStrings) {
    // The width of 1 in the format adds no padding, so n = 1 gives "Com1:4800,N,8,1". That matters
    // because a number with a leading zero, as in "COM01", is rejected.
    for (int n = 1; n <= 16; ++n) {
        char text[32];
        std::snprintf(text, sizeof text, "Com%1d:%s", n, "4800,N,8,1");
        SCOPED_TRACE(text);
        DCB d = sentinel();
        EXPECT_TRUE(BuildCommDCBA(text, &d));
        EXPECT_EQ(d.BaudRate, 4800u);
    }
}

// Gathers the flow-control bit-fields of a DCB as plain numbers, so that a table row can state all
// seven in one brace list. The order here is the order of the values in every such list.
struct Flow {
    unsigned inX, outX, cts, dsr, dtr, rts, dsrSens;
};

Flow flowOf(const DCB &d) {
    return {d.fInX, d.fOutX, d.fOutxCtsFlow, d.fOutxDsrFlow, d.fDtrControl, d.fRtsControl,
            d.fDsrSensitivity};
}

// Compares member by member rather than as a block, so that a failure names the flag that differs.
void expectFlow(const DCB &d, const Flow &f) {
    Flow g = flowOf(d);
    EXPECT_EQ(g.inX, f.inX);
    EXPECT_EQ(g.outX, f.outX);
    EXPECT_EQ(g.cts, f.cts);
    EXPECT_EQ(g.dsr, f.dsr);
    EXPECT_EQ(g.dtr, f.dtr);
    EXPECT_EQ(g.rts, f.rts);
    EXPECT_EQ(g.dsrSens, f.dsrSens);
}

// The old form always sets flow control: off, XON/XOFF with "x", handshake with "p".
TEST(ModeStrings, OldFormSetsFlowControl) {
    // Each row loads start into the DCB, applies the text and compares all seven flags with want,
    // including those the text should leave alone.
    struct Case {
        const char *text;
        Flow start, want;
    };
    // The two opposite starting points. From allOn a text has to clear flags, from allOff it has
    // to set them; a parser that did just one of these would pass from one side and fail from the
    // other.
    const Flow allOn{1, 1, 1, 1, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE, 1};
    const Flow allOff{0, 0, 0, 0, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, 0};
    // DSR sensitivity is the one flag the old form leaves alone, so its last column repeats the
    // start value: 1 from allOn, 0 from allOff. "COM1:9600" has no flow field and still resets the
    // rest, with DTR and RTS going to enable.
    const Case cases[] = {
        {"9600,n,8,1", allOn, {0, 0, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 1}},
        {"9600,n,8,1,x", allOn, {1, 1, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 1}},
        {"9600,n,8,1,X", allOff, {1, 1, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 0}},
        {"9600,n,8,1,p", allOff,
         {0, 0, 1, 1, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE, 0}},
        {"COM1:9600", allOn, {0, 0, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        DCB d = sentinel();
        d.fInX = c.start.inX;
        d.fOutX = c.start.outX;
        d.fOutxCtsFlow = c.start.cts;
        d.fOutxDsrFlow = c.start.dsr;
        d.fDtrControl = c.start.dtr;
        d.fRtsControl = c.start.rts;
        d.fDsrSensitivity = c.start.dsrSens;
        ASSERT_TRUE(BuildCommDCBA(c.text, &d));
        expectFlow(d, c.want);
    }
}

// The new form changes exactly the members it names (plus DCBlength).
TEST(ModeStrings, NewFormChangesOnlyNamedMembers) {
    struct Case {
        const char *text;
        // Applies to a copy of the starting DCB the change the text should make. An empty body, as
        // for "to=on", says that the text is accepted without a visible effect.
        void (*expect)(DCB &);
    };
    const Case cases[] = {
        {"xon=on", [](DCB &d) { d.fInX = d.fOutX = 1; }},
        {"odsr=on", [](DCB &d) { d.fOutxDsrFlow = 1; }},
        {"octs=on", [](DCB &d) { d.fOutxCtsFlow = 1; }},
        {"idsr=on", [](DCB &d) { d.fDsrSensitivity = 1; }},
        {"dtr=hs", [](DCB &d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
        {"dtr=on", [](DCB &d) { d.fDtrControl = DTR_CONTROL_ENABLE; }},
        {"rts=tg", [](DCB &d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }},
        {"rts=hs", [](DCB &d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }},
        {"RTS=ON", [](DCB &d) { d.fRtsControl = RTS_CONTROL_ENABLE; }},
        {"to=on", [](DCB &) {}},
        {"to=off xon=off", [](DCB &d) { d.fInX = d.fOutX = 0; }},
        {"parity=e", [](DCB &d) { d.Parity = EVENPARITY; }},
        {"baud=19200", [](DCB &d) { d.BaudRate = 19200; }},
        {"COM4:baud=19200 parity=s", [](DCB &d) {
             d.BaudRate = 19200;
             d.Parity = SPACEPARITY;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Start from a DCB with every byte set, so that any stray write shows.
        DCB d;
        std::memset(&d, 0x5A, sizeof d);
        // The flow members go back to zero after the fill, so that the "on" and handshake rows
        // make a real change.
        d.fInX = d.fOutX = d.fOutxCtsFlow = d.fOutxDsrFlow = d.fDsrSensitivity = 0;
        d.fDtrControl = DTR_CONTROL_DISABLE;
        d.fRtsControl = RTS_CONTROL_DISABLE;
        // Copied from d after the setup, so both hold the same filler and the comparison can cover
        // the whole structure.
        DCB want = d;
        c.expect(want);
        // Written on every success, whatever the text names, so it belongs in each expected
        // result.
        want.DCBlength = sizeof(DCB);
        ASSERT_TRUE(BuildCommDCBA(c.text, &d));
        EXPECT_EQ(std::memcmp(&d, &want, sizeof d), 0);
    }
    DCB d;
    std::memset(&d, 0, sizeof d);
    // The reverse direction, from on to off, which the rows above cannot show because they start
    // with these flags cleared. DTR is already disabled by the memset, so "dtr=off" has to keep it
    // so.
    d.fInX = d.fOutX = d.fOutxCtsFlow = 1;
    d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(BuildCommDCBA("xon=off octs=off rts=off dtr=off", &d));
    expectFlow(d, {0, 0, 0, 0, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, 0});
}

// A DCB started at zero: one stop bit, no parity when the text leaves them out.
TEST(ModeStrings, ZeroedDcbWithShortText) {
    DCB d;
    std::memset(&d, 0, sizeof d);
    ASSERT_TRUE(BuildCommDCBA("4800", &d));
    EXPECT_EQ(d.BaudRate, 4800u);
    // ONESTOPBIT and NOPARITY are both 0, so these hold because the call leaves zeroed members
    // alone. ByteSize stays 0 for the same reason, which is no usable width: a caller passing just
    // a rate has to set the data bits itself.
    EXPECT_EQ(d.StopBits, ONESTOPBIT);
    EXPECT_EQ(d.Parity, NOPARITY);
    EXPECT_EQ(d.ByteSize, 0);
}

}  // namespace
