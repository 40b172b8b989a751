// All of the shared test support, for the tests that open ports.
#pragma once

#include "support/client.h"
#include "support/logcapture.h"
#include "support/port.h"
#include "support/pty.h"
#include "support/regfile.h"
