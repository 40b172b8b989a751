// Sends a file to an instrument with the file sender (XMODEM-1K with CRC blocks): the
// instrument asks with 'C', each 1024-byte block is acknowledged, the last one is filled
// with 0x1A. The call blocks until the transfer ends; the result code says how it ended.
//
//   file_send 5 firmware.bin     (COM5; on POSIX RKCOM_PORTS="COM5=/dev/ttyUSB0" names its device)
#include <rkcom.h>
#include <stdio.h>
#include <stdlib.h>

static const char *Meaning(LONG result) {
    switch (result) {
    case 0: return "sent";
    case -1: return "the file cannot be read";
    case -9997: return "a block was refused four times";
    case -9998: return "cancelled, or the end was not acknowledged";
    case -9999: return "the instrument never asked for the file";
    default: return "failed";
    }
}

int main(int argc, char **argv) {
    int com = argc > 2 ? atoi(argv[1]) : 0;
    if (com < 1 || com > 256) {
        printf("FAILED: usage: file_send COM-NUMBER FILE\n");
        return 2;
    }
    HWND port = CreateCommServerWindow(NULL, NULL);
    if (!port) {
        printf("FAILED: CreateCommServerWindow\n");
        return 1;
    }
    RkComSettings s;
    s.wPort = (WORD)(com - 1);
    s.wPhysComm = RKPHYS_SERIAL;
    // The line settings from a settings string, as the instrument applications keep them.
    if (!TranslateComSettings("115200,N,8,1", &s.wPort) || InitComm(port, &s, 1) != 0) {
        printf("FAILED: COM%d does not open\n", com);
        DestroyWindow(port);
        return 1;
    }
    LONG result = 0;
    WORD ok = RkRS_TXFile_YMODEM(port, argv[2], &result);
    printf("file send: %s (%u, %ld)\n", Meaning(result), ok, (long)result);
    ExitComm(port);
    DestroyWindow(port);
    return ok == 1 && result == 0 ? 0 : 1;
}
