// The module's COM server exports: the class factory for hosts, the unload
// check, and self-registration for installers.

#include "driver/AsioQuorvelFactory.h"
#include "driver/AsioRegistration.h"
#include "platform/module.h"

namespace {
// An address inside this module, to find the module's own file.
const char moduleMarker = 0;
} // namespace

extern "C" QV_EXPORT HRESULT QV_STDCALL DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return CClassFactory::getClassObject(g_AsioQuorvelTemplates, g_AsioQuorvelTemplateCount, clsid, iid,
                                         object);
}

extern "C" QV_EXPORT HRESULT QV_STDCALL DllCanUnloadNow() {
    return asioQuorvelCanUnloadNow();
}

extern "C" QV_EXPORT HRESULT QV_STDCALL DllRegisterServer() {
    return QUORVEL::AsioRegistration::registerModuleAt(&moduleMarker);
}

extern "C" QV_EXPORT HRESULT QV_STDCALL DllUnregisterServer() {
    return QUORVEL::AsioRegistration::unregisterModuleAt(&moduleMarker);
}
