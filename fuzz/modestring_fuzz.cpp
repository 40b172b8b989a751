// The mode-string parsers: BuildCommDCBA and the library's TranslateComSettings on any text.
// A rejected text changes nothing; an accepted one gives values from their ranges only.
#include <rkcom.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first bytes are the DCB and record the text is parsed into; the rest is the text.
    DCB dcb;
    WORD line[6];
    size_t pre = sizeof dcb + sizeof line;
    if (size >= pre) {
        memcpy(&dcb, data, sizeof dcb);
        memcpy(line, data + sizeof dcb, sizeof line);
        data += pre;
        size -= pre;
    } else {
        memset(&dcb, 0, sizeof dcb);
        memset(line, 0, sizeof line);
    }
    std::string text(reinterpret_cast<const char *>(data), size);  // stops at a NUL as C does
    text = text.c_str();

    DCB before = dcb;
    if (BuildCommDCBA(text.c_str(), &dcb)) {
        // Only the members the text names change, and only to what a DCB can hold.
        if ((dcb.ByteSize != before.ByteSize && (dcb.ByteSize < 5 || dcb.ByteSize > 8)) ||
            (dcb.Parity != before.Parity && dcb.Parity > SPACEPARITY) ||
            (dcb.StopBits != before.StopBits && dcb.StopBits > TWOSTOPBITS) ||
            (dcb.BaudRate != before.BaudRate && dcb.BaudRate == 0))
            abort();
    } else if (memcmp(&before, &dcb, sizeof dcb) != 0) {
        abort();
    }

    WORD old[6];
    memcpy(old, line, sizeof line);
    if (TranslateComSettings(text.c_str(), line)) {
        // wPort and wPhysComm are never written; the codes stay in their ranges.
        if (line[0] != old[0] || line[5] != old[5] || (line[1] != old[1] && line[1] > 8) || line[2] > 1 ||
            line[3] > 2 || line[4] > 2)
            abort();
    } else if (memcmp(old, line, sizeof line) != 0) {
        abort();
    }
    return 0;
}
