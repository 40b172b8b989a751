/*
 * Checks the engines CRC and CRCTABBED against fixed values, against Boost and against each other.
 * The typed tests run one body on both engines, mostly through a CRC reference. The usual path is
 * to pick a mode, Reset or set wRegister directly, and feed bytes; Value then gives the result and
 * TrailerValue turns it into the check field, sent low byte first. Feeding that field after the
 * data must bring Value to 0. The last tests look into the lookup table and compare both engines
 * from arbitrary registers.
 */
#include "crc.h"

#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The catalogued CRC-16/MCRF4XX, computed by Boost rather than by our engines.
using Mcrf4xx = boost::crc_optimal<16, 0x1021, 0xFFFF, 0, true, true>;

// Boost works bit-reflected here, so its result matches TrailerValue and not the raw register:
// "abc" leaves 0x5B86 in wRegister, while this gives 0x61DA.
WORD boostCrc(const std::vector<BYTE> &data)
{
    Mcrf4xx c;
    c.process_bytes(data.data(), data.size());
    return static_cast<WORD>(c.checksum());
}

// The terminating zero is not part of the data, and "" gives an empty vector.
std::vector<BYTE> bytesOf(const char *s)
{
    return std::vector<BYTE>(s, s + std::strlen(s));
}

// Empty data makes no call and leaves the register as it was.
void feed(CRC &engine, const std::vector<BYTE> &data)
{
    for (BYTE b : data)
        EXPECT_EQ(engine.Update(b), 1);  // through the virtual slot
}

// Runs every test on both engines.
template <class Engine>
class CrcEngines : public ::testing::Test {
protected:
    Engine engine;
};

using EngineTypes = ::testing::Types<CRC, CRCTABBED>;
TYPED_TEST_SUITE(CrcEngines, EngineTypes);

// One input with the register after it, the bit-reversed register as trailer, and the trailer's
// bytes in sending order. For "abc", 0x5B86 reversed is 0x61DA, sent as DA 61.
struct CheckValue {
    const char *input;
    WORD reg;
    WORD trailer;
    BYTE wire[2];
};

const CheckValue kCheckValues[] = {
    {"", 0xFFFF, 0xFFFF, {0xFF, 0xFF}},
    {"abc", 0x5B86, 0x61DA, {0xDA, 0x61}},
    {"123456789", 0x89F6, 0x6F91, {0x91, 0x6F}},
};

TYPED_TEST(CrcEngines, NewEngineIsInCrcModeAtStartValue)
{
    // The fixture is a template, so its member is found only through this->.
    EXPECT_EQ(this->engine.GetChecksumMode(), 0);
    EXPECT_EQ(this->engine.wRegister, 0xFFFF);
}

TYPED_TEST(CrcEngines, CheckValuesInCrcMode)
{
    for (const auto &cv : kCheckValues) {
        SCOPED_TRACE(std::string("input \"") + cv.input + "\"");
        CRC &e = this->engine;
        // A value other than the start value, so that a Reset that wrote nothing would show.
        e.wRegister = 0x1234;
        EXPECT_EQ(e.Reset(), 1);
        feed(e, bytesOf(cv.input));
        EXPECT_EQ(e.wRegister, cv.reg);
        EXPECT_EQ(e.Value(), cv.reg);
        WORD t = e.TrailerValue(e.Value());
        EXPECT_EQ(t, cv.trailer);
        EXPECT_EQ(LOBYTE(t), cv.wire[0]);  // low byte first on the wire
        EXPECT_EQ(HIBYTE(t), cv.wire[1]);

        // The receiver feeds the check field too and expects 0.
        feed(e, {cv.wire[0], cv.wire[1]});
        EXPECT_EQ(e.wRegister, 0);
        EXPECT_EQ(e.Value(), 0);
    }
}

