// The update server's answers on arbitrary bytes: the update list (firmware,
// every channel and kind of target, with and without a model; driver), the
// channel bases a target's text names, and a compressed image checked and
// decompressed within a small limit.

#include "update/UpdateBase.h"
#include "update/UpdateImage.h"
#include "update/UpdateList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (int channel = UpdateList::kStable; channel <= UpdateList::kStaging; ++channel) {
        for (int kind = UpdateList::kPlainTarget; kind <= UpdateList::kTarvelTarget; ++kind) {
            const UpdateList::Firmware list =
                UpdateList::parseFirmware(bytes, channel, kind, kind == 2 ? "Tarvel" : "");
            for (const UpdateList::Line& line : list.files) {
                // A file field never holds a line end or a TAB.
                if (line.file.find_first_of("\r\n\t") != std::string::npos) std::abort();
                if (UpdateBase::percentEncode(line.file, true).find_first_of("?# \t\r\n") !=
                    std::string::npos)
                    std::abort();
            }
        }
    }
    UpdateList::Line line;
    UpdateList::firstDriverLine(bytes, line);
    UpdateList::leadingNumber(bytes);

    const std::string text(bytes.substr(0, 512));
    const UpdateBase::Target target = UpdateBase::forTarget(text, "updates.example");
    if (target.categoryForm && target.base.compare(0, 24, "https://updates.example/") != 0) std::abort();
    UpdateBase::fromPath(text, "updates.example");

    uint64_t contentSize = 0;
    if (UpdateImage::check(data, size, uint64_t{1} << 20, contentSize) == UpdateImage::Result::Ok) {
        if (contentSize > (uint64_t{1} << 20)) std::abort();
        std::vector<uint8_t> out(static_cast<size_t>(contentSize));
        UpdateImage::decompress(data, size, out.data(), contentSize);
    }
    return 0;
}
