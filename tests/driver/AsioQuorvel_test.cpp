// labels: net root threaded
// The driver object's life: its settings file, the process-control exchange
// with a fake peer on [::1]:19639 (in a namespace of the test's own), the
// timer resolution, two objects at once, and the COM side.

#include "driver/AsioCallBoundary.h"
#include "driver/AsioQuorvel.h"
#include "driver/AsioQuorvelCom.h"
#include "driver/AsioQuorvelFactory.h"
#include "support/DriverFolders.h"
#include "support/TestHost.h"

#include "platform/com.h"
#include "platform/process.h"
#include "platform/timer.h"
#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/message/UdpRequest.h"
#include "vorpa/Err.h"
#include "vorpa/LogSink.h"
#include "vorpa/LogTarget.h"
#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

using QUORVEL::MessageHeader;
using qvtest::DriverFolders;

namespace {

// The process-control peer: records every request and, when answering,
// acknowledges it at once.
class ProcessPeer {
  public:
    explicit ProcessPeer(bool answer) : answer_(answer) {
        VORPA::IPAddress bind = VORPA::IPAddress::loopback(QUORVEL::kRequestPairPort);
        ok_ = socket_.open() && socket_.bind(bind);
        thread_ = std::thread([this] { run(); });
    }
    ~ProcessPeer() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return ok_; }
    std::vector<MessageHeader> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
    }
    // Waits a little for late datagrams of a sender that does not wait.
    std::vector<MessageHeader> settle(size_t expected) {
        for (int i = 0; i < 100 && received().size() < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return received();
    }

  private:
    void run() {
        while (!stop_) {
            if (socket_.waitReadable(PicoTime::fromMilliseconds(5)) != 2) continue;
            VORPA::ByteBuffer in;
            VORPA::IPAddress from;
            if (!socket_.Socket::receiveFrom(in, from) || in.size() != 16) continue;
            MessageHeader h;
            std::memcpy(&h, in.data(), 16);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(h);
            }
            if (!answer_) continue;
            MessageHeader a;
            a.command = static_cast<uint16_t>(h.command + 1);
            uint8_t bytes[16];
            std::memcpy(bytes, &a, 16);
            socket_.Socket::sendTo(VORPA::BufferCS_const(bytes, 16), from, true);
        }
    }
    bool answer_;
    VORPA::UDPV6 socket_;
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<MessageHeader> received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class DriverObject : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = qvtest::TestHost::create(&why_);
        times_.protocol.requestPairWait = PicoTime::fromMilliseconds(20);
    }

    void factory(const std::string& text) { DriverFolders::write(folders_.factoryPath(), text); }

    std::unique_ptr<qvtest::TestHost> host_;
    std::string why_;
    DriverFolders folders_;
    // The times of the driver objects the case makes.
    DriverTimes times_;
};

void expectAnnouncement(const MessageHeader& h, uint16_t flags) {
    EXPECT_EQ(h.magic, 100);
    EXPECT_EQ(h.length, 16);
    EXPECT_EQ(h.command, 0x800A);
    EXPECT_EQ(h.flags, flags);
    EXPECT_EQ(h.value64(), platform::currentProcessId());
}

void expectCores(const MessageHeader& h, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3) {
    EXPECT_EQ(h.command, 0x8008);
    EXPECT_EQ(h.flags, flags);
    EXPECT_EQ(h.param[0], p0);
    EXPECT_EQ(h.param[1], p1);
    EXPECT_EQ(h.param[2], p2);
    EXPECT_EQ(h.param[3], p3);
}

TEST_F(DriverObject, ReadsTheFactoryFileWhenThereIsNoOtherAndWritesNothing) {
    if (!host_) GTEST_SKIP() << why_;
    factory("Version=5\r\nSyncBufferCount=9\r\n");
    host_->runInThread([&] {
        AsioQuorvel driver(folders_.driverFolder());
        EXPECT_EQ(driver.settingsPath(), folders_.factoryPath());
        EXPECT_FALSE(driver.userFileExists());
        EXPECT_EQ(driver.settings().syncBufferCount, 9u);
        EXPECT_EQ(driver.configProgramPath(), folders_.driverFolder() + "quorvel_asio_configura");
        EXPECT_TRUE(driver.sessionSocketReady());
        EXPECT_FALSE(driver.processControlAnnounced());
    });
    EXPECT_FALSE(DriverFolders::exists(folders_.userPath()));
    EXPECT_EQ(DriverFolders::read(folders_.factoryPath()), "Version=5\r\nSyncBufferCount=9\r\n");
}

