// The registry layer on the system registry itself: every call opens the
// key by its path below the root (classes root or local machine) in the view
// asked for, does its one operation and closes it again, so a RegKey stays a
// plain value as the contract has it. Result codes are the system's own.
// The changes go through RegistryWrites.h.

#include "platform/registry.h"

#include "RegistryWrites.h"
#include "Wide.h"

namespace platform {
namespace {

HKEY rootKey(RegRoot root) {
    return root == RegRoot::ClassesRoot ? HKEY_CLASSES_ROOT : HKEY_LOCAL_MACHINE;
}

REGSAM viewFlag(RegView view) {
    switch (view) {
    case RegView::View32:
        return KEY_WOW64_32KEY;
    case RegView::View64:
        return KEY_WOW64_64KEY;
    case RegView::Native:
    default:
        return 0;
    }
}

std::string join(const std::string& parent, const std::string& name) {
    if (parent.empty()) return name;
    if (name.empty()) return parent;
    return parent + "\\" + name;
}

// An open system key for one operation, closed with the object.
class OpenKey {
  public:
    OpenKey(const RegKey& key, REGSAM access) {
        if (!key.open) {
            result_ = reg::InvalidParameter;
            return;
        }
        result_ = static_cast<int32_t>(RegOpenKeyExW(rootKey(key.root), win32::wide(key.path).c_str(), 0,
                                                     access | viewFlag(key.view), &handle_));
    }
    ~OpenKey() {
        if (result_ == reg::Ok) RegCloseKey(handle_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    int32_t result() const { return result_; }
    HKEY get() const { return handle_; }

  private:
    HKEY handle_ = nullptr;
    int32_t result_ = reg::InvalidParameter;
};

} // namespace

// The store is the system's: it has no file.
std::string registryFilePath() {
    return std::string();
}

int32_t regOpenKey(RegRoot root, const std::string& path, RegKey& key, RegView view) {
    RegKey probe;
    probe.root = root;
    probe.view = view;
    probe.path = path;
    probe.open = true;
    OpenKey open(probe, KEY_READ);
    if (open.result() != reg::Ok) return open.result();
    key = probe;
    return reg::Ok;
}

int32_t regOpenKey(const RegKey& parent, const std::string& name, RegKey& key) {
    if (!parent.open) return reg::InvalidParameter;
    return regOpenKey(parent.root, join(parent.path, name), key, parent.view);
}

int32_t regCreateKey(const RegKey& parent, const std::string& name, RegKey& key) {
    if (!parent.open) return reg::InvalidParameter;
    const std::string path = join(parent.path, name);
    HKEY handle = nullptr;
    const LSTATUS result = win32::createRegistryKey(rootKey(parent.root), win32::wide(path),
                                                    KEY_READ | KEY_WRITE | viewFlag(parent.view), &handle);
    if (result != ERROR_SUCCESS) return static_cast<int32_t>(result);
    RegCloseKey(handle);
    key = parent;
    key.path = path;
    key.open = true;
    return reg::Ok;
}

void regCloseKey(RegKey& key) {
    key.open = false;
}

int32_t regSetString(const RegKey& key, const std::string& name, const std::string& value) {
    OpenKey open(key, KEY_SET_VALUE);
    if (open.result() != reg::Ok) return open.result();
    return static_cast<int32_t>(win32::setRegistryString(open.get(), win32::wide(name), win32::wide(value)));
}

int32_t regQueryString(const RegKey& key, const std::string& name, std::string& value) {
    OpenKey open(key, KEY_QUERY_VALUE);
    if (open.result() != reg::Ok) return open.result();
    const std::wstring valueName = win32::wide(name);
    std::wstring buffer(64, L'\0');
    for (;;) {
        DWORD type = 0;
        DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        const LSTATUS result = RegQueryValueExW(open.get(), valueName.c_str(), nullptr, &type,
                                                reinterpret_cast<BYTE*>(buffer.data()), &bytes);
        if (result == ERROR_MORE_DATA) {
            buffer.resize(bytes / sizeof(wchar_t) + 1);
            continue;
        }
        if (result != ERROR_SUCCESS) return static_cast<int32_t>(result);
        if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
        // The stored size may or may not count a terminating NUL.
        size_t length = bytes / sizeof(wchar_t);
        while (length > 0 && buffer[length - 1] == L'\0')
            --length;
        value = win32::utf8(buffer.data(), length);
        return reg::Ok;
    }
}

int32_t regDeleteValue(const RegKey& key, const std::string& name) {
    OpenKey open(key, KEY_SET_VALUE);
    if (open.result() != reg::Ok) return open.result();
    return static_cast<int32_t>(win32::deleteRegistryValue(open.get(), win32::wide(name)));
}

int32_t regEnumKey(const RegKey& key, uint32_t index, std::string& name) {
    OpenKey open(key, KEY_ENUMERATE_SUB_KEYS);
    if (open.result() != reg::Ok) return open.result();
    wchar_t buffer[256]; // a key name has at most 255 characters
    DWORD length = 256;
    const LSTATUS result =
        RegEnumKeyExW(open.get(), index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS) return static_cast<int32_t>(result);
    name = win32::utf8(buffer, length);
    return reg::Ok;
}

int32_t regEnumValues(const RegKey& key, std::vector<std::string>& names) {
    names.clear();
    OpenKey open(key, KEY_QUERY_VALUE);
    if (open.result() != reg::Ok) return open.result();
    std::wstring buffer(16384, L'\0'); // a value name has at most 16383 characters
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(buffer.size());
        const LSTATUS result =
            RegEnumValueW(open.get(), index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) return reg::Ok;
        if (result != ERROR_SUCCESS) return static_cast<int32_t>(result);
        names.push_back(win32::utf8(buffer.data(), length));
    }
}

// RegDeleteKeyExW refuses a key with subkeys (ERROR_ACCESS_DENIED).
int32_t regDeleteKey(const RegKey& parent, const std::string& name) {
    if (name.empty()) return reg::InvalidParameter;
    OpenKey open(parent, KEY_ENUMERATE_SUB_KEYS | DELETE);
    if (open.result() != reg::Ok) return open.result();
    return static_cast<int32_t>(
        win32::deleteRegistryKey(open.get(), win32::wide(name), viewFlag(parent.view)));
}

} // namespace platform
