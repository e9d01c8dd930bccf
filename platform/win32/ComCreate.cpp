#include "ComCreate.h"

#include <objbase.h>

namespace platform::win32 {

int32_t createInProcessObject(const void* clsid, void* outer, const void* iid, void** object) {
    // A driver registers the apartment model: created from a thread of no
    // apartment (or the multi-threaded one) the system would put it in an
    // apartment of its own and hand out a proxy that the interface has none
    // for. The thread joins a single-threaded apartment, as a host's window
    // thread is, and stays in it for the object's life.
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(joined) && joined != RPC_E_CHANGED_MODE) return joined;
    return CoCreateInstance(*static_cast<const CLSID*>(clsid), static_cast<IUnknown*>(outer),
                            CLSCTX_INPROC_SERVER, *static_cast<const IID*>(iid), object);
}

} // namespace platform::win32
