/*
 * Creates COM objects on POSIX through the registry store. The class id leads to the default value
 * of its CLSID\{guid}\InprocServer32 key under ClassesRoot. That value names a module to load and
 * search for DllGetClassObject. The class factory it returns makes the instance and is then
 * released. A separate helper tells whether two paths reach one file by comparing device and
 * inode.
 */
#include "platform/com.h"

#include "common/ComPaths.h"

#include "platform/module.h"
#include "platform/registry.h"

#include <sys/stat.h>

namespace platform {

// A hard link or a symbolic link to the same file counts as one file. If either stat fails, the
// answer is false.
bool pathsNameOneFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

HRESULT comCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;

    RegKey server;
    if (regOpenKey(RegRoot::ClassesRoot, "CLSID\\" + guidToString(clsid) + "\\InprocServer32", server) !=
        reg::Ok)
        return REGDB_E_CLASSNOTREG;
    std::string modulePath;
    // An empty value name reads the key's default value.
    int32_t read = regQueryString(server, "", modulePath);
    regCloseKey(server);
    if (read != reg::Ok || modulePath.empty()) return REGDB_E_CLASSNOTREG;

    ModuleHandle module = loadModule(modulePath);
    if (module == nullptr) return CO_E_DLLNOTFOUND;
    auto getClassObject =
        reinterpret_cast<DllGetClassObjectFunction>(moduleSymbol(module, "DllGetClassObject"));
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;

    IClassFactory* factory = nullptr;
    HRESULT result = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(result)) return result;
    // A factory call can report success yet leave the pointer null, so that case is checked
    // separately.
    if (factory == nullptr) return E_UNEXPECTED;
    result = factory->CreateInstance(outer, iid, object);
    // The factory is released whatever CreateInstance returned, so the caller is left holding only
    // what *object points to.
    factory->Release();
    return result;
}

} // namespace platform
