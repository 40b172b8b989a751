// The modem transport: a link over a modem call that the TAPI library dials; the connected
// line comes back through TapiStartStopComm and is then driven like a serial line.
#pragma once

#include <atomic>
#include <memory>

#include "transport/kit.h"
#include "transport/transport.h"

class TRANSPORTTAPI : public TRANSPORT {
public:
    explicit TRANSPORTTAPI(COMSERVER *pcs);
    ~TRANSPORTTAPI() override;
    LONG Write(HANDLE h, const void *data, DWORD cb) override;
    LONG Read(HANDLE h, void *buf, DWORD cb) override;
    DWORD GetInQueue(const COMSTAT *cs) override;
    WORD Open(const RkComLine *line, WORD fSilent) override;
    WORD Close() override;
    void OnFlush() override;
    DWORD GetExtraTimeOut(DWORD cb) override;
    void WaitForInput(DWORD ms) override;

    // Run by TapiStartStopComm on the TAPI library's thread.
    int StartLine();  // 0 when the line runs, -1 on failure
    int StopLine();   // 1 when the line was running, 0 otherwise
    // The call ended before it was connected (or the user cancelled): a waiting Open ends.
    void CallEnded();
    // The cancel dialog's button: a waiting Open ends as cancelled.
    void OnUserAbort() override;
    // Whether the call's carrier is gone, on a line that reported one when the call started
    // (its carrier detect): the first to see it ends the connection. Any thread.
    bool CarrierGone();

    COMSERVER *pComServer;
    DWORD dwExtraTimeOut = 7000;
    HANDLE hConnectEvent;

private:
    RkOverlappedIo io;
    // What ended the wait of Open: 0 nothing yet, 1 connected, -1 the call ended.
    std::atomic<int> nConnect{0};
    // This port has a call of the TAPI library (dialling or connected) not hung up yet: the
    // library speaks for one call, and HangupCall would end another port's.
    std::atomic<bool> fCall{false};
    // Set by the destructor: a message dispatched by Open's wait may destroy the port (and
    // this transport) under it; the flag outlives both.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    // The line had a carrier detect when the call started, and it has gone since: nothing
    // more is read from or written to the line until a new call.
    std::atomic<bool> fCarrierWatched{false};
    std::atomic<bool> fCarrierLost{false};
    WORD Hangup();
    void StartFailed();
};

// How long Open waits for the connection: the registry value "tapiwait" (ms), else 30000.
DWORD RkTapiConnectWait();
