/*
 * Drives one IASIO driver the way an audio host does and records what the driver does to it. At
 * construction each host claims a free slot in a process-wide table. The template for that slot
 * supplies callback functions that take no context and reach this host through gSlots. Any call
 * that arrives after dispose or release is counted as late. On a reset request, message may stop
 * or release at once, depending on the Reset mode, then sets resetPending_ and wakes the worker
 * thread. The worker runs afterReset, which creates and inits the driver again, and then sets
 * reinitDone_. lock_ and changed_ are shared by the worker, the driver's message call and the
 * waiting test.
 */
#include "AsioTestHost.h"

#include <cstring>

namespace qvtest {

namespace {

// Guards only the claiming and clearing of slots; the callbacks read gSlots without it.
std::mutex gSlotLock;
AsioTestHost* gSlots[AsioTestHost::kSlots] = {};

// A raw tick count, so a time point fits in an atomic int64; lastSwitch() turns it back.
int64_t ticks(std::chrono::steady_clock::time_point t) {
    return t.time_since_epoch().count();
}

} // namespace

// The callbacks of one slot: plain functions that find their host by the slot.
template <int N> struct AsioTestHostSlot {
    // Each callback first counts itself if the stream is already disposed, then forwards to the
    // host; N is fixed at compile time, so no context pointer is needed.
    static void onSwitch(int32_t half, ASIOBool) {
        gSlots[N]->countLate();
        gSlots[N]->bufferSwitch(half);
    }
    static ASIOTime* onSwitchTime(ASIOTime* time, int32_t half, ASIOBool) {
        gSlots[N]->countLate();
        gSlots[N]->bufferSwitch(half);
        return time;
    }
    static void onRate(ASIOSampleRate) { gSlots[N]->countLate(); }
    static int32_t onMessage(int32_t selector, int32_t value, void*, double*) {
        gSlots[N]->countLate();
        return gSlots[N]->message(selector, value);
    }
    // One table per instantiation, in ASIOCallbacks order: switch, rate change, message, switch
    // with time info.
    static inline ASIOCallbacks callbacks = {onSwitch, onRate, onMessage, onSwitchTime};
};

struct AsioTestHostCallbacks {
    static ASIOCallbacks* of(int slot) {
        // Exactly kSlots entries, so slot must be 0 to 3; a fifth slot would need its own
        // instantiation here.
        static ASIOCallbacks* table[AsioTestHost::kSlots] = {
            &AsioTestHostSlot<0>::callbacks, &AsioTestHostSlot<1>::callbacks, &AsioTestHostSlot<2>::callbacks,
            &AsioTestHostSlot<3>::callbacks};
        return table[slot];
    }
};

AsioTestHost::AsioTestHost(std::function<IASIO*()> create, Reset reset)
    : create_(std::move(create)), reset_(reset) {
    {
        std::lock_guard<std::mutex> guard(gSlotLock);
        // Takes the first free slot; when all are taken slot_ stays -1 and open() returns false.
        for (int i = 0; i < kSlots && slot_ < 0; ++i)
            if (gSlots[i] == nullptr) {
                gSlots[i] = this;
                slot_ = i;
            }
    }
    worker_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            // quit_ is checked first, so a pending reset is dropped once the destructor asks to
            // quit.
            changed_.wait(lock, [this] { return resetPending_ || quit_; });
            if (quit_) return;
            resetPending_ = false;
            // afterReset takes lock_ itself to store its result, so it must run unlocked.
            lock.unlock();
            afterReset();
            lock.lock();
            // Set true here and never cleared, so after the first reset waitReinit returns at
            // once.
            reinitDone_ = true;
            changed_.notify_all();
        }
    });
}

// The worker is joined before the stream stops, so it cannot create a driver afterwards; the slot
// is freed last, so callbacks during stop still find this host.
AsioTestHost::~AsioTestHost() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        quit_ = true;
    }
    changed_.notify_all();
    worker_.join();
    stopStream();
    releaseDriver();
    delete callbacks_;
    std::lock_guard<std::mutex> guard(gSlotLock);
    if (slot_ >= 0) gSlots[slot_] = nullptr;
}

bool AsioTestHost::open() {
    if (slot_ < 0) return false;
    driver_ = create_();
    if (driver_ == nullptr) return false;
    if (driver_->init(nullptr) == ASIOTrue) return true;
    // Zero-filled, so the text is empty if the driver writes nothing.
    char text[124] = {};
    driver_->getErrorMessage(text);
    std::lock_guard<std::mutex> lock(lock_);
    errorText_ = text;
    return false;
}

