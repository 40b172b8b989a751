// The temporary folder of the text and file tests: the shared one.
#pragma once

#include "support/tempdir.h"

using rktest::TempDir;
