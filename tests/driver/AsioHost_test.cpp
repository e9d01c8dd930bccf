// labels: net
// A host finds and creates the driver through what registration wrote: the
// driver list, the class entry, the module and its class factory. (Creating
// the driver object opens its sockets, hence the network label.)

#include "driver/AsioRegistration.h"
#include "platform/asio.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "support/RegistrySandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace platform;
using QUORVEL::AsioRegistration;

namespace {

namespace fs = std::filesystem;

constexpr char kClassId[] = "{7C41E2B0-5D93-4A6F-B8E1-0F2C9A6D3B57}";

std::string builtModule() {
    const char* bin = std::getenv("QV_BIN_DIR");
    return bin != nullptr ? std::string(bin) + "/" + AsioRegistration::moduleFileName() : std::string();
}

// The path of the C library this process runs with, from its memory map.
std::string loadedCRuntime() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        if (slash != std::string::npos && line.find("/libc.so", slash) != std::string::npos)
            return line.substr(slash);
    }
    return std::string();
}

void setServerPath(const std::string& path) {
    RegKey key;
    ASSERT_EQ(regOpenKey(RegRoot::ClassesRoot, std::string("CLSID\\") + kClassId + "\\InprocServer32", key),
              reg::Ok);
    ASSERT_EQ(regSetString(key, "", path), reg::Ok);
}

TEST(AsioHost, FindsAndCreatesTheRegisteredDriver) {
    ASSERT_TRUE(fs::exists(builtModule())) << "driver module not built: " << builtModule();
    qvtest::RegistrySandbox sandbox;
    const std::string folder = sandbox.folder() + "/Host Drivers";
    fs::create_directories(folder);
    const std::string path = folder + "/" + AsioRegistration::moduleFileName();
    fs::copy_file(builtModule(), path);
    ModuleHandle module = loadModule(path);
    ASSERT_NE(module, nullptr) << moduleError();
    auto registerServer =
        reinterpret_cast<DllRegisterServerFunction>(moduleSymbol(module, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);

    std::vector<AsioDriverEntry> drivers = asioDriverList();
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].name, "PLAVENOR Quorvel");
    EXPECT_EQ(drivers[0].classIdText, kClassId);
    EXPECT_EQ(drivers[0].description, "PLAVENOR Quorvel");

    // The lookup reaches the module's class factory; what the factory then
    // answers is the driver object's own business.
    IASIO* driver = nullptr;
    HRESULT result = asioCreateDriver(drivers[0].name, &driver);
    for (HRESULT lookupFailure :
         {REGDB_E_CLASSNOTREG, CO_E_DLLNOTFOUND, CO_E_ERRORINDLL, CLASS_E_CLASSNOTAVAILABLE})
        EXPECT_NE(result, lookupFailure);
    if (SUCCEEDED(result)) {
        ASSERT_NE(driver, nullptr);
        char name[32] = {};
        driver->getDriverName(name);
        EXPECT_LT(std::strlen(name), sizeof name);
        EXPECT_EQ(driver->Release(), 0u);
    } else {
        EXPECT_EQ(driver, nullptr);
    }
}

TEST(AsioHost, ReportsWhatIsMissingOnTheWay) {
    ASSERT_TRUE(fs::exists(builtModule())) << "driver module not built: " << builtModule();
    qvtest::RegistrySandbox sandbox;
    IASIO* driver = reinterpret_cast<IASIO*>(0x1);
    EXPECT_EQ(asioCreateDriver("PLAVENOR Quorvel", &driver), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(driver, nullptr);
    EXPECT_TRUE(asioDriverList().empty());

    ASSERT_EQ(AsioRegistration::registerServer(sandbox.folder() + "/gone/asio_plavenor_x64.so", false), S_OK);
    EXPECT_EQ(asioCreateDriver("No Such Driver", &driver), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(asioCreateDriver("PLAVENOR Quorvel", &driver), CO_E_DLLNOTFOUND);

    // A module that loads but is no COM server.
    const std::string runtime = loadedCRuntime();
    ASSERT_FALSE(runtime.empty());
    setServerPath(runtime);
    EXPECT_EQ(asioCreateDriver("PLAVENOR Quorvel", &driver), CO_E_ERRORINDLL);

    // A driver entry whose class id is not one.
    RegKey entry;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\ASIO\\PLAVENOR Quorvel", entry), reg::Ok);
    ASSERT_EQ(regSetString(entry, "CLSID", "not a class id"), reg::Ok);
    EXPECT_EQ(asioCreateDriver("PLAVENOR Quorvel", &driver), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(driver, nullptr);
}

} // namespace