TEST_F(DriverObject, TakesTheNamedFileAndCopiesTheFactoryValuesOverIt) {
    if (!host_) GTEST_SKIP() << why_;
    const std::string named = folders_.root() + "/named.inf";
    factory("Version=5\r\nSyncBufferCount=9\r\n");
    DriverFolders::write(folders_.driverFolder() + "lodevane.inf", "Lodevane=" + named + "\r\n");
    DriverFolders::write(named, "Version=4\r\nSyncBufferCount=3\r\n");
    host_->runInThread([&] {
        AsioQuorvel driver(folders_.driverFolder());
        EXPECT_EQ(driver.settingsPath(), named);
        EXPECT_TRUE(driver.factoryCopied());
        EXPECT_EQ(driver.settings().syncBufferCount, 9u);
        // controlPanel rereads the same path.
        DriverFolders::write(named, "SyncBufferCount=2\r\n");
        EXPECT_TRUE(driver.loadSettings());
        EXPECT_EQ(driver.settings().syncBufferCount, 2u);
    });
}

// Acknowledged: one of each request on creation, the releasing pair on
// destruction.
TEST_F(DriverObject, ProcessControlWithAcknowledgement) {
    if (!host_) GTEST_SKIP() << why_;
    // The peer answers every request: a wait for its answer that only a hang
    // runs out, so a late answer on a loaded machine never makes a resend that
    // the counts below would see.
    times_.protocol.requestPairWait = PicoTime::fromSeconds(60);
    factory("CpuOther=2-5\r\nAckProcessctl=enable\r\n");
    host_->runInThread([&] {
        ProcessPeer peer(true);
        ASSERT_TRUE(peer.ok());
        auto driver = std::make_unique<AsioQuorvel>(folders_.driverFolder(), times_);
        EXPECT_TRUE(driver->processControlAnnounced());
        std::vector<MessageHeader> got = peer.received();
        ASSERT_EQ(got.size(), 2u);
        expectAnnouncement(got[0], 2);
        // CpuSend unset and ThredMode without 0x10: the CpuOther range alone.
        expectCores(got[1], 2, 0xFFFF, 1, 2, 4);
        peer.clear();
        driver.reset();
        got = peer.received();
        ASSERT_EQ(got.size(), 2u);
        expectAnnouncement(got[0], 0);
        expectCores(got[1], 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF);
    });
}

// Not acknowledged: each request goes out once, answered or not, and neither
// end of the object waits.
TEST_F(DriverObject, ProcessControlWithoutAcknowledgement) {
    if (!host_) GTEST_SKIP() << why_;
    factory("CpuSend=3\r\nThredMode=17\r\n");
    host_->runInThread([&] {
        ProcessPeer peer(false);
        ASSERT_TRUE(peer.ok());
        auto driver = std::make_unique<AsioQuorvel>(folders_.driverFolder(), times_);
        std::vector<MessageHeader> got = peer.settle(2);
        ASSERT_EQ(got.size(), 2u);
        expectAnnouncement(got[0], 2);
        expectCores(got[1], 2, 3, 1, 0xFFFF, 0xFFFF);
        peer.clear();
        driver.reset();
        got = peer.settle(2);
        ASSERT_EQ(got.size(), 2u);
        expectCores(got[1], 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF);
    });
}

// No core named for the peer: no exchange at either end.
TEST_F(DriverObject, NoProcessControlWithoutCores) {
    if (!host_) GTEST_SKIP() << why_;
    for (const char* text : {"ThredMode=16\r\n", "CpuSend=3\r\n", "CpuOther=5-2\r\n"}) {
        SCOPED_TRACE(text);
        factory(text);
        host_->runInThread([&] {
            ProcessPeer peer(true);
            ASSERT_TRUE(peer.ok());
            { AsioQuorvel driver(folders_.driverFolder()); }
            EXPECT_TRUE(peer.settle(0).empty());
        });
    }
}

