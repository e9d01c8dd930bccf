// A module's threads on Windows: each holds a reference on the module that
// contains this code from before it starts to its very last act, so a host
// that frees the module meanwhile (it released the driver and unloads it, or
// the process exits) cannot have the loader unmap code the thread still runs.

#include "platform/threads.h"

#include <windows.h>

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <utility>

namespace platform {
namespace {

// Also the address that names this module to GetModuleHandleExW.
std::atomic<int32_t> gRunning{0};

struct Start {
    std::function<void()> body;
    HMODULE module = nullptr;
};

// As with std::thread, an exception that leaves the body ends the process.
void runBody(std::function<void()>& body) noexcept {
    body();
}

DWORD WINAPI moduleThreadMain(void* parameter) {
    HMODULE module = nullptr;
    {
        std::unique_ptr<Start> start(static_cast<Start*>(parameter));
        module = start->module;
        runBody(start->body);
        // What the body held goes before the count says the thread ended.
    }
    gRunning.fetch_sub(1);
    // The last act: the module's reference goes with the thread, which does
    // not return into the module's code.
    FreeLibraryAndExitThread(module, 0);
}

} // namespace

ModuleThread::~ModuleThread() {
    if (handle_ != nullptr) std::terminate();
}

bool ModuleThread::start(std::function<void()> body) {
    if (handle_ != nullptr || !body) return false;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&gRunning),
                            &module))
        return false;
    auto* start = new (std::nothrow) Start{std::move(body), module};
    if (start == nullptr) {
        FreeLibrary(module);
        return false;
    }
    gRunning.fetch_add(1);
    // Suspended until this object holds the thread, so that isCurrent
    // answers from the body's first instruction on.
    DWORD id = 0;
    HANDLE handle = CreateThread(nullptr, 0, moduleThreadMain, start, CREATE_SUSPENDED, &id);
    if (handle == nullptr) {
        gRunning.fetch_sub(1);
        delete start;
        FreeLibrary(module);
        return false;
    }
    handle_ = handle;
    id_ = id;
    ResumeThread(handle);
    return true;
}

bool ModuleThread::joinable() const {
    return handle_ != nullptr;
}

bool ModuleThread::isCurrent() const {
    return handle_ != nullptr && id_ == GetCurrentThreadId();
}

void ModuleThread::join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    detach();
}

void ModuleThread::detach() {
    if (handle_ == nullptr) return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    id_ = 0;
}

int32_t moduleThreadsRunning() {
    return gRunning.load();
}

} // namespace platform
