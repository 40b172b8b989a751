// Check-sum engines of a port: CRC-CCITT (polynomial 0x1021, reflected, start 0xFFFF)
// or an 8-bit additive checksum. CRC shifts bit by bit; CRCTABBED does the same
// computation with a nibble table and gives identical results for every register
// value and byte.
#pragma once

#include <windows.h>

// The only virtual operation is Update. Engines live as members of the port record
// and are never deleted through a base pointer, so there is no virtual destructor.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

class CRC {
public:
    virtual int Update(BYTE b);

    int Reset();
    WORD Value() const;
    WORD TrailerValue(WORD value) const;
    int SetChecksumMode(DWORD flag);
    WORD GetChecksumMode() const { return static_cast<WORD>(fChecksumMode); }

    WORD wRegister = kCrcStart;
    // 0 = CRC mode; only the low 16 bits of the value given are kept.
    DWORD fChecksumMode = 0;

    static constexpr WORD kCrcStart = 0xFFFF;
    static constexpr WORD kPolynomial = 0x1021;

    int BitStep(unsigned bit);
};

class CRCTABBED : public CRC {
public:
    CRCTABBED();

    int Update(BYTE b) override;
    // Update for each byte in turn, without a call per byte (a file block is 1 KiB).
    void UpdateBlock(const BYTE *data, DWORD cb);
    int BuildTable();

    // Row: top four bits of the register; column: one four-bit half of a data byte.
    WORD awTable[16][16];
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