// A silent peer with acknowledgement on: the announcement is repeated until
// the (shortened) bound, the core message never goes out, and the object is
// made all the same.
TEST_F(DriverObject, SilentPeerCostsOnlyTheBound) {
    if (!host_) GTEST_SKIP() << why_;
    times_.protocol.requestPairLimit = PicoTime::fromMilliseconds(200);
    factory("CpuOther=1\r\nAckProcessctl=enable\r\n");
    host_->runInThread([&] {
        ProcessPeer peer(false);
        ASSERT_TRUE(peer.ok());
        auto driver = std::make_unique<AsioQuorvel>(folders_.driverFolder(), times_);
        std::vector<MessageHeader> got = peer.settle(2);
        ASSERT_GE(got.size(), 2u);
        for (const MessageHeader& h : got)
            EXPECT_EQ(h.command, 0x800A);
        peer.clear();
        driver.reset();
        for (const MessageHeader& h : peer.settle(1))
            EXPECT_EQ(h.command, 0x800A);
    });
}

// A peer that was told about the process is released even when the settings
// reloaded since then name no cores.
TEST_F(DriverObject, ReleasesWhatItAnnouncedAfterAReload) {
    if (!host_) GTEST_SKIP() << why_;
    factory("CpuOther=2\r\n");
    host_->runInThread([&] {
        ProcessPeer peer(false);
        ASSERT_TRUE(peer.ok());
        auto driver = std::make_unique<AsioQuorvel>(folders_.driverFolder(), times_);
        peer.settle(2);
        factory("Other=1\r\n");
        ASSERT_TRUE(driver->loadSettings());
        EXPECT_FALSE(driver->settings().wantsProcessControl());
        peer.clear();
        driver.reset();
        const std::vector<MessageHeader> got = peer.settle(2);
        ASSERT_EQ(got.size(), 2u);
        expectCores(got[1], 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF);
    });
}

TEST_F(DriverObject, TimerResolutionIsRaisedForTheObjectsLife) {
    if (!host_) GTEST_SKIP() << why_;
    factory("");
    // A file of the test's own in place of the system's wake-latency device:
    // the request is written once and held while the object lives.
    const std::string device = folders_.driverFolder() + "wake-latency";
    DriverFolders::write(device, "");
    platform::setWakeLatencyDevice(device);
    host_->runInThread([&] {
        const uint64_t begins = platform::timerBeginCount();
        const uint64_t ends = platform::timerEndCount();
        {
            AsioQuorvel driver(folders_.driverFolder());
            EXPECT_EQ(platform::timerBeginCount(), begins + 1);
            EXPECT_EQ(platform::timerEndCount(), ends);
            EXPECT_TRUE(platform::wakeLatencyHeld());
        }
        EXPECT_EQ(platform::timerEndCount(), ends + 1);
        EXPECT_FALSE(platform::wakeLatencyHeld());
    });
    platform::setWakeLatencyDevice("");
    std::ifstream in(device, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, std::string(4, '\0'));
}

// Two objects made at once on two threads, one released while the other goes
// on logging: the process-wide log sender that the second one replaced is
// still there for anybody holding it.
TEST_F(DriverObject, TwoObjectsAtOnce) {
    if (!host_) GTEST_SKIP() << why_;
    factory("Debug=debug\r\nCpuOther=1\r\n");
    host_->runInThread([&] {
        ProcessPeer peer(true);
        ASSERT_TRUE(peer.ok());
        std::unique_ptr<AsioQuorvel> a;
        std::unique_ptr<AsioQuorvel> b;
        std::thread ta([&] { a = std::make_unique<AsioQuorvel>(folders_.driverFolder(), times_); });
        std::thread tb([&] { b = std::make_unique<AsioQuorvel>(folders_.driverFolder(), times_); });
        ta.join();
        tb.join();
        LogSink* sender = LogSink::instance();
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(logLevel(), 7);
        std::atomic<bool> done{false};
        std::thread logger([&] {
            char name[32];
            while (!done)
                b->getDriverName(name);
        });
        a.reset();
        { AsioQuorvel c(folders_.driverFolder()); } // a third one comes and goes meanwhile
        done = true;
        logger.join();
        EXPECT_TRUE(sender->socketReady());
        b.reset();
        // One announcement and one release from each of the three.
        int announcements = 0;
        for (const MessageHeader& h : peer.settle(12))
            announcements += h.command == 0x800A;
        EXPECT_EQ(announcements, 6);
    });
}

// ---------------------------------------------------------------------------
// The COM side

