// The small part of the component object model that an in-process driver and
// its hosts need: class ids, result codes, IUnknown and IClassFactory, the
// aggregation-capable CUnknown base with its module-wide live-object count, the
// class factory over a table of factory templates, and the host's side that
// creates an object from its registered module.
//
// The system's object model calls the IUnknown and IClassFactory slots and
// the module's exports with the standard calling convention (QV_STDCALL),
// which on 32-bit Windows differs from the compiler's default; everywhere else
// the marker is empty. The driver interface's own slots use the default
// convention, on both sides.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#if defined(_WIN32) && !defined(_WIN64)
#define QV_STDCALL __stdcall
#else
#define QV_STDCALL
#endif

// ---------------------------------------------------------------------------
// Basic types

using HRESULT = int32_t;
using ULONG = uint32_t; // 32 bits on both builds, as the interface defines it
using BOOL = int32_t;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}

// ---------------------------------------------------------------------------
// Result codes

constexpr HRESULT hresultOf(uint32_t code) {
    return static_cast<HRESULT>(code);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hresultOf(0x80004001u);
constexpr HRESULT E_NOINTERFACE = hresultOf(0x80004002u);
constexpr HRESULT E_POINTER = hresultOf(0x80004003u);
constexpr HRESULT E_FAIL = hresultOf(0x80004005u);
constexpr HRESULT E_UNEXPECTED = hresultOf(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = hresultOf(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = hresultOf(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = hresultOf(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hresultOf(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = hresultOf(0x80040154u);
constexpr HRESULT SELFREG_E_CLASS = hresultOf(0x80040201u);
constexpr HRESULT CO_E_DLLNOTFOUND = hresultOf(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = hresultOf(0x800401F9u);

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

// A system error number (as the registry returns it) as a result code.
constexpr HRESULT HRESULT_FROM_WIN32(int32_t code) {
    return code <= 0 ? code : hresultOf((static_cast<uint32_t>(code) & 0xFFFFu) | 0x80070000u);
}

// ---------------------------------------------------------------------------
// Interfaces. The destructors are protected and not virtual: a virtual
// destructor would add slots to the interface tables, and objects are destroyed
// through Release only.

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    virtual HRESULT QV_STDCALL QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG QV_STDCALL AddRef() = 0;
    virtual ULONG QV_STDCALL Release() = 0;

  protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT QV_STDCALL CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT QV_STDCALL LockServer(BOOL lock) = 0;

  protected:
    ~IClassFactory() = default;
};

// The IUnknown of an object's own identity. An aggregated object hands this
// side to its outer object only; every other interface delegates to the owner.
struct INonDelegatingUnknown {
    virtual HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

  protected:
    ~INonDelegatingUnknown() = default;
};

// ---------------------------------------------------------------------------
// Base classes of the in-process server

// Every object of the module (driver objects and class factories) counts
// itself while it lives; the module may be unloaded only when the count and the
// lock count are both zero.
class CBaseObject {
  public:
    explicit CBaseObject(const char* name);
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
    virtual ~CBaseObject();

    static int32_t objectsActive();
    const char* objectName() const { return name_; }

  private:
    const char* name_;
};

// The aggregation-capable IUnknown of an object. Its owner is the outer unknown
// handed to the create function, or the object's own non-delegating side when
// there is none. The reference count starts at 0; the last
// NonDelegatingRelease deletes the object.
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
  public:
    CUnknown(const char* name, IUnknown* outer);
    ~CUnknown() override;

    // The unknown that every delegating interface of the object forwards to.
    IUnknown* GetOwner() const { return owner_; }
    // The object's own IUnknown (the non-delegating side), without a reference.
    IUnknown* nonDelegatingUnknown() { return &inner_; }

    // IUnknown answers the non-delegating side; everything else E_NOINTERFACE.
    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

  protected:
    // Hands out an interface pointer with one added reference (through the
    // interface's own AddRef, so that an aggregated object counts on its owner).
    static HRESULT GetInterface(IUnknown* unknown, void** object);

  private:
    // The real IUnknown that stands for the non-delegating side.
    struct Inner final : IUnknown {
        explicit Inner(CUnknown* self) : self_(self) {}
        HRESULT QV_STDCALL QueryInterface(REFIID iid, void** object) override;
        ULONG QV_STDCALL AddRef() override;
        ULONG QV_STDCALL Release() override;
        CUnknown* self_;
    };

    Inner inner_;
    IUnknown* owner_;
    std::atomic<ULONG> references_{0};
};

// Implements an interface's three IUnknown slots by forwarding them to the
// owner unknown; place it in the public part of a class that derives from an
// interface and CUnknown.
#define QV_DECLARE_IUNKNOWN                                                                                  \
    HRESULT QV_STDCALL QueryInterface(REFIID iid, void** object) override {                                  \
        return GetOwner()->QueryInterface(iid, object);                                                      \
    }                                                                                                        \
    ULONG QV_STDCALL AddRef() override {                                                                     \
        return GetOwner()->AddRef();                                                                         \
    }                                                                                                        \
    ULONG QV_STDCALL Release() override {                                                                    \
        return GetOwner()->Release();                                                                        \
    }

// One creatable class of the module: its name, class id and create function.
// The create function returns the new object's CUnknown side (reference count
// 0) or null; a failure result stored through its second argument makes the
// factory delete the object and return that result.
struct CFactoryTemplate {
    const char* name;
    const CLSID* clsid;
    CUnknown* (*create)(IUnknown* outer, HRESULT* result);
};

class CClassFactory final : public IClassFactory, public CBaseObject {
  public:
    explicit CClassFactory(const CFactoryTemplate* factoryTemplate);

    HRESULT QV_STDCALL QueryInterface(REFIID iid, void** object) override;
    ULONG QV_STDCALL AddRef() override;
    ULONG QV_STDCALL Release() override;

    // An outer unknown is accepted only together with IID_IUnknown, as the
    // aggregation rule demands. Exceptions of the create function are caught
    // and returned as E_OUTOFMEMORY or E_FAIL.
    HRESULT QV_STDCALL CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT QV_STDCALL LockServer(BOOL lock) override;

    // What the module's DllGetClassObject does: a new factory for the template
    // whose class id matches, asked for iid.
    static HRESULT getClassObject(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID iid,
                                  void** object);
    static int32_t lockCount();

  private:
    ~CClassFactory() override = default;

    const CFactoryTemplate* template_;
    std::atomic<ULONG> references_{0};
};

// What the module's DllCanUnloadNow answers: S_OK when no object lives and no
// lock is held, else S_FALSE.
HRESULT comCanUnloadNow();

// The signatures of the module exports that a host and an installer call.
using DllGetClassObjectFunction = HRESULT(QV_STDCALL*)(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowFunction = HRESULT(QV_STDCALL*)();
using DllRegisterServerFunction = HRESULT(QV_STDCALL*)();

namespace platform {

// Class-id text in the registry's form: braced, upper-case hex,
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string guidToString(const GUID& guid);
// Reads that form (hex digits in either case); false when the text is not one.
bool guidFromString(const std::string& text, GUID& guid);

// Whether the file system that holds path tells names apart by case. Probed on
// the existing file: when the name with its letters' case swapped names the same
// file, the file system folds case. A path without letters, or one that does not
// exist, counts as case-sensitive.
bool pathIsCaseSensitive(const std::string& path);

// The host's side of object creation: reads the class entry's in-process
// module path from the registry stand-in (classes root, this process's view),
// loads the module (never unloaded), calls its DllGetClassObject for the class
// factory and the factory's CreateInstance. Results: REGDB_E_CLASSNOTREG when
// no class entry or module path is registered, CO_E_DLLNOTFOUND when the module
// does not load, CO_E_ERRORINDLL when it lacks the export, else the factory's.
HRESULT comCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object);

} // namespace platform
