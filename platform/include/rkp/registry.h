/* filled in by its owner */
#ifndef RKP_REGISTRY_H
#define RKP_REGISTRY_H
#include "types.h"
#endif
