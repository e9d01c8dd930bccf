#pragma once
// One link through a bridge with a crowd on it: a host that answers discovery
// from many addresses (and ports) and then stays silent, and devices of their
// own, each in a namespace of its own. The client is fe80::a.
//
//     qvtest::CrowdedLan crowd;
//     crowd.make({"fe80::1", "fe80::2"}, 1, {"fe80::5"});   // two silent addresses, one device
//     crowd.device(0).host->runInThread(...);                 // start the device there
//     crowd.client().runInThread(...);                        // discovery from here
#include "support/FindLan.h"
#include "support/ManyPortAnswerer.h"

#include "vorpa/IPAddress.h"

#include <memory>
#include <string>
#include <vector>

namespace qvtest {

class CrowdedLan {
  public:
    // Empty text when made; the reason otherwise. Without silent addresses
    // the crowd's host is made but answers nothing.
    std::string make(const std::vector<std::string>& silent, size_t portsEach,
                     const std::vector<std::string>& devices) {
        const std::string why = lan_.make({static_cast<int>(devices.size() + 1)});
        if (!why.empty()) return why;
        LanTarget& crowd = lan_.targets[0][0];
        for (size_t i = 0; i < silent.size(); ++i) {
            const bool first = i == 0;
            if (first ? !FindLan::addr(*crowd.host, crowd.device, silent[i], 1500)
                      : !crowd.host->addAddress(crowd.device, silent[i] + "/64"))
                return "address " + silent[i];
        }
        for (size_t j = 0; j < devices.size(); ++j) {
            LanTarget& t = lan_.targets[0][j + 1];
            if (!FindLan::addr(*t.host, t.device, devices[j], 1500)) return "address " + devices[j];
            t.address = seen(devices[j]);
        }
        if (!silent.empty()) {
            std::vector<VORPA::IPAddress> addresses;
            for (const std::string& text : silent)
                addresses.push_back(seen(text));
            const uint32_t index = crowd.index;
            answerer_ = crowd.host->runInThread([&] {
                return std::make_unique<fake::ManyPortAnswerer>(addresses, portsEach, index, "silent");
            });
            if (!answerer_->ok()) return "silent answerer";
        }
        return {};
    }

    TestHost& client() { return *lan_.client; }
    uint32_t clientIndex() const { return lan_.clientIndex[0]; }
    // Device j: its host, its link's end and its address as the client sees it.
    LanTarget& device(size_t j) { return lan_.targets[0][j + 1]; }
    size_t devices() const { return lan_.targets[0].size() - 1; }
    // The host of the crowd: for a peer other than the silent one.
    LanTarget& crowdHost() { return lan_.targets[0][0]; }
    // The silent answerer (null without silent addresses).
    fake::ManyPortAnswerer* silent() { return answerer_.get(); }
    // An address of this link as the client reaches it: port 19642, the client's scope.
    VORPA::IPAddress seen(const std::string& text) const {
        VORPA::IPAddress a = VORPA::IPAddress::loopback(19642);
        a.parseV6(text);
        a.setScope(lan_.clientIndex[0]);
        return a;
    }

  private:
    FindLan lan_;
    std::unique_ptr<fake::ManyPortAnswerer> answerer_;
};

} // namespace qvtest
