// Between the portable part of the object model (common/ComBase.cpp) and the
// backend of this system: the file-system question its case check asks.
#pragma once

#include <string>

namespace platform {

// Backend: whether both paths name the same existing file (false when either
// does not exist or cannot be looked at).
bool pathsNameOneFile(const std::string& a, const std::string& b);

} // namespace platform
