#include "driver/AsioQuorvelFactory.h"

#include "driver/AsioQuorvelCom.h"
#include "driver/HostNotifier.h"

const CFactoryTemplate g_AsioQuorvelTemplates[] = {
    {"ASIOPLAVENOR", &CLSID_AsioQuorvel, createAsioQuorvel},
};
const int g_AsioQuorvelTemplateCount = 1;

// One driver object for `outer`; a construction failure comes back through result.
CUnknown* createAsioQuorvel(IUnknown* outer, HRESULT* result) {
    return AsioQuorvelCom::create(outer, result);
}

HRESULT asioQuorvelCanUnloadNow() {
    if (HostNotifier::threadsAlive() != 0) return S_FALSE;
    return comCanUnloadNow();
}
