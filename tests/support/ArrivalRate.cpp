// x is taken from the first arrival, so the sums stay small and the fit exact
// over long windows.

#include "support/ArrivalRate.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qvtest {

void ArrivalRate::add(double seconds, double frames) {
    if (n_ == 0) {
        firstX_ = seconds;
        firstFrames_ = frames;
    }
    lastX_ = seconds;
    const double x = seconds - firstX_;
    // When this packet's first frame is due at the nominal rate: the frames
    // before it, from the first packet's start.
    const double due = nominal_ > 0 ? frames_ / nominal_ : 0;
    due_.push_back(due);
    lateness_.push_back(x - due);
    frames_ += frames;
    n_ += 1;
    sx_ += x;
    sy_ += frames_;
    sxx_ += x * x;
    sxy_ += x * frames_;
}

double ArrivalRate::fittedPpm() const {
    const double d = n_ * sxx_ - sx_ * sx_;
    if (n_ < 2 || d <= 0 || nominal_ <= 0) return 0;
    const double slope = (n_ * sxy_ - sx_ * sy_) / d;
    return (slope / nominal_ - 1.0) * 1e6;
}

double ArrivalRate::endsPpm(size_t endPackets) const {
    const size_t n = lateness_.size();
    if (n < 2 || nominal_ <= 0) return 0;
    const size_t count = std::max<size_t>(1, std::min(endPackets, n / 2));
    // The median lateness of a stretch, and when its middle packet was due.
    const auto median = [&](size_t from) {
        std::vector<double> l(lateness_.begin() + static_cast<std::ptrdiff_t>(from),
                              lateness_.begin() + static_cast<std::ptrdiff_t>(from + count));
        std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(count / 2), l.end());
        return std::make_pair(l[count / 2], due_[from + count / 2]);
    };
    const auto [lateA, dueA] = median(0);
    const auto [lateB, dueB] = median(n - count);
    const double nominalSpan = dueB - dueA;
    if (nominalSpan <= 0) return 0;
    // A sender e fast brings each packet e of its nominal time earlier.
    return (nominalSpan / (nominalSpan + lateB - lateA) - 1.0) * 1e6;
}

double ArrivalRate::countedPpm() const {
    if (n_ < 2 || span() <= 0 || nominal_ <= 0) return 0;
    return (framesAfterFirst() / span() / nominal_ - 1.0) * 1e6;
}

} // namespace qvtest
