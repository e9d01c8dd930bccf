// The interface's records keep the other platform's layout (4-byte packing,
// 32-bit long), and IASIO's slots stand in the interface's order.

#include "platform/asio.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

// The record sizes and ASIOTime's two offsets are fixed by static_assert in
// the header; these are the field offsets it leaves open.
TEST(AsioRecords, FieldOffsetsMatchTheInterface) {
    EXPECT_EQ(offsetof(ASIOClockSource, name), 16u);
    EXPECT_EQ(offsetof(ASIOChannelInfo, type), 16u);
    EXPECT_EQ(offsetof(ASIOChannelInfo, name), 20u);
    EXPECT_EQ(offsetof(ASIOBufferInfo, buffers), 8u);
    EXPECT_EQ(offsetof(AsioTimeInfo, systemTime), 8u);
    EXPECT_EQ(offsetof(AsioTimeInfo, samplePosition), 16u);
    EXPECT_EQ(offsetof(AsioTimeInfo, sampleRate), 24u);
    EXPECT_EQ(offsetof(AsioTimeInfo, flags), 32u);
    EXPECT_EQ(offsetof(ASIOTimeCode, timeCodeSamples), 8u);
    EXPECT_EQ(offsetof(ASIOTimeCode, flags), 16u);
    EXPECT_EQ(offsetof(ASIOSamples, lo), 4u);
}

TEST(AsioRecords, CodesHaveTheInterfaceValues) {
    EXPECT_EQ(ASE_OK, 0);
    EXPECT_EQ(ASE_SUCCESS, 0x3F4847A0);
    EXPECT_EQ(ASE_NotPresent, -1000);
    EXPECT_EQ(ASE_HWMalfunction, -999);
    EXPECT_EQ(ASE_InvalidParameter, -998);
    EXPECT_EQ(ASE_InvalidMode, -997);
    EXPECT_EQ(ASE_NoClock, -995);
    EXPECT_EQ(ASE_NoMemory, -994);
    EXPECT_EQ(kSystemTimeValid | kSamplePositionValid | kSampleRateValid | kSpeedValid, 15u);
    EXPECT_EQ(kTcValid | kTcRunning | kTcSpeedValid, 0x103u);
}

// The slot of a virtual member function: this platform's ABI encodes a
// pointer to a virtual member as 1 + the byte offset of its table entry.
template <typename F> size_t slotOf(F member) {
    struct Encoded {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    } encoded{};
    static_assert(sizeof(member) == sizeof(encoded));
    std::memcpy(&encoded, &member, sizeof encoded);
    EXPECT_EQ(encoded.pointer & 1, 1u) << "not a virtual member";
    return (encoded.pointer - 1) / sizeof(void*);
}

TEST(AsioInterface, SlotsStandInTheInterfaceOrder) {
    EXPECT_EQ(slotOf(&IASIO::QueryInterface), 0u);
    EXPECT_EQ(slotOf(&IASIO::AddRef), 1u);
    EXPECT_EQ(slotOf(&IASIO::Release), 2u);
    EXPECT_EQ(slotOf(&IASIO::init), 3u);
    EXPECT_EQ(slotOf(&IASIO::getDriverName), 4u);
    EXPECT_EQ(slotOf(&IASIO::getDriverVersion), 5u);
    EXPECT_EQ(slotOf(&IASIO::getErrorMessage), 6u);
    EXPECT_EQ(slotOf(&IASIO::start), 7u);
    EXPECT_EQ(slotOf(&IASIO::stop), 8u);
    EXPECT_EQ(slotOf(&IASIO::getChannels), 9u);
    EXPECT_EQ(slotOf(&IASIO::getLatencies), 10u);
    EXPECT_EQ(slotOf(&IASIO::getBufferSize), 11u);
    EXPECT_EQ(slotOf(&IASIO::canSampleRate), 12u);
    EXPECT_EQ(slotOf(&IASIO::getSampleRate), 13u);
    EXPECT_EQ(slotOf(&IASIO::setSampleRate), 14u);
    EXPECT_EQ(slotOf(&IASIO::getClockSources), 15u);
    EXPECT_EQ(slotOf(&IASIO::setClockSource), 16u);
    EXPECT_EQ(slotOf(&IASIO::getSamplePosition), 17u);
    EXPECT_EQ(slotOf(&IASIO::getChannelInfo), 18u);
    EXPECT_EQ(slotOf(&IASIO::createBuffers), 19u);
    EXPECT_EQ(slotOf(&IASIO::disposeBuffers), 20u);
    EXPECT_EQ(slotOf(&IASIO::controlPanel), 21u);
    EXPECT_EQ(slotOf(&IASIO::future), 22u);
    EXPECT_EQ(slotOf(&IASIO::outputReady), 23u);
    EXPECT_EQ(slotOf(&IClassFactory::CreateInstance), 3u);
    EXPECT_EQ(slotOf(&IClassFactory::LockServer), 4u);
}

} // namespace
