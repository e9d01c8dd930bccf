// Points the registry stand-in at a file in a fresh temporary folder for the
// life of the object (QV_REGISTRY_FILE), and puts the old setting back after.
#pragma once

#include <string>

namespace qvtest {

class RegistrySandbox {
  public:
    RegistrySandbox();
    ~RegistrySandbox();
    RegistrySandbox(const RegistrySandbox&) = delete;
    RegistrySandbox& operator=(const RegistrySandbox&) = delete;

    // The temporary folder (removed with everything in it at the end).
    const std::string& folder() const { return folder_; }
    // The store's file inside it.
    const std::string& file() const { return file_; }
    // The file's bytes; empty when it does not exist.
    std::string contents() const;

  private:
    std::string folder_;
    std::string file_;
    std::string saved_;
    bool hadSaved_ = false;
};

} // namespace qvtest
