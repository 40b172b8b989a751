// The framed protocol: data block, acknowledgement and sys-control frames.
#pragma once

#include <rkcom.h>

struct COMSERVER;

// A data block frame: a 6-byte header whose last byte is the data length, the data, and the
// 2-byte CRC. An acknowledgement frame has 3 bytes. While a frame comes in, iFrameLen is its
// length less the header and the CRC.
#define RK_FRAME_HEADER 6
#define RK_FRAME_CRC 2
#define RK_FRAME_OVERHEAD (RK_FRAME_HEADER + RK_FRAME_CRC)
#define RK_ACK_FRAME_SIZE 3

#define RK_BLOCK_SIZE 120
#define RK_MAX_BLOCKS 32768u
#define RK_MAX_SYSCTRL 63

// The control byte, a frame's second byte: bit 7 clear, a data block (its number follows);
// bits 7 and 6 set, a sys-control frame whose low six bits count the frame less its CRC;
// bit 7 alone, an acknowledgement.
#define RK_CTRL_FRAME 0x80
#define RK_CTRL_KIND 0xC0
#define RK_CTRL_SYS 0xC0
#define RK_CTRL_ACK 0x80
#define RK_CTRL_LEN 0x3F

WORD SendAckFrame(COMSERVER *pcs, BYTE code);
WORD SendSysControl(COMSERVER *pcs, const BYTE *data, DWORD cb, LPBYTE answer, HGLOBAL hMem, DWORD cbMax);
void FramedReceive(COMSERVER *pcs);
WORD FramedTransmit(COMSERVER *pcs, const BYTE *data, DWORD cb, LPBYTE answer, DWORD cbAnswer, LONG timeOut);
WORD FramedPoll(COMSERVER *pcs, WORD count, LPBYTE dest);
// A frame whose bytes stopped coming: ask for it again instead of waiting for the idle limit.
void FramedGapCheck(COMSERVER *pcs);
// Silence inside a frame after which it counts as broken: the registry value "framegap" (ms;
// 0: only the idle check's 2 x poll time-out). The default lets a peer pause for a second.
#define RK_FRAME_GAP_DEFAULT_MS 1500
DWORD RkReadFrameGap();

// Block transfer.
WORD SendBlock(COMSERVER *pcs, const BYTE *data, DWORD cb, WORD block, LPBYTE rx, DWORD cbRxMax, HGLOBAL hMem,
               LONG timeOut);
WORD SendNextBlock(COMSERVER *pcs, WORD block);
// The same for CSM_SEND_BLOCK: never a block beyond the one the transmission has reached.
WORD SendAskedBlock(COMSERVER *pcs, WORD block);
WORD HandleAckFrame(COMSERVER *pcs, const BYTE *frame);
// Sends the blocks that acknowledgements asked for while a synchronous request read the line
// itself (dwRxLeader), in their order.
void SendBlocksAskedOfLeader(COMSERVER *pcs);
WORD ReceiveBlock(COMSERVER *pcs, WORD block, WORD blocks);
WORD CancelBlockReceive(COMSERVER *pcs);
