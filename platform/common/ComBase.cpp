// The portable part of the object model: the base classes of the in-process
// server, the class factory and the class-id text form.

#include "platform/com.h"

#include "common/ComPaths.h"

#include <cstdio>
#include <new>

namespace {

// Number of CBaseObject instances alive across all threads; comCanUnloadNow needs it at zero.
std::atomic<int32_t> liveObjects{0};
// Number of LockServer(TRUE) calls not yet undone by LockServer(FALSE); the unlock loop keeps it
// from going below zero.
std::atomic<int32_t> serverLocks{0};

} // namespace

// ---------------------------------------------------------------------------
// CBaseObject

CBaseObject::CBaseObject(const char* name) : name_(name) {
    liveObjects.fetch_add(1);
}

CBaseObject::~CBaseObject() {
    liveObjects.fetch_sub(1);
}

int32_t CBaseObject::objectsActive() {
    return liveObjects.load();
}

// ---------------------------------------------------------------------------
// CUnknown

CUnknown::CUnknown(const char* name, IUnknown* outer)
    : CBaseObject(name), inner_(this), owner_(outer != nullptr ? outer : &inner_) {}

CUnknown::~CUnknown() = default;

// Only IID_IUnknown is answered, and with inner_, the non-delegating IUnknown, even when an outer
// object owns this one; any other id gets E_NOINTERFACE and a null *object.
HRESULT CUnknown::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) return GetInterface(&inner_, object);
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() {
    return references_.fetch_add(1) + 1;
}

ULONG CUnknown::NonDelegatingRelease() {
    // fetch_sub returns the old count, so left is the new one: a release from 1 gives 0 and
    // deletes the object.
    ULONG left = references_.fetch_sub(1) - 1;
    if (left == 0) {
        // A stray AddRef/Release pair during destruction must not delete twice.
        references_.store(1);
        delete this;
    }
    return left;
}

// Hands out the given pointer with one reference added, which the caller then owns.
HRESULT CUnknown::GetInterface(IUnknown* unknown, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = unknown;
    unknown->AddRef();
    return S_OK;
}

// Inner is the non-delegating IUnknown: its three calls go straight to the owning CUnknown and
// never to an outer object.
HRESULT QV_STDCALL CUnknown::Inner::QueryInterface(REFIID iid, void** object) {
    return self_->NonDelegatingQueryInterface(iid, object);
}
ULONG QV_STDCALL CUnknown::Inner::AddRef() {
    return self_->NonDelegatingAddRef();
}
ULONG QV_STDCALL CUnknown::Inner::Release() {
    return self_->NonDelegatingRelease();
}

// ---------------------------------------------------------------------------
// CClassFactory

CClassFactory::CClassFactory(const CFactoryTemplate* factoryTemplate)
    : CBaseObject("CClassFactory"), template_(factoryTemplate) {}

HRESULT QV_STDCALL CClassFactory::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG QV_STDCALL CClassFactory::AddRef() {
    return references_.fetch_add(1) + 1;
}

ULONG QV_STDCALL CClassFactory::Release() {
    ULONG left = references_.fetch_sub(1) - 1;
    // The factory deletes itself when its last reference goes.
    if (left == 0) delete this;
    return left;
}

// The template's create may report an error in result while still returning an object; exceptions
// from create become E_OUTOFMEMORY or E_FAIL instead of leaving the call.
HRESULT QV_STDCALL CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // An aggregating caller must ask for the inner object's own IUnknown.
    if (outer != nullptr && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;

    HRESULT result = S_OK;
    CUnknown* created = nullptr;
    try {
        created = template_->create(outer, &result);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    // A null object with a success code is taken as out of memory.
    if (created == nullptr) return FAILED(result) ? result : E_OUTOFMEMORY;

    // Hold the object while asking it, so that a refused interface frees it.
    created->NonDelegatingAddRef();
    if (SUCCEEDED(result)) result = created->NonDelegatingQueryInterface(iid, object);
    created->NonDelegatingRelease();
    if (FAILED(result)) *object = nullptr;
    return result;
}

HRESULT QV_STDCALL CClassFactory::LockServer(BOOL lock) {
    if (lock != 0) {
        serverLocks.fetch_add(1);
    } else {
        // An unlock without a lock is ignored rather than driving the count negative.
        int32_t current = serverLocks.load();
        // compare_exchange_weak reloads current when it fails, so the loop retries against the
        // latest count and stops at 0; e.g. two unlocks racing from 1 end at 0, not -1.
        while (current > 0 && !serverLocks.compare_exchange_weak(current, current - 1)) {
        }
    }
    return S_OK;
}

// Returns a new factory for the first template whose clsid matches, with one reference owned by
// the caller. Templates with a null clsid are skipped, and only IUnknown or IClassFactory may be
// asked for.
HRESULT CClassFactory::getClassObject(const CFactoryTemplate* templates, int count, REFCLSID clsid,
                                      REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    for (int i = 0; i < count; ++i) {
        if (templates[i].clsid == nullptr || *templates[i].clsid != clsid) continue;
        CClassFactory* factory = new (std::nothrow) CClassFactory(&templates[i]);
        if (factory == nullptr) return E_OUTOFMEMORY;
        factory->AddRef();
        *object = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

int32_t CClassFactory::lockCount() {
    return serverLocks.load();
}

// The server may unload only when no object is alive and no lock is held.
HRESULT comCanUnloadNow() {
    return (liveObjects.load() == 0 && serverLocks.load() == 0) ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// Helpers

namespace platform {

// Swaps the case of each ASCII letter, e.g. "/tmp/A" becomes "/TMP/a", and asks the backend
// whether both spellings name one file. A path with no letters counts as case-sensitive, and so
// does one the backend cannot look at, because pathsNameOneFile then returns false.
bool pathIsCaseSensitive(const std::string& path) {
    std::string swapped(path);
    bool letters = false;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            letters = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            letters = true;
        }
    }
    if (!letters) return true;
    return !pathsNameOneFile(path, swapped);
}

// The braced upper-case form is 38 characters plus the terminating null, so 40 bytes hold it.
std::string guidToString(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

namespace {

// Reads digits hex characters from pos, most significant first, e.g. "1F" gives 31; any non-hex
// character fails. The caller has already checked that pos + digits lies within text.
bool readHex(const std::string& text, size_t pos, size_t digits, uint32_t& value) {
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        char c = text[pos + i];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        value = value * 16 + static_cast<uint32_t>(d);
    }
    return true;
}

} // namespace

// Only the exact 38-character braced form is accepted, with hex digits in either case; guid is
// written only after every part has parsed.
bool guidFromString(const std::string& text, GUID& guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-')
        return false;
    GUID g{};
    uint32_t v = 0;
    if (!readHex(text, 1, 8, v)) return false;
    g.Data1 = v;
    if (!readHex(text, 10, 4, v)) return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!readHex(text, 15, 4, v)) return false;
    g.Data3 = static_cast<uint16_t>(v);
    // Start of each of the last eight bytes: two in the fourth group, after the dash at 19, and
    // six in the fifth, after the dash at 24.
    static const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, bytePos[i], 2, v)) return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    guid = g;
    return true;
}

} // namespace platform