TEST_F(DriverObject, ComObjectCountsAndAnswersItsInterface) {
    if (!host_) GTEST_SKIP() << why_;
    factory("");
    host_->runInThread([&] {
        const int32_t before = CBaseObject::objectsActive();
        auto* object = new AsioQuorvelCom(nullptr, folders_.driverFolder(), times_);
        EXPECT_EQ(CBaseObject::objectsActive(), before + 1);
        EXPECT_EQ(comCanUnloadNow(), S_FALSE);
        object->NonDelegatingAddRef();

        void* asio = nullptr;
        ASSERT_EQ(object->NonDelegatingQueryInterface(CLSID_AsioQuorvel, &asio), S_OK);
        void* unknown = nullptr;
        ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IUnknown, &unknown), S_OK);
        EXPECT_EQ(unknown, object->nonDelegatingUnknown());
        void* other = reinterpret_cast<void*>(1);
        const IID otherIid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        EXPECT_EQ(object->NonDelegatingQueryInterface(otherIid, &other), E_NOINTERFACE);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(object->NonDelegatingQueryInterface(CLSID_AsioQuorvel, nullptr), E_POINTER);

        IASIO* driver = static_cast<IASIO*>(asio);
        char name[32] = "x";
        driver->getDriverName(name);
        EXPECT_STREQ(name, ""); // before init
        EXPECT_EQ(driver->getDriverVersion(), 1);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);

        static_cast<IUnknown*>(unknown)->Release();
        driver->Release();
        EXPECT_EQ(object->NonDelegatingRelease(), 0u);
        EXPECT_EQ(CBaseObject::objectsActive(), before);
    });
}

// Whatever escapes a call becomes the interface's error code, and its text is
// what getErrorMessage gives next.
TEST_F(DriverObject, CallBoundaryMapsExceptions) {
    if (!host_) GTEST_SKIP() << why_;
    factory("");
    host_->runInThread([&] {
        AsioQuorvel driver(folders_.driverFolder());
        char text[124] = {};
        struct Case {
            const char* name;
            std::function<ASIOError()> call;
            ASIOError expected;
            const char* text;
        };
        const Case cases[] = {
            {"answers", [] { return ASE_InvalidParameter; }, ASE_InvalidParameter, ""},
            {"start", []() -> ASIOError { throw std::bad_alloc(); }, ASE_NoMemory,
             "start failed: out of memory!"},
            {"stop", []() -> ASIOError { throw std::runtime_error("boom"); }, ASE_HWMalfunction,
             "stop failed: boom!"},
            {"future", []() -> ASIOError { throw 7; }, ASE_HWMalfunction, "future failed: unknown error!"},
            {"init", []() -> ASIOError { throw VORPA::Err("asio_quorvel", 242, 0); }, ASE_HWMalfunction,
             "init failed: "},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            driver.setErrorText("");
            EXPECT_EQ(AsioCallBoundary::run(driver, c.name, ASE_HWMalfunction, ASE_NoMemory, c.call),
                      c.expected);
            driver.getErrorMessage(text);
            EXPECT_EQ(std::string(text).substr(0, std::strlen(c.text)), c.text);
        }
        // A long text is cut to what the host's buffer holds.
        driver.setErrorText(std::string(300, 'x').c_str());
        char guarded[130];
        std::memset(guarded, '#', sizeof guarded);
        driver.getErrorMessage(guarded);
        EXPECT_EQ(std::strlen(guarded), 123u);
        EXPECT_EQ(guarded[124], '#');
    });
}

TEST_F(DriverObject, FactoryCreatesTheDriver) {
    if (!host_) GTEST_SKIP() << why_;
    host_->runInThread([&] {
        void* factoryObject = nullptr;
        ASSERT_EQ(CClassFactory::getClassObject(g_AsioQuorvelTemplates, g_AsioQuorvelTemplateCount,
                                                CLSID_AsioQuorvel, IID_IClassFactory, &factoryObject),
                  S_OK);
        auto* classFactory = static_cast<IClassFactory*>(factoryObject);
        void* first = nullptr;
        void* second = nullptr;
        ASSERT_EQ(classFactory->CreateInstance(nullptr, CLSID_AsioQuorvel, &first), S_OK);
        ASSERT_EQ(classFactory->CreateInstance(nullptr, CLSID_AsioQuorvel, &second), S_OK);
        EXPECT_NE(first, second);
        classFactory->Release();
        EXPECT_EQ(static_cast<IASIO*>(first)->Release(), 0u);
        EXPECT_EQ(static_cast<IASIO*>(second)->Release(), 0u);
    });
}

} // namespace