TYPED_TEST(CrcEngines, CheckValueInChecksumMode)
{
    CRC &e = this->engine;
    EXPECT_EQ(e.SetChecksumMode(1), 1);
    e.Reset();
    EXPECT_EQ(e.wRegister, 0);
    feed(e, bytesOf("abc"));
    // 0x61 + 0x62 + 0x63 = 0x126; Value keeps the low byte, 0x26.
    EXPECT_EQ(e.wRegister, 0x0126);
    EXPECT_EQ(e.Value(), 0x26);
    WORD t = e.TrailerValue(e.Value());
    // The trailer is the two's complement of the low byte: 0x100 - 0x26 = 0xDA, with a zero high
    // byte.
    EXPECT_EQ(t, 0x00DA);

    CRC &rx = e;
    rx.Reset();
    feed(rx, bytesOf("abc"));
    feed(rx, {LOBYTE(t), HIBYTE(t)});
    // 0x126 + 0xDA + 0x00 = 0x200, whose low byte is 0.
    EXPECT_EQ(rx.Value(), 0);
    EXPECT_EQ(rx.wRegister, 0x0200);  // the sum itself is kept to 16 bits, not 8
}

TYPED_TEST(CrcEngines, ResetGivesStartValueOfMode)
{
    CRC &e = this->engine;
    // Not just 1 but any mode with nonzero low 16 bits selects the checksum, which starts at 0.
    e.SetChecksumMode(7);
    e.wRegister = 0xABCD;
    e.Reset();
    EXPECT_EQ(e.wRegister, 0);
    e.SetChecksumMode(0);
    e.Reset();
    EXPECT_EQ(e.wRegister, 0xFFFF);
}

TYPED_TEST(CrcEngines, SetChecksumModeLeavesRegisterAndKeepsLow16Bits)
{
    CRC &e = this->engine;
    // Changing the mode does not restart the calculation; a caller who wants the new mode's start
    // value must call Reset afterwards.
    e.wRegister = 0x4321;
    e.SetChecksumMode(1);
    EXPECT_EQ(e.wRegister, 0x4321);
    EXPECT_EQ(e.GetChecksumMode(), 1);
    e.SetChecksumMode(0);
    EXPECT_EQ(e.wRegister, 0x4321);

    // Only the low 16 bits count: 0x10000 is CRC mode.
    e.SetChecksumMode(0x10000);
    EXPECT_EQ(e.GetChecksumMode(), 0);
    EXPECT_EQ(e.fChecksumMode, 0u);
    e.Reset();
    EXPECT_EQ(e.wRegister, 0xFFFF);
    // The mode is cut to 0x5678, which is still nonzero, so Reset gives the checksum start value.
    e.SetChecksumMode(0x12345678);
    EXPECT_EQ(e.GetChecksumMode(), 0x5678);
    e.Reset();
    EXPECT_EQ(e.wRegister, 0);
}

TYPED_TEST(CrcEngines, ChecksumWrapsAt65536AndValueKeepsLowByte)
{
    CRC &e = this->engine;
    e.SetChecksumMode(1);
    // 0xFFF0 + 0x20 = 0x10010, kept as 0x0010; below, 0xFFFF + 0xFF = 0x100FE, kept as 0x00FE.
    e.wRegister = 0xFFF0;
    feed(e, {0x20});
    EXPECT_EQ(e.wRegister, 0x0010);
    e.wRegister = 0xFFFF;
    feed(e, {0xFF});
    EXPECT_EQ(e.wRegister, 0x00FE);
    e.wRegister = 0x12AB;
    EXPECT_EQ(e.Value(), 0xAB);

    EXPECT_EQ(e.TrailerValue(0), 0);
    EXPECT_EQ(e.TrailerValue(0x0100), 0);       // high byte ignored
    EXPECT_EQ(e.TrailerValue(0x3401), 0x00FF);
    // 0x80 is its own complement in eight bits: 0x80 + 0x80 = 0x100.
    EXPECT_EQ(e.TrailerValue(0x0080), 0x0080);
    // For each 16-bit value, trailer plus low byte must be a multiple of 256. ASSERT stops at the
    // first miss instead of printing thousands.
    for (unsigned v = 0; v < 0x10000; ++v)
        ASSERT_EQ((e.TrailerValue(static_cast<WORD>(v)) + (v & 0xFF)) & 0xFF, 0u) << v;
}

