#pragma once
// Choice of the DSD layout on the wire. A DSD stream in 32-bit containers comes in four
// layouts: bit order LSB first or MSB first (format bits 20 and 21), word byte order little
// or big endian (bits 22 and 23). When the sink cannot take the host's layout, another layout
// it accepts is chosen and a copy kernel converts on the fly.

#include <cstdint>

#include "quorvel/sync/CopyKernel.h"

namespace QUORVEL {

// The sink's support masks (stream format words with several bits per field), as the
// session's handshake reads them from the sink.
struct SinkFormatMasks {
    uint64_t pcm = 0;
    uint64_t dsdLsb = 0; // DSD formats accepted LSB first
    uint64_t dsdMsb = 0; // DSD formats accepted MSB first
};

// Whether the sink takes a format: a PCM format (any of bits 8-15) must lie within the PCM
// mask; a DSD format (any of bits 16-19) within the LSB-first mask when it has bit 20, the
// MSB-first mask when it has bit 21, the union of both when it has neither. Anything else is
// not supported.
bool sinkSupportsFormat(uint64_t format, const SinkFormatMasks& masks);

// Result of selectDsdConversion.
struct DsdConversion {
    CopyKernel kernel = copyPlain;
    uint64_t sessionFormat = 0; // what goes on the wire
    uint64_t hostFormat = 0;    // what the host delivers
};

// Chooses the kernel and the wire format for a host format. A format the sink supports is
// sent as it is (copyPlain). Otherwise only DSD in 32-bit containers is converted: the host's
// layout is changed to one the sink's masks accept (byte swap, bit reversal or both), the
// change is logged (severity 6), and the new format must then be supported. Returns false
// (out unchanged) when no conversion fits.
bool selectDsdConversion(uint64_t hostFormat, const SinkFormatMasks& masks, DsdConversion& out);

} // namespace QUORVEL
