// x is taken from the first arrival, so the sums stay small and the fit exact
// over long windows.

#include "support/ArrivalRate.h"

namespace qvtest {

void ArrivalRate::add(double seconds, double frames) {
    if (n_ == 0) {
        firstX_ = seconds;
        firstFrames_ = frames;
    }
    lastX_ = seconds;
    frames_ += frames;
    const double x = seconds - firstX_;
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

double ArrivalRate::countedPpm() const {
    if (n_ < 2 || span() <= 0 || nominal_ <= 0) return 0;
    return (framesAfterFirst() / span() / nominal_ - 1.0) * 1e6;
}

} // namespace qvtest
