#include "driver/AsioQuorvelFactory.h"

#include "driver/AsioQuorvelCom.h"

#include "platform/threads.h"

const CFactoryTemplate g_AsioQuorvelTemplates[] = {
    {"ASIOPLAVENOR", &CLSID_AsioQuorvel, createAsioQuorvel},
};
const int g_AsioQuorvelTemplateCount = 1;

// One driver object for `outer`; a construction failure comes back through result.
CUnknown* createAsioQuorvel(IUnknown* outer, HRESULT* result) {
    return AsioQuorvelCom::create(outer, result);
}

HRESULT asioQuorvelCanUnloadNow() {
    // A thread of the driver that is still to return into the module (one a
    // host released the driver on) holds it as much as a live object does.
    if (platform::moduleThreadsRunning() != 0) return S_FALSE;
    return comCanUnloadNow();
}
