/* filled in by its owner */
#ifndef RKP_COMM_H
#define RKP_COMM_H
#include "types.h"
#endif
