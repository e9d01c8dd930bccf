// Failure injection for tests: doubles of the system calls under the platform
// layer, linked into test programs only (platform/testing/CMakeLists.txt). The
// driver module, the configuration program and lodevane hold none of this;
// their platform layer calls the system as it stands.
//
// Each switch holds for the whole process until it is switched off.
#pragma once

#include <cstdint>

namespace platform::testing {

#if !defined(_WIN32)
// The next `count` datagram sends of the process fail with `error` (a
// platform::sockerr number) without sending; each system call counts once, so
// a batch that the layer sends in one call fails as a whole. count ~0u: every
// send until switched off with count 0. (The Windows build has no double of
// the sends: its tests that would need one are network tests, which it does
// not build.)
void injectSendErrors(uint32_t error, uint32_t count);
#endif

// After `writesBefore` more successful writes of the registry, every further
// write fails with reg::WriteFault and changes nothing. A negative value
// switches the failure off. The file-backed store counts a write of its file;
// the Windows backend each change of the system registry.
void injectRegistryWriteFailure(int32_t writesBefore);

} // namespace platform::testing
