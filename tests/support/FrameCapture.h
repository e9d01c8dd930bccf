// Reads the Ethernet frames that arrive on one interface of the namespace
// the calling thread runs in (make it inside TestHost::runInThread, or in the
// runner's namespace), filtered by EtherType. Frames the interface sends
// itself are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

class FrameCapture {
  public:
    FrameCapture(const std::string& device, uint16_t etherType);
    ~FrameCapture();
    FrameCapture(const FrameCapture&) = delete;
    FrameCapture& operator=(const FrameCapture&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    // The next frame (from the destination address on), waiting up to
    // timeoutMs; false when none came.
    bool receive(std::vector<uint8_t>& frame, int timeoutMs);

  private:
    int fd_ = -1;
    std::string error_;
};

} // namespace qvtest
