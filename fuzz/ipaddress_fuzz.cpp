// Feeds arbitrary text to the IPv6 and "address,port" parsers and checks that every
// accepted address prints as text that reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorpa/IPAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    VORPA::IPAddress a;
    if (a.parseV6(text)) {
        VORPA::IPAddress back;
        if (!back.parseV6(a.toText()) || back != a) std::abort();
        (void)a.toTextWithScopeAndPort();
    }

    VORPA::IPAddress b;
    b.setScope(7);
    if (b.parse(text)) {
        if (b.scope() != 7) std::abort();
        VORPA::IPAddress back;
        back.setScope(7);
        // The v6 form of the address with the decimal port parses back to the same value.
        if (!back.parse(b.toText() + "," + b.portText()) || back != b) std::abort();
    }
    return 0;
}