bool AsioTestHost::startStream(double rate, int32_t bufferFrames) {
    if (driver_ == nullptr) return false;
    int32_t inputs = 0, outputs = 0;
    if (driver_->getChannels(&inputs, &outputs) != ASE_OK || outputs < 2) return false;
    int32_t lo = 0, hi = 0, preferred = 0, step = 0;
    driver_->getBufferSize(&lo, &hi, &preferred, &step);
    if (driver_->canSampleRate(rate) != ASE_OK || driver_->setSampleRate(rate) != ASE_OK) return false;
    ASIOChannelInfo info = {};
    info.channel = 0;
    if (driver_->getChannelInfo(&info) != ASE_OK) return false;
    // Bytes per sample come from channel 0's type: 2, 3 or 8 for those types, 4 for any other. For
    // example, 256 frames of Int24 give halfBytes_ 768.
    const int32_t sampleBytes = info.type == ASIOSTInt16LSB     ? 2
                                : info.type == ASIOSTInt24LSB   ? 3
                                : info.type == ASIOSTFloat64LSB ? 8
                                                                : 4;
    buffers_.assign(2, ASIOBufferInfo{});
    for (int32_t c = 0; c < 2; ++c)
        buffers_[static_cast<size_t>(c)] = {ASIOFalse, c, {nullptr, nullptr}};
    halfBytes_ = bufferFrames * sampleBytes;
    // The callbacks on the heap, freed after the stream's dispose: a call
    // the driver makes through them afterwards reads freed memory.
    delete callbacks_;
    callbacks_ = new ASIOCallbacks(*AsioTestHostCallbacks::of(slot_));
    // Cleared before createBuffers, so callbacks of the new stream are not counted as late.
    disposed_ = false;
    if (driver_->createBuffers(buffers_.data(), 2, bufferFrames, callbacks_) != ASE_OK) return false;
    // Set once buffers exist, even if start then fails, so stopStream still disposes them.
    streaming_ = true;
    return driver_->start() == ASE_OK;
}

void AsioTestHost::stopStream() {
    if (driver_ == nullptr || !streaming_) return;
    driver_->stop();
    driver_->disposeBuffers();
    disposed_ = true;
    streaming_ = false;
    delete callbacks_;
    callbacks_ = nullptr;
}

void AsioTestHost::countLate() {
    if (disposed_.load()) lateCalls_.fetch_add(1);
}

void AsioTestHost::releaseDriver() {
    if (driver_ == nullptr) return;
    // driver_ is cleared and disposed_ set before Release, so a callback during Release counts as
    // late and a nested releaseDriver returns at once.
    IASIO* driver = driver_;
    driver_ = nullptr;
    disposed_ = true;
    driver->Release();
    if (afterRelease_) afterRelease_();
}

void AsioTestHost::bufferSwitch(int32_t half) {
    for (ASIOBufferInfo& b : buffers_)
        std::memset(b.buffers[half & 1], 0, static_cast<size_t>(halfBytes_));
    lastSwitch_.store(ticks(std::chrono::steady_clock::now()));
    // fetch_add returns the old count, so +1 is this switch's number from 1. With at 3, the hook
    // runs on the third switch only; at 0 never fires.
    if (switches_.fetch_add(1) + 1 == inSwitchAt_ && inSwitch_) inSwitch_();
}

int32_t AsioTestHost::message(int32_t selector, int32_t value) {
    switch (selector) {
    case kAsioSelectorSupported:
        if (value == kAsioResetRequest) {
            askedSupport_ = true;
            // The hook runs inside the driver's call, before the answer reaches it.
            if (reset_ == Reset::AskedSlowly && whileAsked_) whileAsked_();
            return reset_ != Reset::Unsupported ? 1 : 0;
        }
        return value == kAsioEngineVersion || value == kAsioSupportsTimeInfo ? 1 : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioResetRequest: {
        if (reset_ == Reset::Unsupported) return 0;
        // Stored before resets_ rises, so a waiter that sees the count can read the thread.
        resetThread_ = platform::currentThreadId();
        ++resets_;
        if (reset_ == Reset::Inside || reset_ == Reset::ReleaseInside) {
            // On the driver's thread, inside its call.
            stopStream();
            // afterReset then finds no driver to release and only creates a new one.
            if (reset_ == Reset::ReleaseInside) releaseDriver();
        }
        // Notified under the lock: the waiter may end this host the moment
        // it has the lock, while the driver's thread would still be here.
        std::lock_guard<std::mutex> lock(lock_);
        resetAt_ = std::chrono::steady_clock::now();
        resetPending_ = true;
        changed_.notify_all();
        return 1;
    }
    default:
        return 0;
    }
}

void AsioTestHost::afterReset() {
    // The host's own thread: end the stream, drop the driver, bring it up again.
    stopStream();
    releaseDriver();
    // Without create_, driver_ stays null and reinit_ ASIOFalse.
    driver_ = create_ ? create_() : nullptr;
    ASIOBool ready = ASIOFalse;
    char text[124] = {};
    if (driver_ != nullptr) {
        ready = driver_->init(nullptr);
        if (ready != ASIOTrue) driver_->getErrorMessage(text);
    }
    std::lock_guard<std::mutex> lock(lock_);
    reinit_ = ready;
    errorText_ = text;
}

bool AsioTestHost::waitReset(int timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    // True at once if a reset already came; false only when the time passes with none.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return resets_.load() > 0; });
}

bool AsioTestHost::waitReinit(int timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return reinitDone_; });
}

std::chrono::steady_clock::time_point AsioTestHost::lastSwitch() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastSwitch_.load()));
}

std::chrono::steady_clock::time_point AsioTestHost::resetAt() const {
    std::lock_guard<std::mutex> lock(lock_);
    return resetAt_;
}

ASIOBool AsioTestHost::reinitResult() const {
    std::lock_guard<std::mutex> lock(lock_);
    return reinit_;
}

std::string AsioTestHost::errorText() const {
    std::lock_guard<std::mutex> lock(lock_);
    return errorText_;
}

} // namespace qvtest
