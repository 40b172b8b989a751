// The capture of every port's bytes to a pcapng file (RKCOM_TRACE=FILE): where the
// protocols meet the transports, the bytes are handed to a writer thread of its own.
#pragma once

#include <rkcom.h>

#include "rkcomi.h"
#include "trace/pcapng.h"

struct RkComLine;

// InitComm has opened (or tried to open) the port's transport of type wCode: from now on
// its bytes are captured on an interface named after the line, if RKCOM_TRACE names a file.
void RkTraceOpened(COMSERVER *pcs, WORD wCode, const RkComLine &line);
// What the protocols hand to the transport's Write; on a request transport, the request.
void RkTraceCapture(COMSERVER *pcs, BYTE direction, BYTE kind, const void *data, DWORD cb);
// Everything captured so far is in the file when this returns.
void RkTraceFlush();
// The end of the process or of the library: what is left goes to the file, which is
// closed. threadsRun: the writer thread may still be waited for.
void RkTraceEnd(bool threadsRun);

inline bool RkTracing(COMSERVER *pcs) { return pcs->trace.nIf.load(std::memory_order_relaxed) >= 0; }

// The hooks: written to the line, read from it, the answer of a request transport.
inline void RkTraceWritten(COMSERVER *pcs, const void *data, DWORD cb) {
    if (RkTracing(pcs) && cb) RkTraceCapture(pcs, rkpcapng::kOut, pcs->trace.fRequest ? rkpcapng::kRequest : rkpcapng::kLine, data, cb);
}
inline void RkTraceRead(COMSERVER *pcs, const void *data, LONG cb) {
    if (RkTracing(pcs) && cb > 0) RkTraceCapture(pcs, rkpcapng::kIn, rkpcapng::kLine, data, static_cast<DWORD>(cb));
}
inline void RkTraceAnswer(COMSERVER *pcs, const void *data, DWORD cb) {
    if (RkTracing(pcs)) RkTraceCapture(pcs, rkpcapng::kIn, rkpcapng::kAnswer, data, data ? cb : 0);
}
// A CAN client's object transfer, captured as a request: the object's number (low byte
// first), its sub-index and what is written; what is read comes as the answer.
void RkTraceCanRequestTo(COMSERVER *pcs, WORD object, BYTE sub, const void *data, DWORD cb);
inline void RkTraceCanRequest(COMSERVER *pcs, WORD object, BYTE sub, const void *data, DWORD cb) {
    if (RkTracing(pcs)) RkTraceCanRequestTo(pcs, object, sub, data, cb);
}
// An upload (RkDataPut) of an IP instrument: captured as a request, the object's name, a
// NUL and the body, as a request of the text protocol goes.
void RkTraceUploadTo(COMSERVER *pcs, const char *object, const void *body, DWORD cb);
inline void RkTraceUpload(COMSERVER *pcs, const char *object, const void *body, DWORD cb) {
    if (RkTracing(pcs)) RkTraceUploadTo(pcs, object, body, cb);
}
