// File sender: XMODEM-1K framing with CRC-16, through the engine-independent exports.
#include <string.h>

#include "host/rkuiext.h"
#include "rkcomi.h"
#include "server/server.h"
#include "util/deadline.h"
#include "util/regvalue.h"
#include "util/xmodem_crc.h"

namespace {
const BYTE SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, FILL = 0x1A;

struct Block {
    HWND hPort;
    BYTE number;
    WORD size;
    BYTE data[1024];
    // Why the attempts at the current block failed, for the log.
    int silences = 0, writeFailures = 0;
};

// Milliseconds to wait for the receiver's C; a setting so that tests need not wait a minute.
DWORD StartWait() {
    DWORD v = 0, type = 0;
    return RkReadSettingDword("ymodemwait", &v, &type) && type == REG_DWORD ? v : 60000;
}
}  // namespace

static int PollByte(HWND hPort, BYTE *out, WORD timeOut) {
    *out = 0;
    WORD old = SetPollTimeOut(hPort, timeOut);
    // Room for the trailing bytes a byte-count poll may copy behind the byte.
    BYTE buf[322];
    WORD got = RKLogPollComm(hPort, 1, buf);
    SetPollTimeOut(hPort, old);
    if (got >= 1) {
        *out = buf[0];
        return 1;
    }
    return 0;
}

static WORD SendByte(HWND hPort, BYTE b) { return RKLogTransmitFn(hPort, &b, 1); }

static int SendFileBlock(Block *blk, LONG *result) {
    HWND h = blk->hPort;
    WORD crc = 0;
    for (WORD i = 0; i < blk->size; ++i) crc = Crc16Update(crc, blk->data[i]);
    RkDebugOut("Len %d\n", blk->size);
    RkDebugOut("Crc %08x\n", static_cast<unsigned>(crc));
    // The whole block in one write: header, data and check field.
    BYTE frame[3 + 1024 + 2];
    frame[0] = blk->size == 128 ? SOH : STX;
    frame[1] = blk->number;
    frame[2] = static_cast<BYTE>(255 - blk->number);
    memcpy(frame + 3, blk->data, blk->size);
    frame[3 + blk->size] = HIBYTE(crc);
    frame[4 + blk->size] = LOBYTE(crc);
    if (!RKLogTransmitFn(h, frame, static_cast<WORD>(blk->size + 5))) {
        RkDebugOut("<1> block %u: the write failed\n", static_cast<unsigned>(blk->number));
        ++blk->writeFailures;
        return 0;
    }
    BYTE answer;
    if (!PollByte(h, &answer, 10000)) {
        RkDebugOut("<1> block %u: no answer from the receiver in 10 s\n", static_cast<unsigned>(blk->number));
        ++blk->silences;
        return 0;
    }
    RkDebugOut("RS_RXInTime %x\n", answer);
    if (answer == ACK) return 1;
    if (answer == CAN) {
        *result = -9998;
        return 1;
    }
    return 0;  // NAK or anything else: repeat
}

WORD WINAPI RkRS_TXFile_YMODEM(HWND hPort, const char *fileName, LONG *pResult) {
    if (!pResult) return 0;
    *pResult = 0;
    char name[260];
    if (!fileName || strlen(fileName) >= sizeof name) {
        *pResult = -1;
        return 0;
    }
    strcpy(name, fileName);
    SetLogComm(hPort, 2, 0);
    FlushQueues(hPort);

    OFSTRUCT of{};
    HFILE f = OpenFile(name, &of, OF_READ | OF_SHARE_DENY_WRITE | OF_CANCEL | OF_PROMPT);
    if (f == HFILE_ERROR) {
        *pResult = -1;
        return 0;
    }

    // Nothing can arrive on a port that is not open: no start, at once.
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs || !pcs->fOpen) {
        *pResult = -9999;
        _lclose(f);
        return 0;
    }

    DWORD wait = StartWait();
    RkDeadline limit(wait);
    bool gotC = false;
    while (!gotC && !limit.Passed()) {
        BYTE b;
        if (PollByte(hPort, &b, static_cast<WORD>(wait < 1000 ? (wait ? wait : 1) : 1000)) && b == 'C') gotC = true;
    }
    if (!gotC) {
        *pResult = -9999;
        _lclose(f);
        return 0;
    }

    Block blk{};
    blk.hPort = hPort;
    blk.number = 0;
    int retries = 0;
    bool endOfFile = false;
    while (*pResult == 0) {
        blk.size = 1024;
        UINT n = _lread(f, blk.data, 1024);
        RkDebugOut("Read %d\n", static_cast<int>(n));
        if (n == 0 || n == static_cast<UINT>(HFILE_ERROR)) {
            endOfFile = true;
            break;
        }
        if (n < 1024) {
            if (n < 128) blk.size = 128;
            memset(blk.data + n, FILL, blk.size - n);
        }
        ++blk.number;
        blk.silences = blk.writeFailures = 0;
        int done = SendFileBlock(&blk, pResult);
        while (!done && retries < 3) {
            ++retries;
            FlushQueues(hPort);
            done = SendFileBlock(&blk, pResult);
        }
        if (!done) {
            // The result code is the same; the log says whether the receiver refused the
            // block or had gone.
            int refused = 4 - blk.silences - blk.writeFailures;
            if (refused == 0)
                RkDebugOut("<1> block %u: the receiver no longer answers%s\n", static_cast<unsigned>(blk.number),
                           blk.writeFailures ? " (the line takes no data)" : "");
            else
                RkDebugOut("<1> block %u not accepted: %d refused, %d without answer, %d writes failed\n",
                           static_cast<unsigned>(blk.number), refused, blk.silences, blk.writeFailures);
            *pResult = -9997;
            break;
        }
        retries = 0;
    }

    if (endOfFile && *pResult == 0) {
        SendByte(hPort, EOT);
        int silent = 0, others = 0;
        BYTE b = 0;
        for (;;) {
            if (!PollByte(hPort, &b, 2000)) {
                b = 0;
                // Up to three more EOTs to a silent receiver, four in all; the last one is
                // given its time for an answer as well.
                if (++silent > 3) break;
                SendByte(hPort, EOT);
                continue;
            }
            if (b == ACK) break;
            // Other answers neither count nor cause a new EOT, but a receiver that keeps
            // sending them must not hold the sender forever.
            if (++others > 16) break;
        }
        if (b != ACK) *pResult = -9998;
    }
    _lclose(f);
    return *pResult == 0 ? 1 : 0;
}