TYPED_TEST(CrcEngines, TrailerValueReversesBitsAndIsItsOwnInverse)
{
    // The engine is new and so in CRC mode, where the trailer is a bit reversal; in checksum mode
    // the same call gives a complement.
    CRC &e = this->engine;
    EXPECT_EQ(e.TrailerValue(0x0001), 0x8000);
    EXPECT_EQ(e.TrailerValue(0x8000), 0x0001);
    EXPECT_EQ(e.TrailerValue(0x5B86), 0x61DA);
    EXPECT_EQ(e.TrailerValue(0x00FF), 0xFF00);
    for (unsigned v = 0; v < 0x10000; ++v) {
        WORD w = static_cast<WORD>(v);
        ASSERT_EQ(e.TrailerValue(e.TrailerValue(w)), w) << v;
    }
}

TYPED_TEST(CrcEngines, AgreesWithBoostMcrf4xx)
{
    // The fixed seed gives the same data on each run, so a reported round can be repeated.
    std::mt19937 rng(20261222);
    CRC &e = this->engine;
    for (int round = 0; round < 500; ++round) {
        // Lengths run from 0 to 299, so an empty input may occur.
        std::vector<BYTE> data(rng() % 300);
        for (auto &b : data)
            b = static_cast<BYTE>(rng());
        e.Reset();
        feed(e, data);
        WORD t = e.TrailerValue(e.Value());
        ASSERT_EQ(t, boostCrc(data)) << "round " << round << " length " << data.size();

        // The check field must go in low byte first, as on the wire, for the register to end at 0.
        data.push_back(LOBYTE(t));
        data.push_back(HIBYTE(t));
        e.Reset();
        feed(e, data);
        ASSERT_EQ(e.Value(), 0) << "round " << round;
    }
}

TEST(CrcTable, RowZeroAndColumnZeroAsPrinted)
{
    // Row 0 holds the values of column 0 at bit-reversed indexes: column 1 reversed is 8, and
    // col0[8] is 0x8108.
    const WORD row0[16] = {0x0000, 0x8108, 0x4084, 0xC18C, 0x2042, 0xA14A, 0x60C6, 0xE1CE,
                           0x1021, 0x9129, 0x50A5, 0xD1AD, 0x3063, 0xB16B, 0x70E7, 0xF1EF};
    const WORD col0[16] = {0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
                           0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF};
    CRCTABBED t;
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(t.awTable[0][j], row0[j]) << "column " << j;
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(t.awTable[i][0], col0[i]) << "row " << i;
    // 256 entries of two bytes each.
    EXPECT_EQ(sizeof t.awTable, 512u);
}

TEST(CrcTable, EveryEntryIsMsbFirstNibbleTableOfRowXorReversedColumn)
{
    // N[n]: the ordinary most-significant-bit-first CRC-CCITT table for a nibble.
    WORD n[16];
    for (unsigned v = 0; v < 16; ++v) {
        // The nibble starts in the top four bits and is shifted out in four steps. For v = 1,
        // 0x1000 grows to 0x8000, and the last step gives 0x10000 ^ 0x1021 = 0x11021. The cast
        // drops what lies above 16 bits, leaving 0x1021.
        unsigned r = v << 12;
        for (int k = 0; k < 4; ++k)
            r = (r & 0x8000) ? ((r << 1) ^ 0x1021) : (r << 1);
        n[v] = static_cast<WORD>(r);
    }
    // Reverses four bits: 1 becomes 8, and 3 becomes 12.
    auto rev4 = [](unsigned j) {
        return ((j & 1) << 3) | ((j & 2) << 1) | ((j & 4) >> 1) | ((j & 8) >> 3);
    };
    CRCTABBED t;
    // For row 1, column 1 the index is 1 ^ 8 = 9, and n[9] is 0x9129.
    for (unsigned i = 0; i < 16; ++i)
        for (unsigned j = 0; j < 16; ++j)
            EXPECT_EQ(t.awTable[i][j], n[i ^ rev4(j)]) << i << "," << j;

    // BuildTable again gives the same table.
    WORD before[16][16];
    std::memcpy(before, t.awTable, sizeof before);
    // Overwriting the table first makes a BuildTable that leaves entries untouched fail the
    // comparison.
    std::memset(t.awTable, 0xA5, sizeof t.awTable);
    EXPECT_EQ(t.BuildTable(), 1);
    EXPECT_EQ(std::memcmp(before, t.awTable, sizeof before), 0);
}

