#pragma once
// A small LAN for discovery tests and benchmarks, made of namespaces: one
// client host with one or more links, and target hosts on each link. A link
// with one target is a veth pair; a link with several goes through a bridge in
// a switch namespace of its own.
//
// Only the addresses set here exist on the links: the client is fe80::a on
// every link, target j of link k is fe80::<k+1>:<j+1>.
#include "support/TestHost.h"

#include "vorpa/IPAddress.h"

#include <memory>
#include <string>
#include <vector>

namespace qvtest {

struct LanTarget {
    std::unique_ptr<TestHost> host;
    std::string device;       // its end of the link
    uint32_t index = 0;       // interface index of that end (in its host)
    VORPA::IPAddress address; // as the client reaches it: port 19642, scope = client's link
};

class FindLan {
  public:
    std::unique_ptr<TestHost> client;
    std::vector<std::unique_ptr<TestHost>> switches;
    std::vector<uint32_t> clientIndex;           // per link
    std::vector<std::vector<LanTarget>> targets; // per link

    // Empty text when made; the reason otherwise.
    std::string make(int links, int targetsPerLink, uint32_t mtu = 1500) {
        return make(std::vector<int>(static_cast<size_t>(links), targetsPerLink), mtu);
    }
    // One link per element, with that many targets.
    std::string make(const std::vector<int>& perLink, uint32_t mtu = 1500) {
        std::string why;
        client = TestHost::create(&why);
        if (!client) return why.empty() ? "no namespace" : why;
        const int links = static_cast<int>(perLink.size());
        targets.resize(links);
        for (int k = 0; k < links; ++k) {
            const int targetsPerLink = perLink[k];
            const std::string cdev = "qc" + std::to_string(k);
            TestHost* sw = nullptr;
            if (targetsPerLink != 1) {
                switches.push_back(TestHost::create(&why));
                sw = switches.back().get();
                if (sw == nullptr) return why;
                if (sw->ip({"link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) != 0 ||
                    !sw->setUp("br0"))
                    return "bridge";
                if (!TestHost::link(*client, cdev, *sw, "sc")) return "link";
                if (sw->ip({"link", "set", "sc", "master", "br0"}) != 0) return "master";
            }
            for (int j = 0; j < targetsPerLink; ++j) {
                LanTarget t;
                t.host = TestHost::create(&why);
                if (!t.host) return why;
                t.device = "qt0";
                if (sw != nullptr) {
                    const std::string sdev = "s" + std::to_string(j);
                    if (!TestHost::link(*t.host, t.device, *sw, sdev)) return "link";
                    if (sw->ip({"link", "set", sdev, "master", "br0"}) != 0) return "master";
                    if (mtu != 1500 && !sw->setMtu(sdev, mtu)) return "mtu";
                } else if (!TestHost::link(*client, cdev, *t.host, t.device)) {
                    return "link";
                }
                if (!addr(*t.host, t.device, hostText(k, j), mtu)) return "address";
                t.index = t.host->interfaceIndex(t.device);
                targets[k].push_back(std::move(t));
            }
            if (sw != nullptr && mtu != 1500) {
                if (!sw->setMtu("sc", mtu) || !sw->setMtu("br0", mtu)) return "mtu";
            }
            if (!addr(*client, cdev, "fe80::a", mtu)) return "address";
            clientIndex.push_back(client->interfaceIndex(cdev));
            for (int j = 0; j < targetsPerLink; ++j) {
                LanTarget& t = targets[k][j];
                t.address = VORPA::IPAddress::loopback(19642);
                t.address.parseV6(hostText(k, j));
                t.address.setScope(clientIndex.back());
            }
        }
        return {};
    }

    static std::string hostText(int link, int target) {
        return "fe80::" + std::to_string(link + 1) + ":" + std::to_string(target + 1);
    }

    // Replaces the link's link-local addresses by the one given.
    static bool addr(TestHost& host, const std::string& device, const std::string& text, uint32_t mtu) {
        if (mtu != 1500 && !host.setMtu(device, mtu)) return false;
        if (host.ip({"-6", "addr", "flush", "dev", device, "scope", "link"}) != 0) return false;
        return host.addAddress(device, text + "/64");
    }
};

} // namespace qvtest
