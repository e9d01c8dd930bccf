// The responder's content requests: slots and transfers, version and
// information texts, setting items, icons and text pairs.
#include "quorvel/Target.h"

#include "TargetLoop.h"

namespace QUORVEL {

// Not served yet: every content code is answered as an unlisted one.
bool Target::onContent(uint16_t code, const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    (void)code;
    (void)bytes;
    (void)length;
    (void)sender;
    return false;
}

} // namespace QUORVEL
