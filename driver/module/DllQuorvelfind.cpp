// The module's driver-information export: programs that bind the driver at run
// time call it with no arguments and use the object it returns.

#include "driver/asio_quorvel_find.h"
#include "platform/module.h"

extern "C" QV_EXPORT QUORVEL::asio_quorvel_find_call* DllQuorvelfind() {
    using QUORVEL::BuildIdentity;
    return new QUORVEL::asio_quorvel_find(BuildIdentity::displayName, BuildIdentity::categoryWord,
                                          BuildIdentity::version);
}
