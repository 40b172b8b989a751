// File sender: XMODEM-1K framing with CRC-16, through the engine-independent exports.
#include <string.h>

#include <utility>

#include "rkuiext.h"
#include "rkcomi.h"
#include "server/registry.h"
#include "util/deadline.h"
#include "util/regvalue.h"
#include "util/xmodem_crc.h"

namespace {
const BYTE SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, FILL = 0x1A;

// A block as it goes on the line: header, data and check field, built in one buffer so
// that it is written in one call.
struct Block {
    HWND hPort;
    BYTE number;
    WORD size;
    WORD crc;
    BYTE frame[3 + 1024 + 2];
    BYTE *data() { return frame + 3; }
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

// The capture shows the port's bytes as XMODEM-1K while the file goes. The record is looked
// up again at the end: the port may have gone meanwhile.
static void MarkFileSend(HWND hPort, bool on) {
    if (COMSERVER *pcs = FindComServer(hPort)) pcs->trace.fFileSend = on;
}

static WORD SendByte(HWND hPort, BYTE b) { return RKLogTransmitFn(hPort, &b, 1); }

// Reads the block with the given number from the file and frames it; returns what _lread
// returned (0 or HFILE_ERROR: nothing to send).
static UINT ReadBlock(HFILE f, Block *blk, BYTE number) {
    blk->size = 1024;
    UINT n = _lread(f, blk->data(), 1024);
    if (n == 0 || n == static_cast<UINT>(HFILE_ERROR)) return n;
    if (n < 1024) {
        if (n < 128) blk->size = 128;
        memset(blk->data() + n, FILL, blk->size - n);
    }
    blk->number = number;
    WORD crc = 0;
    for (WORD i = 0; i < blk->size; ++i) crc = Crc16Update(crc, blk->data()[i]);
    blk->crc = crc;
    blk->frame[0] = blk->size == 128 ? SOH : STX;
    blk->frame[1] = number;
    blk->frame[2] = static_cast<BYTE>(255 - number);
    blk->frame[3 + blk->size] = HIBYTE(crc);
    blk->frame[4 + blk->size] = LOBYTE(crc);
    blk->silences = blk->writeFailures = 0;
    return n;
}

static void LogFrame(const Block *blk) {
    RkDebugOut("Len %d\n", blk->size);
    RkDebugOut("Crc %08x\n", static_cast<unsigned>(blk->crc));
}

static bool PutFrame(Block *blk) {
    return RKLogTransmitFn(blk->hPort, blk->frame, static_cast<WORD>(blk->size + 5)) != 0;
}

static void LogWriteFailure(Block *blk) {
    RkDebugOut("<1> block %u: the write failed\n", static_cast<unsigned>(blk->number));
    ++blk->writeFailures;
}

static void LogAnswer(BYTE answer) { RkDebugOut("RS_RXInTime %x\n", answer); }

// Waits for the answer to a written block and evaluates it: 1 when the block is done (ACK or
// CAN), 0 when it is to be repeated. An ACK is not logged here but left in *ack, so that the
// caller can put the next block on the line first.
static int AwaitAnswer(Block *blk, LONG *result, bool *ack) {
    *ack = false;
    BYTE answer;
    if (!PollByte(blk->hPort, &answer, 10000)) {
        RkDebugOut("<1> block %u: no answer from the receiver in 10 s\n", static_cast<unsigned>(blk->number));
        ++blk->silences;
        return 0;
    }
    if (answer == ACK) {
        *ack = true;
        return 1;
    }
    LogAnswer(answer);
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

    MarkFileSend(hPort, true);
    DWORD wait = StartWait();
    RkDeadline limit(wait);
    bool gotC = false;
    while (!gotC && !limit.Passed()) {
        BYTE b;
        if (PollByte(hPort, &b, static_cast<WORD>(wait < 1000 ? (wait ? wait : 1) : 1000)) && b == 'C') gotC = true;
    }
    if (!gotC) {
        *pResult = -9999;
        MarkFileSend(hPort, false);
        _lclose(f);
        return 0;
    }

    // The next block is read and framed while the receiver checks the current one, and goes on
    // the line as soon as the ACK is in; the log keeps the order of a block-by-block loop
    // (answer, read, length, check field), it only follows the write.
    Block blocks[2]{};
    Block *blk = &blocks[0], *ahead = &blocks[1];
    blk->hPort = ahead->hPort = hPort;
    BYTE number = 0;
    bool haveAhead = false, ackPending = false;
    UINT aheadRead = 0;
    int retries = 0;
    bool endOfFile = false;
    while (*pResult == 0) {
        UINT n;
        if (haveAhead) {
            std::swap(blk, ahead);
            n = aheadRead;
            haveAhead = false;
        } else {
            n = ReadBlock(f, blk, static_cast<BYTE>(number + 1));
        }
        if (n == 0 || n == static_cast<UINT>(HFILE_ERROR)) {
            // The end goes on the line first, as a block would.
            SendByte(hPort, EOT);
            if (ackPending) LogAnswer(ACK);
            RkDebugOut("Read %d\n", static_cast<int>(n));
            endOfFile = true;
            break;
        }
        ++number;
        bool written = ackPending && PutFrame(blk);
        if (ackPending) LogAnswer(ACK);
        RkDebugOut("Read %d\n", static_cast<int>(n));
        LogFrame(blk);
        if (!ackPending) written = PutFrame(blk);
        ackPending = false;
        int done = 0;
        for (;;) {
            if (!written) {
                LogWriteFailure(blk);
            } else {
                if (!haveAhead) {
                    aheadRead = ReadBlock(f, ahead, static_cast<BYTE>(number + 1));
                    haveAhead = true;
                }
                done = AwaitAnswer(blk, pResult, &ackPending);
            }
            if (done || retries >= 3) break;
            ++retries;
            FlushQueues(hPort);
            LogFrame(blk);
            written = PutFrame(blk);
        }
        if (!done) {
            // The result code is the same; the log says whether the receiver refused the
            // block or had gone.
            int refused = 4 - blk->silences - blk->writeFailures;
            if (refused == 0)
                RkDebugOut("<1> block %u: the receiver no longer answers%s\n", static_cast<unsigned>(blk->number),
                           blk->writeFailures ? " (the line takes no data)" : "");
            else
                RkDebugOut("<1> block %u not accepted: %d refused, %d without answer, %d writes failed\n",
                           static_cast<unsigned>(blk->number), refused, blk->silences, blk->writeFailures);
            *pResult = -9997;
            break;
        }
        retries = 0;
    }

    if (endOfFile && *pResult == 0) {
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
    MarkFileSend(hPort, false);
    _lclose(f);
    return *pResult == 0 ? 1 : 0;
}
