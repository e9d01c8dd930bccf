// Registration of the driver as a COM class and an ASIO driver, and its
// removal: the exact entries, what a second registration keeps and rewrites,
// a moved module, failures reported, and the module's own exports.

#include "driver/AsioQuorvelFactory.h"
#include "driver/AsioRegistration.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/testing/faults.h"
#include "support/RegistrySandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace platform;
using QUORVEL::AsioRegistration;

namespace {

namespace fs = std::filesystem;

// The class id as text; the first test checks that guidToString of CLSID_AsioQuorvel gives exactly
// this, so every key path built from it below matches what registration writes.
constexpr char kClassId[] = "{7C41E2B0-5D93-4A6F-B8E1-0F2C9A6D3B57}";
const std::string kClassKey = std::string("CLSID\\") + kClassId;
const std::string kServerKey = kClassKey + "\\InprocServer32";
constexpr char kDriverKey[] = "SOFTWARE\\ASIO\\PLAVENOR Quorvel";

// Walks one key depth first: it records the key, then each of its values, then recurses into each
// child. The empty path is the root itself, which is opened for its children but not recorded, so
// a dump starts at "HKCR\CLSID" rather than at "HKCR\". A failed open ends this call through
// ASSERT_EQ and records nothing further below it.
void dumpKey(RegRoot root, const std::string& prefix, const std::string& path,
             std::vector<std::string>& out) {
    RegKey key;
    ASSERT_EQ(regOpenKey(root, path, key), reg::Ok) << path;
    if (!path.empty()) {
        out.push_back(prefix + path);
        std::vector<std::string> names;
        regEnumValues(key, names);
        for (const std::string& name : names) {
            std::string value;
            regQueryString(key, name, value);
            // An unnamed default value shows as "@", so the class key's default value gives
            // "HKCR\CLSID\{7C41...} | @ = PLAVENOR Quorvel".
            out.push_back(prefix + path + " | " + (name.empty() ? "@" : name) + " = " + value);
        }
    }
    std::string child;
    // Children are enumerated by index until regEnumKey stops answering Ok, so they come in the
    // store's own order and not sorted.
    for (uint32_t i = 0; regEnumKey(key, i, child) == reg::Ok; ++i)
        dumpKey(root, prefix, path.empty() ? child : path + "\\" + child, out);
}

// Every key and value of this process's view, in store order.
std::vector<std::string> dump() {
    std::vector<std::string> out;
    // HKCR goes first and HKLM second, which is why the expected lists give all class lines before
    // any driver line.
    dumpKey(RegRoot::ClassesRoot, "HKCR\\", "", out);
    dumpKey(RegRoot::LocalMachine, "HKLM\\", "", out);
    return out;
}

// The complete dump after one registration at path, in dump order. Keys without values, such as
// "HKCR\CLSID" or "HKLM\SOFTWARE", appear as bare lines, so any extra key or value anywhere in the
// store breaks the equality.
std::vector<std::string> registeredAt(const std::string& path) {
    return {
        "HKCR\\CLSID",
        "HKCR\\" + kClassKey,
        "HKCR\\" + kClassKey + " | @ = PLAVENOR Quorvel",
        "HKCR\\" + kServerKey,
        "HKCR\\" + kServerKey + " | @ = " + path,
        "HKCR\\" + kServerKey + " | ThreadingModel = Apartment",
        "HKLM\\SOFTWARE",
        "HKLM\\SOFTWARE\\ASIO",
        std::string("HKLM\\") + kDriverKey,
        std::string("HKLM\\") + kDriverKey + " | CLSID = " + kClassId,
        std::string("HKLM\\") + kDriverKey + " | Description = PLAVENOR Quorvel",
    };
}

// Creates the key path from the root down when it is missing and sets one string value; an empty
// name sets the default value. Used to plant markers and leftovers that a later call must keep or
// remove.
void put(RegRoot root, const std::string& path, const std::string& name, const std::string& value) {
    RegKey rootKey, key;
    ASSERT_EQ(regOpenKey(root, "", rootKey), reg::Ok);
    ASSERT_EQ(regCreateKey(rootKey, path, key), reg::Ok);
    ASSERT_EQ(regSetString(key, name, value), reg::Ok);
}

// False both when the key is missing and when the key exists without that value.
bool has(RegRoot root, const std::string& path, const std::string& name) {
    RegKey key;
    std::string value;
    return regOpenKey(root, path, key) == reg::Ok && regQueryString(key, name, value) == reg::Ok;
}

TEST(AsioRegistration, WritesExactlyTheClassAndDriverEntries) {
    qvtest::RegistrySandbox sandbox;
    EXPECT_EQ(platform::guidToString(CLSID_AsioQuorvel), kClassId);
    ASSERT_EQ(AsioRegistration::registerServer("/opt/Drivers/asio_plavenor_x64.so", false), S_OK);
    EXPECT_EQ(dump(), registeredAt("/opt/Drivers/asio_plavenor_x64.so"));
}

TEST(AsioRegistration, ASecondRegistrationKeepsTheClassEntryAndRewritesTheDriverEntry) {
    qvtest::RegistrySandbox sandbox;
    const std::string path = "/opt/Drivers/asio_plavenor_x64.so";
    ASSERT_EQ(AsioRegistration::registerServer(path, false), S_OK);
    // One marker under the server key and one under the driver key; re-registering at the same
    // path must keep the first and drop the second, and must leave another driver's entry alone.
    put(RegRoot::ClassesRoot, kServerKey, "Marker", "class entry left alone");
    put(RegRoot::LocalMachine, kDriverKey, "Marker", "driver entry written anew");
    put(RegRoot::LocalMachine, "SOFTWARE\\ASIO\\Other Driver", "CLSID",
        "{00000000-0000-0000-0000-000000000000}");

    ASSERT_EQ(AsioRegistration::registerServer(path, false), S_OK);
    EXPECT_TRUE(has(RegRoot::ClassesRoot, kServerKey, "Marker"));
    EXPECT_FALSE(has(RegRoot::LocalMachine, kDriverKey, "Marker"));
    EXPECT_TRUE(has(RegRoot::LocalMachine, kDriverKey, "CLSID"));
    EXPECT_TRUE(has(RegRoot::LocalMachine, "SOFTWARE\\ASIO\\Other Driver", "CLSID"));
}

TEST(AsioRegistration, AMovedModuleReplacesTheWholeClassEntry) {
    qvtest::RegistrySandbox sandbox;
    ASSERT_EQ(AsioRegistration::registerServer("/old/place/asio_plavenor_x64.so", false), S_OK);
    // Leftovers of an older installation below the class entry.
    put(RegRoot::ClassesRoot, kClassKey + "\\Old\\Deeper", "x", "1");
    put(RegRoot::ClassesRoot, kClassKey + "\\Older", "", "2");

    // The new path makes registration delete the whole class key, the planted Old\Deeper and Older
    // subkeys included, so the dump equals a fresh registration.
    ASSERT_EQ(AsioRegistration::registerServer("/new/place/asio_plavenor_x64.so", false), S_OK);
    EXPECT_EQ(dump(), registeredAt("/new/place/asio_plavenor_x64.so"));
}

TEST(AsioRegistration, PathCaseIsKeptUnlessTheFileSystemFoldsIt) {
    qvtest::RegistrySandbox sandbox;
    // A case-sensitive file system: stored as it is, and another case is another module.
    ASSERT_EQ(AsioRegistration::registerServer("/Opt/Drivers/asio_plavenor_x64.so", false), S_OK);
    put(RegRoot::ClassesRoot, kServerKey, "Marker", "1");
    // With case folding off, "/Opt/Drivers" and "/opt/drivers" are different paths, so the class
    // entry is replaced and the marker goes with it.
    ASSERT_EQ(AsioRegistration::registerServer("/opt/drivers/asio_plavenor_x64.so", false), S_OK);
    EXPECT_EQ(dump(), registeredAt("/opt/drivers/asio_plavenor_x64.so"));

    // A case-folding file system: compared and stored lower-cased.
    ASSERT_EQ(AsioRegistration::registerServer("/Opt/Drivers/asio_plavenor_x64.so", true), S_OK);
    put(RegRoot::ClassesRoot, kServerKey, "Marker", "1");
    // With case folding on, both spellings lower-case to the same path, so the class entry and its
    // marker stay, and the stored default value is the lower-cased form.
    ASSERT_EQ(AsioRegistration::registerServer("/OPT/drivers/ASIO_plavenor_x64.so", true), S_OK);
    EXPECT_TRUE(has(RegRoot::ClassesRoot, kServerKey, "Marker"));
    RegKey key;
    std::string stored;
    ASSERT_EQ(regOpenKey(RegRoot::ClassesRoot, kServerKey, key), reg::Ok);
    EXPECT_EQ(regQueryString(key, "", stored), reg::Ok);
    EXPECT_EQ(stored, "/opt/drivers/asio_plavenor_x64.so");
}

TEST(AsioRegistration, UnregistrationRemovesBothEntriesAndNothingElse) {
    qvtest::RegistrySandbox sandbox;
    // Nothing registered: nothing happens, nothing is written.
    EXPECT_EQ(AsioRegistration::unregisterServer(), S_OK);
    // An empty contents string shows that unregistering with nothing registered left the store
    // file unwritten.
    EXPECT_EQ(sandbox.contents(), "");

    ASSERT_EQ(AsioRegistration::registerServer("/opt/asio_plavenor_x64.so", false), S_OK);
    put(RegRoot::ClassesRoot, kServerKey + "\\Extra", "", "below the class entry");
    put(RegRoot::LocalMachine, "SOFTWARE\\ASIO\\Other Driver", "CLSID", "x");
    EXPECT_EQ(AsioRegistration::unregisterServer(), S_OK);
    // Only the two entries go, the planted Extra subkey with the class key; the parent keys CLSID,
    // SOFTWARE and ASIO and the other driver stay.
    EXPECT_EQ(dump(), (std::vector<std::string>{
                          "HKCR\\CLSID",
                          "HKLM\\SOFTWARE",
                          "HKLM\\SOFTWARE\\ASIO",
                          "HKLM\\SOFTWARE\\ASIO\\Other Driver",
                          "HKLM\\SOFTWARE\\ASIO\\Other Driver | CLSID = x",
                      }));
    // A second removal of entries already gone still answers S_OK.
    EXPECT_EQ(AsioRegistration::unregisterServer(), S_OK);
}

// Step n makes the nth registry write fail. The first step that succeeds is one past the last
// write the call makes, so every write of the call is tried as the failing one, each in a fresh
// sandbox.
TEST(AsioRegistration, AFailedWriteAtAnyStepIsReported) {
    // Fresh registration, re-registration after a move, and unregistration:
    // each write in turn fails, and the call must say so.
    for (int step = 0;; ++step) {
        qvtest::RegistrySandbox sandbox;
        platform::testing::injectRegistryWriteFailure(step);
        HRESULT result = AsioRegistration::registerServer("/opt/asio_plavenor_x64.so", false);
        // The injection is reset before any check, so a failed expectation cannot leave it armed
        // for the next sandbox or test.
        platform::testing::injectRegistryWriteFailure(-1);
        if (result == S_OK) {
            // A fresh registration must have made at least eight writes before a step runs past
            // all of them.
            EXPECT_GE(step, 8) << "registration writes fewer entries than expected";
            break;
        }
        EXPECT_EQ(result, HRESULT_FROM_WIN32(reg::WriteFault)) << "step " << step;
        EXPECT_TRUE(FAILED(result));
    }
    for (int step = 0;; ++step) {
        qvtest::RegistrySandbox sandbox;
        // Registered outside the injection, so only the writes of the move itself are counted and
        // made to fail.
        ASSERT_EQ(AsioRegistration::registerServer("/old/asio_plavenor_x64.so", false), S_OK);
        platform::testing::injectRegistryWriteFailure(step);
        HRESULT moved = AsioRegistration::registerServer("/new/asio_plavenor_x64.so", false);
        platform::testing::injectRegistryWriteFailure(-1);
        if (moved == S_OK) break;
        EXPECT_EQ(moved, HRESULT_FROM_WIN32(reg::WriteFault)) << "step " << step;
    }
    for (int step = 0;; ++step) {
        qvtest::RegistrySandbox sandbox;
        ASSERT_EQ(AsioRegistration::registerServer("/opt/asio_plavenor_x64.so", false), S_OK);
        platform::testing::injectRegistryWriteFailure(step);
        HRESULT removed = AsioRegistration::unregisterServer();
        platform::testing::injectRegistryWriteFailure(-1);
        if (removed == S_OK) break;
        EXPECT_EQ(removed, HRESULT_FROM_WIN32(reg::WriteFault)) << "step " << step;
    }
}

TEST(AsioRegistration, AnUnreadableStoreFailsTheRegistration) {
    qvtest::RegistrySandbox sandbox;
    // Writing junk into the store file makes it unparsable.
    std::ofstream(sandbox.file()) << "not a store\n";
    EXPECT_EQ(AsioRegistration::registerServer("/opt/asio_plavenor_x64.so", false),
              HRESULT_FROM_WIN32(reg::BadDatabase));
    // The failed registration left the junk file exactly as it was.
    EXPECT_EQ(sandbox.contents(), "not a store\n");
    // An empty module path is refused with SELFREG_E_CLASS.
    EXPECT_EQ(AsioRegistration::registerServer("", false), SELFREG_E_CLASS);
}

// --- the module's exports -------------------------------------------------

std::string builtModule() {
    const char* bin = std::getenv("QV_BIN_DIR");
    // With QV_BIN_DIR unset the path is empty, so fs::exists is false and each module test stops
    // at its first ASSERT with the message.
    if (bin == nullptr) return std::string();
    return std::string(bin) + "/" + AsioRegistration::moduleFileName();
}

// A copy of the built module in its own folder, loaded; each copy is a module of its own.
struct ModuleCopy {
    // overwrite_existing lets a folder hold a copy again. A load failure leaves handle null, and
    // the tests check for that with moduleError.
    ModuleCopy(const std::string& folder, const std::string& fileName = AsioRegistration::moduleFileName()) {
        fs::create_directories(folder);
        path = folder + "/" + fileName;
        fs::copy_file(builtModule(), path, fs::copy_options::overwrite_existing);
        handle = loadModule(path);
    }
    template <typename F> F symbol(const char* name) {
        // Null when the module does not export the name.
        return reinterpret_cast<F>(moduleSymbol(handle, name));
    }
    std::string path;
    ModuleHandle handle = nullptr;
};

TEST(AsioRegistrationModule, RegistersItsOwnPathAsItIsAndFollowsAMove) {
    ASSERT_TRUE(fs::exists(builtModule())) << "driver module not built: " << builtModule();
    qvtest::RegistrySandbox sandbox;
    ModuleCopy first(sandbox.folder() + "/Drivers/First");
    ModuleCopy second(sandbox.folder() + "/Drivers/Second");
    ASSERT_NE(first.handle, nullptr) << moduleError();
    ASSERT_NE(second.handle, nullptr) << moduleError();
    auto registerFirst = first.symbol<DllRegisterServerFunction>("DllRegisterServer");
    auto registerSecond = second.symbol<DllRegisterServerFunction>("DllRegisterServer");
    auto unregisterSecond = second.symbol<DllRegisterServerFunction>("DllUnregisterServer");
    ASSERT_NE(registerFirst, nullptr);
    ASSERT_NE(registerSecond, nullptr);
    ASSERT_NE(unregisterSecond, nullptr);

    ASSERT_EQ(registerFirst(), S_OK);
    EXPECT_EQ(dump(), registeredAt(first.path)); // the mixed-case folder unchanged
    ASSERT_EQ(registerSecond(), S_OK);
    EXPECT_EQ(dump(), registeredAt(second.path));
    ASSERT_EQ(unregisterSecond(), S_OK);
    // Removing through the second copy leaves only the parent keys, with nothing left of the first
    // copy's registration either.
    EXPECT_EQ(dump(), (std::vector<std::string>{"HKCR\\CLSID", "HKLM\\SOFTWARE", "HKLM\\SOFTWARE\\ASIO"}));
}

TEST(AsioRegistrationModule, ReportsAStoreItCannotWriteAndARenamedModule) {
    ASSERT_TRUE(fs::exists(builtModule())) << "driver module not built: " << builtModule();
    qvtest::RegistrySandbox sandbox;
    ModuleCopy module(sandbox.folder() + "/ok");
    ASSERT_NE(module.handle, nullptr) << moduleError();
    auto registerServer = module.symbol<DllRegisterServerFunction>("DllRegisterServer");
    ASSERT_NE(registerServer, nullptr);

    // The store's folder would have to be made inside a regular file.
    std::ofstream(sandbox.folder() + "/plain-file") << "x";
    // The exported call reads the store location from QV_REGISTRY_FILE, so pointing it below a
    // plain file must give WriteFault.
    setenv("QV_REGISTRY_FILE", (sandbox.folder() + "/plain-file/registry.txt").c_str(), 1);
    EXPECT_EQ(registerServer(), HRESULT_FROM_WIN32(reg::WriteFault));
    // Points the store back at the sandbox file, so the renamed copy below writes where contents()
    // reads.
    setenv("QV_REGISTRY_FILE", sandbox.file().c_str(), 1);

    ModuleCopy renamed(sandbox.folder() + "/renamed", "asio_other_name.so");
    ASSERT_NE(renamed.handle, nullptr) << moduleError();
    auto registerRenamed = renamed.symbol<DllRegisterServerFunction>("DllRegisterServer");
    ASSERT_NE(registerRenamed, nullptr);
    // Under a file name other than moduleFileName the module refuses to register, and the empty
    // store shows nothing was written.
    EXPECT_EQ(registerRenamed(), SELFREG_E_CLASS);
    EXPECT_EQ(sandbox.contents(), "");
}

TEST(AsioRegistrationModule, ServesItsClassFactoryAndStaysWhileItIsHeldOrLocked) {
    ASSERT_TRUE(fs::exists(builtModule())) << "driver module not built: " << builtModule();
    qvtest::RegistrySandbox sandbox;
    ModuleCopy module(sandbox.folder() + "/m");
    ASSERT_NE(module.handle, nullptr) << moduleError();
    auto getClassObject = module.symbol<DllGetClassObjectFunction>("DllGetClassObject");
    auto canUnloadNow = module.symbol<DllCanUnloadNowFunction>("DllCanUnloadNow");
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);

    // Nothing is outstanding yet, so the module may be unloaded.
    EXPECT_EQ(canUnloadNow(), S_OK);
    void* object = nullptr;
    // IID_IUnknown passed as the class id: any id other than CLSID_AsioQuorvel finds no factory.
    EXPECT_EQ(getClassObject(IID_IUnknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(getClassObject(CLSID_AsioQuorvel, IID_IClassFactory, &object), S_OK);
    auto* factory = static_cast<IClassFactory*>(object);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    // The lock keeps the module held even after the factory's count drops to zero.
    EXPECT_EQ(factory->LockServer(1), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    // Asking for IID_IUnknown gives a factory too; it is the one that undoes the earlier lock.
    ASSERT_EQ(getClassObject(CLSID_AsioQuorvel, IID_IUnknown, &object), S_OK);
    factory = static_cast<IClassFactory*>(object);
    EXPECT_EQ(factory->LockServer(0), S_OK);
    factory->Release();
    // With the lock undone and the second factory released, nothing holds the module any more.
    EXPECT_EQ(canUnloadNow(), S_OK);
}

} // namespace
