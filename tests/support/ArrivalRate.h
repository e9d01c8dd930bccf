// The rate at which frames arrive, from the arrival time and size of each
// packet in a window: a least-squares line through the frames delivered so far
// against time, and a plain count of the frames that arrived over the span
// from the first packet to the last. Both in ppm against a nominal rate.
//
// The count leaves out the first packet's frames: they arrived at the span's
// start, so the span holds only the packets after it (counting them too adds
// one packet per span, 100 ppm for 1 ms packets over 10 s).
//
// Both move with the machine: a hold of the sender and its catch-up bend the
// line through the arrivals (a hold that emptied 70 ms of the target's buffer
// inside 20 s read 29 ppm off on a loaded machine), and the count moves with
// the lateness of its first and last packet (1 ms over 20 s is 50 ppm). The
// rate between the ends' median lateness moves with neither: each end is the
// median lateness against the nominal clock over a stretch of packets (2 s),
// which a hold shorter than half the stretch and the late arrivals around it
// do not move, and which averages the sender's own steps of rate inside it.
#pragma once

#include <cstddef>
#include <vector>

namespace qvtest {

class ArrivalRate {
  public:
    explicit ArrivalRate(double nominalFramesPerSecond) : nominal_(nominalFramesPerSecond) {}

    void add(double seconds, double frames);

    size_t packets() const { return static_cast<size_t>(n_); }
    // Seconds from the first arrival to the last.
    double span() const { return n_ > 0 ? lastX_ - firstX_ : 0; }
    // Frames that arrived after the first packet.
    double framesAfterFirst() const { return frames_ - firstFrames_; }
    // The rate against the nominal one, in ppm (0 with fewer than 2 packets).
    double fittedPpm() const;
    double countedPpm() const;
    // The rate between the ends' median lateness against the nominal clock,
    // over the first and the last `endPackets` packets.
    double endsPpm(size_t endPackets = 2000) const;

  private:
    double nominal_;
    double n_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
    double frames_ = 0, firstFrames_ = 0, firstX_ = 0, lastX_ = 0;
    // Each packet's lateness against the nominal clock: its arrival (from the
    // first) less the time the frames before it take at the nominal rate.
    std::vector<double> lateness_, due_;
};

} // namespace qvtest
