/* filled in by its owner */
#ifndef RKP_DCB_H
#define RKP_DCB_H
#include "types.h"
#endif
