// The shared test support, for the tests of the port server and its protocols.
#pragma once

#include "support/client.h"
#include "support/logcapture.h"
#include "support/port.h"
#include "support/pty.h"
#include "support/regfile.h"
