#pragma once
// A test sink program that also answers the host's bare channel request (74)
// on its own port, as a real sink does, so a host's sink listing gets its
// channel words at once and the words show that it reached this sink.
#include "support/TestSinkProgram.h"

#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/SendBuffer.h"

#include <atomic>

namespace qvtest {

class ChannelSink : public TestSinkProgram {
  public:
    using TestSinkProgram::TestSinkProgram;
    ~ChannelSink() override { stop(); }
    std::atomic<int> channelRequests{0};

  protected:
    void onDatagram(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) override {
        if (!QUORVEL::messageIsValid(bytes, length) || QUORVEL::messageWord(bytes, length, 2) != 74) return;
        channelRequests.fetch_add(1);
        QUORVEL::SendBuffer answer(75, 1, config().sinkNumber, 0x75, port(), 7);
        answer.finish();
        socket().sendTo(answer.view(), sender);
    }
};

} // namespace qvtest
