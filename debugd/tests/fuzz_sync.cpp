// The sync service's request reading on host bytes: the header check and the
// SEND "path,mode" split. (Requests themselves touch files, so the service is
// not run here.) A header is taken only with a known id and a path that fits.
#include "sync.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 8) {
        std::span<const std::uint8_t, 8> head(data, 8);
        if (auto r = debugd::sync::request_header(head)) {
            if (r->path_length > debugd::sync::max_path) std::abort();
            static const char* ids[] = {"STAT", "LIST", "RECV", "SEND"};
            if (std::memcmp(data, ids[int(r->kind)], 4) != 0) std::abort();
        }
    }
    std::string spec(reinterpret_cast<const char*>(data), size);
    auto [path, mode] = debugd::sync::split_mode(spec);
    if (path.size() > spec.size()) std::abort();
    (void)mode;
    return 0;
}
