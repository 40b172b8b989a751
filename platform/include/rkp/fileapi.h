/* filled in by its owner */
#ifndef RKP_FILEAPI_H
#define RKP_FILEAPI_H
#include "types.h"
#endif
