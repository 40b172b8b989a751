// Modem calls in the rkcom command (modem.cpp): ports named modem:NUMBER.
#pragma once

#include <windows.h>

#include <string>

namespace rkt {

bool isModemName(const std::string &arg);

// A call on a port window of this thread, hung up when it goes.
class ModemCall {
public:
    ModemCall() = default;
    ~ModemCall();
    ModemCall(const ModemCall &) = delete;
    ModemCall &operator=(const ModemCall &) = delete;
    // Dials name's NUMBER; Failure when no connection came, UsageError for a bad name.
    void dial(HWND port, const std::string &name);

private:
    HWND port_ = nullptr;
};

// The demo's step: a call to the simulated modem and a framed request over it.
std::string demoModem(bool verbose);

}  // namespace rkt
