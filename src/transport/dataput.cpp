// RkDataPut on a USB instrument port: a text and a data block to an instrument as one request.
#include <stdlib.h>
#include <string.h>

#include "protocol/sync.h"
#include "rkcomi.h"
#include "transport/jusb.h"

// The text's first cbText bytes (low 16 bits) and the data as one synchronous request whose
// 4-byte answer is a status (0: taken). The answer length, or -1.
int TRANSPORTJUSB::DataPut(COMSERVER *pcs, const char *pszText, DWORD cbText, const BYTE *pData, DWORD cbData,
                           DWORD dwTimeOut) {
    DWORD textLen = cbText & 0xFFFF;
    // The request is the text's first bytes and then the data; a size that does not fit
    // in 32 bits, or parts that are missing, make no request.
    if (cbData > 0xFFFFFFFFu - textLen || (textLen && !pszText) || (cbData && !pData)) return -1;
    DWORD total = textLen + cbData;
    BYTE *req = static_cast<BYTE *>(malloc(total ? total : 1));
    if (!req) return -1;
    if (textLen) memcpy(req, pszText, textLen);
    if (cbData) memcpy(req + textLen, pData, cbData);
    BYTE answer[4] = {0, 0, 0, 0};
    LONG r = SyncRequest(pcs, 0, req, total, answer, sizeof answer, dwTimeOut, nullptr, 0);
    free(req);
    // The answer is a 32-bit status; anything but 0 is a refusal, and so is a status that
    // came only in part (its missing bytes are not known to be 0). No answer at all stays
    // the answer length 0.
    if (r != -1 && (answer[0] | answer[1] | answer[2] | answer[3]) != 0) return -1;
    if (r > 0 && r < static_cast<LONG>(sizeof answer)) return -1;
    return r;
}
