// The COM layer: reference counting, interface queries, aggregation, the class
// factory and the module's unload check.

#include "platform/com.h"
#include "support/NullAsio.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

using qvtest::NullAsio;

namespace {

constexpr IID kOtherIid = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

// Asks the one-entry template table for NullAsio's factory. It uses EXPECT rather than ASSERT
// because gtest's fatal assertions need a function that returns void. The caller owns the returned
// reference and must Release it.
IClassFactory* nullAsioFactory() {
    void* object = nullptr;
    EXPECT_EQ(CClassFactory::getClassObject(qvtest::nullAsioTemplates, 1, NullAsio::classId,
                                            IID_IClassFactory, &object),
              S_OK);
    return static_cast<IClassFactory*>(object);
}

// Makes a NullAsio through a fresh factory and releases the factory at once, so the caller holds
// exactly one reference on the object and no factory stays alive.
IASIO* createNullAsio() {
    IClassFactory* factory = nullAsioFactory();
    void* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, NullAsio::classId, &object), S_OK);
    factory->Release();
    return static_cast<IASIO*>(object);
}

// An outer object that aggregates an inner one: counts its references and
// records the interfaces it was asked for.
struct OuterUnknown final : IUnknown {
    // Refuses every interface but records each request, so a test can see which queries the
    // aggregated object passed on to its owner.
    HRESULT QV_STDCALL QueryInterface(REFIID iid, void** object) override {
        lastIid = iid;
        ++queries;
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG QV_STDCALL AddRef() override { return ++references; }
    // Frees nothing: the object lives on the test's stack, and the tests only read the count back.
    ULONG QV_STDCALL Release() override { return --references; }
    // Starts at 1 for the test's own hold, so a count of 1 means the inner object holds no
    // reference on its owner.
    ULONG references = 1;
    int queries = 0;
    IID lastIid{};
};

TEST(ComObject, ReferencesCountUpAndTheLastReleaseDestroys) {
    const int destroyedBefore = NullAsio::destroyed.load();
    const int32_t liveBefore = CBaseObject::objectsActive();

    IASIO* asio = createNullAsio();
    ASSERT_NE(asio, nullptr);
    EXPECT_EQ(CBaseObject::objectsActive(), liveBefore + 1); // the factory is gone already
    // AddRef and Release return the new count: 1 from creation, 2 after the AddRef, and back to 1.
    EXPECT_EQ(asio->AddRef(), 2u);
    EXPECT_EQ(asio->Release(), 1u);

    void* unknown = nullptr;
    ASSERT_EQ(asio->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_NE(unknown, static_cast<void*>(asio)); // the identity is the non-delegating side
    // The QueryInterface above added one, so this Release leaves only the reference from creation:
    // 1.
    EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 1u);

    // Nothing is destroyed until the reference from creation goes; the next Release takes the
    // count to 0 and destroys the object once.
    EXPECT_EQ(NullAsio::destroyed.load(), destroyedBefore);
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(NullAsio::destroyed.load(), destroyedBefore + 1);
    // The live-object count falls back too, so the unload check sees nothing left.
    EXPECT_EQ(CBaseObject::objectsActive(), liveBefore);
}

TEST(ComObject, QueryInterfaceRefusesUnknownInterfacesAndKeepsIdentity) {
    IASIO* asio = createNullAsio();
    ASSERT_NE(asio, nullptr);

    IID classIdOffByOne = NullAsio::classId;
    // Flips the lowest bit of the last byte. An id one bit away from the class id must still be
    // refused, so the comparison has to cover all sixteen bytes.
    classIdOffByOne.Data4[7] ^= 1;
    for (const IID& iid : {IID_IClassFactory, kOtherIid, classIdOffByOne}) {
        // A non-null start value shows that a refused query writes null into the out pointer
        // rather than leaving it as it was.
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(asio->QueryInterface(iid, &object), E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);
    }
    // A null out pointer is refused with E_POINTER whether or not the interface is known.
    EXPECT_EQ(asio->QueryInterface(NullAsio::classId, nullptr), E_POINTER);
    EXPECT_EQ(asio->QueryInterface(kOtherIid, nullptr), E_POINTER);

    // The refused queries added no reference.
    EXPECT_EQ(asio->AddRef(), 2u);
    EXPECT_EQ(asio->Release(), 1u);

    // Asking twice gives the same pointers, and the interface from the identity.
    void* unknownA = nullptr;
    void* unknownB = nullptr;
    void* again = nullptr;
    ASSERT_EQ(asio->QueryInterface(IID_IUnknown, &unknownA), S_OK);
    ASSERT_EQ(asio->QueryInterface(IID_IUnknown, &unknownB), S_OK);
    // Two queries for IUnknown give one pointer, each with its own reference; both are released
    // below.
    EXPECT_EQ(unknownA, unknownB);
    ASSERT_EQ(static_cast<IUnknown*>(unknownA)->QueryInterface(NullAsio::classId, &again), S_OK);
    // Asking the identity for the class interface gives back the very pointer the factory
    // returned.
    EXPECT_EQ(again, static_cast<void*>(asio));
    static_cast<IASIO*>(again)->Release();
    static_cast<IUnknown*>(unknownA)->Release();
    static_cast<IUnknown*>(unknownB)->Release();
    // The three successful queries were each released, so the reference from creation is the last
    // one and this Release reaches 0.
    EXPECT_EQ(asio->Release(), 0u);
}

TEST(ComObject, AnOuterUnknownIsHonoured) {
    const int32_t liveBefore = CBaseObject::objectsActive();
    const int destroyedBefore = NullAsio::destroyed.load();
    OuterUnknown outer;
    IClassFactory* factory = nullAsioFactory();

    // Aggregation must ask for the inner IUnknown.
    void* object = reinterpret_cast<void*>(0x1);
    // With an outer object, any id other than IID_IUnknown is refused with CLASS_E_NOAGGREGATION,
    // and the out pointer is nulled.
    EXPECT_EQ(factory->CreateInstance(&outer, NullAsio::classId, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);

    void* innerObject = nullptr;
    // Asking for IID_IUnknown yields the inner, non-delegating side, which the outer object owns.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &innerObject), S_OK);
    factory->Release();
    auto* inner = static_cast<IUnknown*>(innerObject);
    EXPECT_EQ(outer.references, 1u); // the inner side counts on itself

    // The inner side answers the interface; the interface's references go to the owner.
    void* asioObject = nullptr;
    ASSERT_EQ(inner->QueryInterface(NullAsio::classId, &asioObject), S_OK);
    auto* asio = static_cast<IASIO*>(asioObject);
    // Interfaces handed out through the inner side pass their counting to the outer object. The
    // query added 1 (to 2), the AddRef another (to 3), and the two Releases took it back to 1.
    EXPECT_EQ(outer.references, 2u);
    asio->AddRef();
    EXPECT_EQ(outer.references, 3u);
    asio->Release();
    asio->Release();
    EXPECT_EQ(outer.references, 1u);

    // Queries on the interface are the owner's.
    void* viaInterface = nullptr;
    // QueryInterface on the delegating interface goes to OuterUnknown, which refuses and records
    // the id, so queries counts 1.
    EXPECT_EQ(asio->QueryInterface(kOtherIid, &viaInterface), E_NOINTERFACE);
    EXPECT_EQ(outer.queries, 1);
    EXPECT_TRUE(outer.lastIid == kOtherIid);

    EXPECT_EQ(NullAsio::destroyed.load(), destroyedBefore);
    // Only releasing the inner side's own count destroys the object; the outer's count plays no
    // part in that.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(NullAsio::destroyed.load(), destroyedBefore + 1);
    EXPECT_EQ(CBaseObject::objectsActive(), liveBefore);
}

TEST(ComObject, TwoObjectsLiveIndependently) {
    const int destroyedBefore = NullAsio::destroyed.load();
    IASIO* a = createNullAsio();
    IASIO* b = createNullAsio();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    a->AddRef();
    // Releasing b to 0 destroys only b; a still holds 2, one from its creation and one from the
    // AddRef.
    EXPECT_EQ(b->Release(), 0u);
    EXPECT_EQ(NullAsio::destroyed.load(), destroyedBefore + 1);
    EXPECT_EQ(a->Release(), 1u);
    // a still answers calls after b was destroyed.
    EXPECT_EQ(a->start(), ASE_NotPresent);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(NullAsio::destroyed.load(), destroyedBefore + 2);
}

TEST(ComServer, CanUnloadOnlyWithoutObjectsFactoriesOrLocks) {
    // Precondition: the earlier tests left no object, factory or lock behind, and every later
    // check here counts from this state.
    ASSERT_EQ(comCanUnloadNow(), S_OK);

    IClassFactory* factory = nullAsioFactory();
    // A factory counts as a live object, so holding one alone blocks unloading.
    EXPECT_EQ(comCanUnloadNow(), S_FALSE); // a factory is a live object

    // The lock outlives the factory that took it, so a new factory is fetched to release it.
    EXPECT_EQ(factory->LockServer(1), S_OK);
    factory->Release();
    EXPECT_EQ(comCanUnloadNow(), S_FALSE); // the lock holds the module
    factory = nullAsioFactory();
    EXPECT_EQ(factory->LockServer(0), S_OK);
    factory->Release();
    EXPECT_EQ(comCanUnloadNow(), S_OK);

    IASIO* asio = createNullAsio();
    EXPECT_EQ(comCanUnloadNow(), S_FALSE);
    asio->Release();
    EXPECT_EQ(comCanUnloadNow(), S_OK);

    // An unlock without a lock does not hide a later lock.
    factory = nullAsioFactory();
    // An unlock with no lock held must not take the count below zero. If it did, the following
    // lock would only bring the count back to zero, and the module would look free to unload.
    factory->LockServer(0);
    factory->LockServer(1);
    factory->Release();
    EXPECT_EQ(comCanUnloadNow(), S_FALSE);
    // lockCount shows the count directly: one lock, and the earlier stray unlock left no trace.
    EXPECT_EQ(CClassFactory::lockCount(), 1);
    factory = nullAsioFactory();
    factory->LockServer(0);
    factory->Release();
    EXPECT_EQ(comCanUnloadNow(), S_OK);
}

TEST(ComServer, GetClassObjectAnswersOnlyItsClassAndFactoryInterfaces) {
    // A non-null start value shows that a refused request nulls the out pointer.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(
        CClassFactory::getClassObject(qvtest::nullAsioTemplates, 1, kOtherIid, IID_IClassFactory, &object),
        CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    // A known class with an unknown interface is refused with E_NOINTERFACE rather than with
    // class-not-available.
    EXPECT_EQ(
        CClassFactory::getClassObject(qvtest::nullAsioTemplates, 1, NullAsio::classId, kOtherIid, &object),
        E_NOINTERFACE);
    EXPECT_EQ(CClassFactory::getClassObject(qvtest::nullAsioTemplates, 1, NullAsio::classId,
                                            IID_IClassFactory, nullptr),
              E_POINTER);

    // The factory also answers IID_IUnknown, with the same pointer it gives for IID_IClassFactory,
    // as checked below.
    ASSERT_EQ(
        CClassFactory::getClassObject(qvtest::nullAsioTemplates, 1, NullAsio::classId, IID_IUnknown, &object),
        S_OK);
    auto* factory = static_cast<IClassFactory*>(object);
    void* asFactory = nullptr;
    ASSERT_EQ(factory->QueryInterface(IID_IClassFactory, &asFactory), S_OK);
    EXPECT_EQ(asFactory, object);
    EXPECT_EQ(factory->QueryInterface(kOtherIid, &asFactory), E_NOINTERFACE);
    // A null out pointer makes CreateInstance fail with E_POINTER.
    EXPECT_EQ(factory->CreateInstance(nullptr, NullAsio::classId, nullptr), E_POINTER);
    // The successful QueryInterface added one reference and the refused one added none, so the
    // counts run 1 then 0.
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(comCanUnloadNow(), S_OK);
}

// Create functions that fail in each way the factory must report.
CUnknown* failWithObject(IUnknown* outer, HRESULT* result) {
    *result = E_INVALIDARG;
    // Returns an object together with a failure code: the factory must report the code and free
    // the object.
    return new NullAsio(outer);
}
CUnknown* failWithoutObject(IUnknown*, HRESULT* result) {
    *result = E_NOTIMPL;
    return nullptr;
}
// Returns null and leaves the result untouched; the factory reports that as E_OUTOFMEMORY.
CUnknown* nullWithoutResult(IUnknown*, HRESULT*) {
    return nullptr;
}
// Exceptions must not cross the factory: std::bad_alloc becomes E_OUTOFMEMORY and any other
// exception becomes E_FAIL.
CUnknown* throwBadAlloc(IUnknown*, HRESULT*) {
    throw std::bad_alloc();
}
CUnknown* throwOther(IUnknown*, HRESULT*) {
    throw std::runtime_error("constructor failed");
}

TEST(ComServer, CreateFailuresReturnThroughTheFactoryAndLeaveNothingAlive) {
    struct Case {
        CUnknown* (*create)(IUnknown*, HRESULT*);
        HRESULT expected;
    };
    const Case cases[] = {
        {failWithObject, E_INVALIDARG}, {failWithoutObject, E_NOTIMPL}, {nullWithoutResult, E_OUTOFMEMORY},
        {throwBadAlloc, E_OUTOFMEMORY}, {throwOther, E_FAIL},
    };
    for (const Case& c : cases) {
        // A one-entry template table binds the class id to this case's create function.
        // getClassObject still succeeds, because the failure only shows at CreateInstance.
        const CFactoryTemplate failing[] = {{"Failing", &NullAsio::classId, c.create}};
        void* object = nullptr;
        ASSERT_EQ(CClassFactory::getClassObject(failing, 1, NullAsio::classId, IID_IClassFactory, &object),
                  S_OK);
        auto* factory = static_cast<IClassFactory*>(object);
        void* created = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(factory->CreateInstance(nullptr, NullAsio::classId, &created), c.expected);
        EXPECT_EQ(created, nullptr);
        factory->Release();
        // An object left alive would keep the unload check at S_FALSE, which is what
        // failWithObject's case is there to catch.
        EXPECT_EQ(comCanUnloadNow(), S_OK) << "object left alive";
    }
}

TEST(ComServer, AnInterfaceTheObjectRefusesFreesIt) {
    const int destroyedBefore = NullAsio::destroyed.load();
    IClassFactory* factory = nullAsioFactory();
    void* object = reinterpret_cast<void*>(0x1);
    // Refusing kOtherIid must free the object that was made, which the destroyed count shows.
    EXPECT_EQ(factory->CreateInstance(nullptr, kOtherIid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    factory->Release();
    EXPECT_EQ(NullAsio::destroyed.load(), destroyedBefore + 1);
    EXPECT_EQ(comCanUnloadNow(), S_OK);
}

TEST(Guid, TextFormRoundTripsAndRejectsMalformedText) {
    // guidToString writes upper-case hex inside braces; the parse below accepts lower case for the
    // same id.
    EXPECT_EQ(platform::guidToString(NullAsio::classId), "{5A1F0C3E-2B7D-4E91-8C64-D3A0B9F2E715}");
    GUID parsed{};
    ASSERT_TRUE(platform::guidFromString("{5a1f0c3e-2b7d-4e91-8c64-d3a0b9f2e715}", parsed));
    EXPECT_TRUE(parsed == NullAsio::classId);
    // Each rejected text breaks one rule: it is empty, lacks braces, is one digit short, is one
    // digit over, uses a wrong separator, holds a non-hex digit, or uses parentheses for braces.
    for (const char* bad :
         {"", "5A1F0C3E-2B7D-4E91-8C64-D3A0B9F2E715", "{5A1F0C3E-2B7D-4E91-8C64-D3A0B9F2E71}",
          "{5A1F0C3E-2B7D-4E91-8C64-D3A0B9F2E7150}", "{5A1F0C3E_2B7D-4E91-8C64-D3A0B9F2E715}",
          "{5A1F0C3E-2B7D-4E91-8C64-D3A0B9F2E7G5}", "(5A1F0C3E-2B7D-4E91-8C64-D3A0B9F2E715)"}) {
        // Starts from a known id, so the check can see that a failed parse leaves its output
        // untouched.
        GUID g = NullAsio::classId;
        EXPECT_FALSE(platform::guidFromString(bad, g)) << bad;
        EXPECT_TRUE(g == NullAsio::classId) << "changed by a failed parse: " << bad;
    }
}

} // namespace
