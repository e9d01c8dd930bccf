// The system's object creation, behind plain types: the object model's own
// declarations (platform/com.h) and the system's headers cannot meet in one
// source file.
#pragma once

#include <cstdint>

namespace platform::win32 {

// CoCreateInstance of an in-process server, the calling thread joined to a
// single-threaded apartment first when it is in none. clsid and iid point to
// 16-byte class and interface ids.
int32_t createInProcessObject(const void* clsid, void* outer, const void* iid, void** object);

} // namespace platform::win32
