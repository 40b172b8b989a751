/* filled in by its owner */
#ifndef RKP_KERNEL_H
#define RKP_KERNEL_H
#include "types.h"
#endif
