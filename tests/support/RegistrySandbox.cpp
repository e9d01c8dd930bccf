/*
 * Creates a unique temporary folder, points QV_REGISTRY_FILE at a file inside it, and on
 * destruction restores the variable and removes the folder. Both ends reset any injected registry
 * write failure.
 */
#include "support/RegistrySandbox.h"

#include "platform/registry.h"
#include "platform/testing/faults.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtest {

RegistrySandbox::RegistrySandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvreg-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is held in a writable string.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    file_ = folder_ + "/registry.txt";
    if (const char* old = std::getenv("QV_REGISTRY_FILE")) {
        saved_ = old;
        hadSaved_ = true;
    }
    setenv("QV_REGISTRY_FILE", file_.c_str(), 1);
    platform::testing::injectRegistryWriteFailure(-1);
}

RegistrySandbox::~RegistrySandbox() {
    platform::testing::injectRegistryWriteFailure(-1);
    if (hadSaved_)
        setenv("QV_REGISTRY_FILE", saved_.c_str(), 1);
    else
        unsetenv("QV_REGISTRY_FILE");
    // Removal errors are ignored, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string RegistrySandbox::contents() const {
    // A missing file leaves the input stream failed, and the result comes out empty.
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace qvtest
