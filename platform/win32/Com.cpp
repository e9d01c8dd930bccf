// The host's side of object creation on Windows: the system's CoCreateInstance.

#include "platform/com.h"

#include "ComCreate.h"

namespace platform {

HRESULT comCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return win32::createInProcessObject(&clsid, outer, &iid, object);
}

} // namespace platform
