/*
 * Drives a driver object through the calls a host makes. probe runs a short-lived instance through
 * its queries and releases it. open builds a second instance up to a running stream, and close
 * stops it and releases it. The driver's callbacks carry no context, so open publishes the host in
 * a file-wide atomic pointer that the static switch callback reads, and close clears that pointer
 * only if it still names this host. Each switch copies the host's prepared per-channel bytes into
 * the half the driver names and counts the switch.
 */
#include "ProbingHost.h"

#include <algorithm>
#include <cstring>

namespace qvtest {

namespace {

// The host that the context-free callbacks forward to. It is set just before createBuffers, and
// close swaps it back to null only while it still points at that host.
std::atomic<ProbingHost*> gStreaming{nullptr};

// The rates such a host asks every device about.
constexpr double kCommonRates[] = {4000,  5512,  8000,  9600,  11025, 12000, 16000,  22050,
                                   24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

// The host's request clamped to what the driver offers and rounded as its
// granularity says: a power of two for -1, a multiple of it from the minimum
// for a positive one, the preferred size for 0.
int32_t chooseFrames(int32_t wanted, int32_t lo, int32_t hi, int32_t preferred, int32_t granularity) {
    // Granularity 0 means the driver takes only its preferred size, so the request and the limits
    // play no part.
    if (granularity == 0) return preferred;
    int32_t n = std::clamp(wanted, lo, hi);
    if (granularity == -1) {
        int32_t p = 1;
        // Doubles up to the first power of two not below n, but stops once another doubling would
        // pass hi. For example, wanted 500 with lo 64 and hi 2048 gives p 512. The hi / 2 test
        // also keeps p from overflowing.
        while (p < n && p <= hi / 2)
            p *= 2;
        // The power of two can still lie below lo when lo is not one, so it is clamped again.
        n = std::clamp(p, lo, hi);
    } else if (granularity > 0) {
        // Rounds up to the next step counted from lo: lo 64, granularity 48 and n 100 give 64 +
        // ceil(36 / 48) * 48 = 112.
        n = lo + (n - lo + granularity - 1) / granularity * granularity;
        // Rounding up can pass hi, so the result is capped there.
        n = std::min(n, hi);
    }
    // Any negative granularity other than -1 leaves the clamped request as it is.
    return n;
}

} // namespace

ProbingHost::ProbingHost(std::function<IASIO*()> create) : create_(std::move(create)) {
    callbacks_.bufferSwitch = &ProbingHost::onSwitch;
    callbacks_.sampleRateDidChange = &ProbingHost::onRate;
    callbacks_.asioMessage = &ProbingHost::onMessage;
    // With no time-info switch set, the host takes the plain bufferSwitch form.
    callbacks_.bufferSwitchTimeInfo = nullptr;
}

ProbingHost::~ProbingHost() {
    // close stops and releases a driver that is still open and clears the callback pointer, so no
    // switch reaches a destroyed host.
    close();
}

// Sizes follow the container width, so the 32-bit containers with 16 to 24 significant bits still
// take 4 bytes. A result of 0 marks a type the host refuses, and open turns it into a failure.
uint32_t ProbingHost::bytesPerSample(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt16LSB:
    case ASIOSTInt16MSB:
        return 2;
    case ASIOSTInt24LSB:
    case ASIOSTInt24MSB:
        return 3;
    case ASIOSTInt32LSB:
    case ASIOSTInt32MSB:
    case ASIOSTFloat32LSB:
    case ASIOSTFloat32MSB:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24:
    case ASIOSTInt32MSB16:
    case ASIOSTInt32MSB18:
    case ASIOSTInt32MSB20:
    case ASIOSTInt32MSB24:
        return 4;
    case ASIOSTFloat64LSB:
    case ASIOSTFloat64MSB:
        return 8;
    default:
        return 0;
    }
}

// Keeps only the latest failure text and returns false, so callers can write return fail(...).
bool ProbingHost::fail(const std::string& text) {
    error_ = text;
    return false;
}

bool ProbingHost::probe() {
    // The probe uses a local instance, not driver_, so it leaves an open stream untouched. It is
    // released on every path after a successful create.
    IASIO* d = create_();
    if (d == nullptr) return fail("probe: create");
    if (d->init(nullptr) != ASIOTrue) {
        d->Release();
        return fail("probe: init");
    }
    int32_t in = 0, out = 0;
    d->getChannels(&in, &out);
    // Only the output count and channel 0's output type are kept from the probe's answers.
    probedOutputs_ = out;
    int32_t lo = 0, hi = 0, preferred = 0, granularity = 0;
    d->getBufferSize(&lo, &hi, &preferred, &granularity);
    for (double rate : kCommonRates)
        d->canSampleRate(rate);
    ASIOSampleRate rate = 0;
    d->getSampleRate(&rate);
    ASIOChannelInfo info = {};
    info.channel = 0;
    info.isInput = ASIOFalse;
    // probedType_ keeps its earlier value (initially -1) when the driver refuses channel info.
    if (d->getChannelInfo(&info) == ASE_OK) probedType_ = info.type;
    // Reset before asking about the input, so no field of the output answer carries into the
    // second request.
    info = {};
    info.channel = 0;
    info.isInput = ASIOTrue;
    d->getChannelInfo(&info);
    d->Release();
    return true;
}

bool ProbingHost::open(double rate, int32_t channels, int32_t frames) {
    // Closing first lets open be called again: a previous stream is stopped and its driver
    // released before a new instance is made.
    close();
    driver_ = create_();
    if (driver_ == nullptr) return fail("open: create");
    // On this and every later failure driver_ stays set, and close or the destructor releases it.
    if (driver_->init(nullptr) != ASIOTrue) return fail("open: init");
    int32_t in = 0, out = 0;
    driver_->getChannels(&in, &out);
    // Asking for more channels than the driver has fails here, before any rate or buffer call.
    if (out < channels) return fail("open: only " + std::to_string(out) + " outputs");
    if (driver_->canSampleRate(rate) != ASE_OK) return fail("open: canSampleRate");
    ASIOSampleRate now = 0;
    driver_->getSampleRate(&now);
    // The rate is set only when it differs, so a driver already at the rate never sees
    // setSampleRate.
    if (now != rate && driver_->setSampleRate(rate) != ASE_OK) return fail("open: setSampleRate");

    uint32_t sampleBytes = 0;
    for (int32_t c = 0; c < channels; ++c) {
        ASIOChannelInfo info = {};
        info.channel = c;
        info.isInput = ASIOFalse;
        if (driver_->getChannelInfo(&info) != ASE_OK) return fail("open: getChannelInfo");
        if (c == 0) openedType_ = info.type;
        // sampleBytes ends as the width of the last channel asked, and that one value sizes every
        // channel's copy through halfBytes_.
        sampleBytes = bytesPerSample(info.type);
        if (sampleBytes == 0) return fail("open: a sample type the host does not play");
    }

    int32_t lo = 0, hi = 0, preferred = 0, granularity = 0;
    if (driver_->getBufferSize(&lo, &hi, &preferred, &granularity) != ASE_OK)
        return fail("open: getBufferSize");
    // For example, a request of 500 frames with granularity -1 and limits 64 to 2048 becomes 512.
    frames_ = chooseFrames(frames, lo, hi, preferred, granularity);
    // Bytes of one buffer half per channel: 512 frames of a 4-byte type give 2048.
    halfBytes_ = static_cast<uint32_t>(frames_) * sampleBytes;

    // buffers_ is filled before createBuffers, which writes each channel's two half pointers into
    // it.
    buffers_.assign(static_cast<size_t>(channels), ASIOBufferInfo{});
    source_.assign(static_cast<size_t>(channels), std::vector<uint8_t>(halfBytes_));
    for (int32_t c = 0; c < channels; ++c) {
        buffers_[c] = {ASIOFalse, c, {nullptr, nullptr}};
        // Quiet 16-bit audio widened to the host's sample width.
        std::vector<uint8_t>& s = source_[static_cast<size_t>(c)];
        // The first byte of each sample is zero and the other bytes follow a pattern set by
        // position and channel. For example, with 2-byte samples, byte 1 of channel 0 is 1 * 29 +
        // 5 = 34.
        for (uint32_t i = 0; i < halfBytes_; ++i)
            s[i] =
                i % sampleBytes == 0 ? 0 : static_cast<uint8_t>(i * 29 + static_cast<uint32_t>(c) * 71 + 5);
    }
    // Published before createBuffers, so any switch the driver delivers from then on reaches this
    // host.
    gStreaming.store(this);
    if (driver_->createBuffers(buffers_.data(), channels, frames_, &callbacks_) != ASE_OK)
        return fail("open: createBuffers");
    int32_t inLatency = 0, outLatency = 0;
    driver_->getLatencies(&inLatency, &outLatency);
    // outputReady is asked once here, and only an ASE_OK answer makes each switch call it again.
    readyAfterSwitch_ = driver_->outputReady() == ASE_OK;
    if (driver_->start() != ASE_OK) return fail("open: start");
    // started_ lets close call stop only on a stream that really started.
    started_ = true;
    return true;
}

void ProbingHost::close() {
    // After the first call driver_ is null, so repeated calls skip the driver entirely.
    if (driver_ != nullptr) {
        // stop comes before disposeBuffers, so the driver no longer switches into buffers that are
        // being disposed.
        if (started_) driver_->stop();
        started_ = false;
        driver_->disposeBuffers();
        driver_->Release();
        driver_ = nullptr;
    }
    ProbingHost* self = this;
    // The compare-exchange leaves the pointer alone when another host has since been published, so
    // closing a stale host does not cut off the one that is streaming.
    gStreaming.compare_exchange_strong(self, nullptr);
}

void ProbingHost::bufferSwitch(int32_t half) {
    // half & 1 keeps the index at 0 or 1 whatever value the driver passes.
    for (size_t c = 0; c < buffers_.size(); ++c)
        std::memcpy(buffers_[c].buffers[half & 1], source_[c].data(), halfBytes_);
    if (readyAfterSwitch_) driver_->outputReady();
    // Counted after the copy, so switches() reports completed switches. It is atomic because the
    // test thread reads it.
    switches_.fetch_add(1);
}

void ProbingHost::onSwitch(int32_t half, ASIOBool) {
    // Switches that arrive while no host is published are dropped.
    if (ProbingHost* host = gStreaming.load()) host->bufferSwitch(half);
}

int32_t ProbingHost::onMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        // Answers 1 for the selectors this host lists as supported and 0 for the rest.
        return value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioResyncRequest ||
                       value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo ||
                       value == kAsioSupportsTimeCode
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    default:
        // Every other message, including the reset and resync requests themselves, is answered 0.
        return 0;
    }
}

} // namespace qvtest
