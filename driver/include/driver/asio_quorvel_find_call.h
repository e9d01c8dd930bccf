#pragma once
// The interface of the driver-information object that the driver module's
// export DllQuorvelfind returns. Programs that bind the driver at run time use
// only this header; the order of the operations is part of the contract.
// Strings and the vector cross the module boundary by value, so caller and
// driver must be built with the same compiler and standard library.

#include <cstdint>
#include <string>
#include <vector>

namespace QUORVEL {

class asio_quorvel_find_call {
  public:
    // Slot 0: the caller that is done with the object deletes it.
    virtual ~asio_quorvel_find_call() = default;
    // Slot 1: the per-user settings file path.
    virtual std::string settingsPath() = 0;
    // Slot 2: the factory settings file beside the calling program.
    virtual std::string factorySettingsPath() = 0;
    // Slot 3: a copy of the product ids that discovery allows.
    virtual std::vector<uint64_t> productIds() = 0;
    // Slot 4: the own product id of a discovery.
    virtual uint64_t findValue() = 0;
    // Slot 5: the driver build's product tag as a 64-bit number.
    virtual uint64_t productTag() = 0;
    // Slot 6: the update-channel path, the base of the update addresses.
    virtual std::string updatePath() = 0;
    // Slot 7: the driver version name.
    virtual std::string versionName() = 0;
};

// The name of the export and its type: no arguments, a new object per call.
inline constexpr const char* kDllQuorvelfindName = "DllQuorvelfind";
using DllQuorvelfindFunction = asio_quorvel_find_call* (*)();

} // namespace QUORVEL
