// A packet library that lacks one entry point (the queue transmit): binding
// it must leave the raw transport unavailable. Nothing here is ever called.
#include <cstddef>

extern "C" {
__attribute__((visibility("default"))) int pcap_findalldevs(void**, char*) {
    return -1;
}
__attribute__((visibility("default"))) void* pcap_open_live(const char*, int, int, int, char*) {
    return nullptr;
}
__attribute__((visibility("default"))) void pcap_close(void*) {}
__attribute__((visibility("default"))) void* pcap_sendqueue_alloc(unsigned) {
    return nullptr;
}
__attribute__((visibility("default"))) void pcap_sendqueue_destroy(void*) {}
__attribute__((visibility("default"))) int pcap_sendpacket(void*, const unsigned char*, int) {
    return -1;
}
__attribute__((visibility("default"))) int pcap_sendqueue_queue(void*, const void*, const unsigned char*) {
    return -1;
}
__attribute__((visibility("default"))) char* pcap_geterr(void*) {
    return nullptr;
}
}
