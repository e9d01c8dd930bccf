// A module that loads like any other but does not export the
// driver-information function: the configuration program must pass it by.

#include "platform/module.h"

extern "C" QV_EXPORT int DecoyModuleEntry() {
    return 1;
}
