// The driver's one creatable COM class: its class id, the factory template
// that the module's DllGetClassObject serves, and the create function that the
// driver object supplies.
#pragma once

#include "platform/asio.h"
#include "platform/com.h"

// {7C41E2B0-5D93-4A6F-B8E1-0F2C9A6D3B57}: the class id, which is also the
// interface id the driver object answers for IASIO.
constexpr CLSID CLSID_AsioQuorvel = {
    0x7c41e2b0, 0x5d93, 0x4a6f, {0xb8, 0xe1, 0x0f, 0x2c, 0x9a, 0x6d, 0x3b, 0x57}};

// The create function of the factory template: constructs one driver object
// for the outer unknown (null when not aggregated) and returns its CUnknown
// side with reference count 0. A failure is returned through result (the
// factory then deletes a returned object) or as null.
CUnknown* createAsioQuorvel(IUnknown* outer, HRESULT* result);

// The module's factory templates: one entry, class name "ASIOPLAVENOR".
extern const CFactoryTemplate g_AsioQuorvelTemplates[];
extern const int g_AsioQuorvelTemplateCount;

// What the module's DllCanUnloadNow answers: S_OK only when no object lives,
// no lock holds the server and no thread the module started still runs (a
// host that releases the driver from inside one of its calls does so on a
// thread of the driver, which returns into this module after the release and
// ends the driver's stream on its way out).
HRESULT asioQuorvelCanUnloadNow();
