#include "driver/AsioQuorvelFactory.h"

const CFactoryTemplate g_AsioQuorvelTemplates[] = {
    {"ASIOPLAVENOR", &CLSID_AsioQuorvel, createAsioQuorvel},
};
const int g_AsioQuorvelTemplateCount = 1;

// The driver object plugs in here: construct an AsioQuorvel for `outer` and
// return it. Until it exists the class can be found and its factory obtained,
// but creating an instance reports E_NOTIMPL.
CUnknown* createAsioQuorvel(IUnknown* /*outer*/, HRESULT* result) {
    if (result != nullptr) *result = E_NOTIMPL;
    return nullptr;
}
