/* filled in by its owner */
#ifndef RKP_USER_H
#define RKP_USER_H
#include "types.h"
#endif
