/*
 * A do-nothing driver object for tests: the factory template builds it, each destruction bumps a
 * shared counter, and a query for its class id hands out its IASIO face.
 */
#include "support/NullAsio.h"

#include <cstring>
#include <new>

namespace qvtest {

std::atomic<int> NullAsio::destroyed{0};

const CFactoryTemplate nullAsioTemplates[] = {{"NullAsio", &NullAsio::classId, NullAsio::create}};

CUnknown* NullAsio::create(IUnknown* outer, HRESULT* result) {
    // Allocation failure yields null, and result is set only when the caller passed somewhere to
    // put it.
    NullAsio* object = new (std::nothrow) NullAsio(outer);
    if (object == nullptr && result != nullptr) *result = E_OUTOFMEMORY;
    return object;
}

NullAsio::NullAsio(IUnknown* outer) : CUnknown("NullAsio", outer) {}

NullAsio::~NullAsio() {
    destroyed.fetch_add(1);
}

HRESULT NullAsio::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == classId) return GetInterface(static_cast<IASIO*>(this), object);
    // Any other interface id falls through to the base class.
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

void NullAsio::getDriverName(char* name) {
    std::strcpy(name, "NullAsio");
}

void NullAsio::getErrorMessage(char* text) {
    text[0] = '\0';
}

} // namespace qvtest
