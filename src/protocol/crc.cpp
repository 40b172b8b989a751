#include "crc.h"

int CRC::BitStep(unsigned bit)
{
    unsigned x = ((wRegister >> 15) ^ bit) & 1u;
    wRegister = static_cast<WORD>(wRegister << 1);
    if (x)
        wRegister ^= kPolynomial;
    return 1;
}

int CRC::Update(BYTE b)
{
    if (fChecksumMode) {
        wRegister = static_cast<WORD>(wRegister + b);
        return 1;
    }
    // Least significant bit first: the line sends bit 0 first.
    for (unsigned i = 0; i < 8; ++i)
        BitStep((b >> i) & 1u);
    return 1;
}

int CRC::Reset()
{
    wRegister = fChecksumMode ? 0 : kCrcStart;
    return 1;
}

WORD CRC::Value() const
{
    return fChecksumMode ? static_cast<WORD>(wRegister & 0xFF) : wRegister;
}

WORD CRC::TrailerValue(WORD value) const
{
    if (fChecksumMode)
        return static_cast<WORD>((256u - (value & 0xFFu)) & 0xFFu);
    WORD r = 0;
    for (unsigned i = 0; i < 16; ++i)
        if (value & (1u << i))
            r |= static_cast<WORD>(1u << (15 - i));
    return r;
}

int CRC::SetChecksumMode(DWORD flag)
{
    // The register stays as it is; the caller resets it.
    fChecksumMode = flag & 0xFFFFu;
    return 1;
}

CRCTABBED::CRCTABBED()
{
    BuildTable();
}

int CRCTABBED::BuildTable()
{
    // Entry [i][j] is what four bit steps do to a register whose top nibble is i
    // when the data nibble j is fed least significant bit first.
    for (unsigned i = 0; i < 16; ++i) {
        for (unsigned j = 0; j < 16; ++j) {
            unsigned e = 0;
            for (unsigned k = 0; k < 4; ++k) {
                unsigned bit = ((i >> k) ^ (j >> (3 - k))) & 1u;
                if (bit)
                    e ^= static_cast<unsigned>(kPolynomial) << k;
            }
            awTable[i][j] = static_cast<WORD>(e);
        }
    }
    return 1;
}

namespace {

// A byte at a time: the nibble steps of Update take the byte's low half first and each half
// bit-reversed, which is the ordinary most-significant-bit-first step for the reversed byte.
struct ByteTables {
    WORD crc[256];
    BYTE reversed[256];
    ByteTables()
    {
        for (unsigned v = 0; v < 256; ++v) {
            unsigned r = v << 8;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x8000) ? ((r << 1) ^ CRC::kPolynomial) : (r << 1);
            crc[v] = static_cast<WORD>(r);
            unsigned x = 0;
            for (int k = 0; k < 8; ++k)
                x |= ((v >> k) & 1u) << (7 - k);
            reversed[v] = static_cast<BYTE>(x);
        }
    }
};

const ByteTables &byteTables()
{
    static const ByteTables t;
    return t;
}

}  // namespace

void CRCTABBED::UpdateBlock(const BYTE *data, DWORD cb)
{
    if (fChecksumMode) {
        WORD sum = wRegister;
        for (DWORD i = 0; i < cb; ++i)
            sum = static_cast<WORD>(sum + data[i]);
        wRegister = sum;
        return;
    }
    const ByteTables &t = byteTables();
    WORD r = wRegister;
    for (DWORD i = 0; i < cb; ++i)
        r = static_cast<WORD>((r << 8) ^ t.crc[(r >> 8) ^ t.reversed[data[i]]]);
    wRegister = r;
}

int CRCTABBED::Update(BYTE b)
{
    if (fChecksumMode)
        return CRC::Update(b);
    wRegister = static_cast<WORD>((wRegister << 4) ^ awTable[wRegister >> 12][b & 0x0F]);
    wRegister = static_cast<WORD>((wRegister << 4) ^ awTable[wRegister >> 12][b >> 4]);
    return 1;
}
