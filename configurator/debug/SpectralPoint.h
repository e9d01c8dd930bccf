#pragma once
// One point of a spectrum trace: x = log10 of the frequency in Hz, y = the largest
// and z = the smallest magnitude of the bins that fall into the point's bucket.

#include <vector>

struct SpectralPoint {
    float x = 0;
    float y = 0;
    float z = 0;
};

using SpectralTrace = std::vector<SpectralPoint>;
