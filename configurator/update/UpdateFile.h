#pragma once
// One file an update list offers: its display name, the CRC-16 of its content,
// the list's file field and the address it is fetched from.

#include <QString>

#include <cstdint>
#include <string>

struct UpdateFile {
    QString name;
    uint16_t crc = 0;
    // The list's third field, as the server gave it.
    std::string file;
    // The channel base and the file field (percent-encoded).
    std::string address;
    // The target's query for a firmware file; empty for the driver.
    std::string query;

    bool empty() const { return name.isEmpty() && file.empty(); }
};