TEST(CrcAgreement, TableAndBitwiseAgreeForRandomStartsAndInputs)
{
    std::mt19937 rng(4711);
    CRC bits;
    CRCTABBED table;
    // Every single byte from every start register of a random sample...
    for (int s = 0; s < 256; ++s) {
        WORD start = static_cast<WORD>(rng());
        for (unsigned b = 0; b < 256; ++b) {
            // Both registers are set again for each byte, so one step is compared at a time and no
            // earlier difference carries over.
            bits.wRegister = table.wRegister = start;
            bits.Update(static_cast<BYTE>(b));
            table.Update(static_cast<BYTE>(b));
            ASSERT_EQ(bits.wRegister, table.wRegister) << "start " << start << " byte " << b;
        }
    }
    // ...and random sequences, in both modes.
    for (int round = 0; round < 1000; ++round) {
        // Rounds 3, 7, 11 and so on use the checksum, a quarter of the 1000.
        DWORD mode = (round % 4 == 3) ? 1 : 0;
        bits.SetChecksumMode(mode);
        table.SetChecksumMode(mode);
        WORD start = static_cast<WORD>(rng());
        bits.wRegister = table.wRegister = start;
        size_t len = rng() % 200;
        for (size_t i = 0; i < len; ++i) {
            BYTE b = static_cast<BYTE>(rng());
            bits.Update(b);
            table.Update(b);
        }
        ASSERT_EQ(bits.wRegister, table.wRegister) << "round " << round;
        ASSERT_EQ(bits.Value(), table.Value());
    }
}

TEST(CrcAgreement, UpdateIsVirtualSlotZero)
{
    CRCTABBED table;
    CRC bits;
    // The call goes through the base type, as a user holding a CRC reference would make it. Both
    // engines begin at 0xFFFF and get the same bytes, so their registers must match at the end.
    CRC &viaBase = table;
    std::mt19937 rng(99);
    for (int i = 0; i < 64; ++i) {
        BYTE b = static_cast<BYTE>(rng());
        viaBase.Update(b);
        bits.Update(b);
    }
    EXPECT_EQ(viaBase.wRegister, bits.wRegister);
}

}  // namespace

TEST(CrcTable, BlockUpdateIsByteUpdateInBothModes)
{
    std::vector<BYTE> data(1029);
    // 131 is odd, so each run of 256 bytes takes on every byte value once.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i * 131 + 7);
    for (DWORD mode : {0u, 1u}) {
        // Length 0 must leave the register at its preset value.
        for (size_t len : {size_t(0), size_t(1), size_t(128), data.size()}) {
            CRCTABBED bytewise, block;
            bytewise.SetChecksumMode(mode);
            block.SetChecksumMode(mode);
            bytewise.wRegister = block.wRegister = 0x1D0F;  // from a value under way
            for (size_t i = 0; i < len; ++i)
                bytewise.Update(data[i]);
            block.UpdateBlock(data.data(), static_cast<DWORD>(len));
            EXPECT_EQ(block.wRegister, bytewise.wRegister) << "mode " << mode << ", " << len << " bytes";
        }
    }
}
