// Lays packets out on Ogg pages of a chosen number of lacing values each. libogg fills every page
// of a large packet up to 255 values; other writers cut pages of about 4 KB, and a file whose
// comment header holds a picture of several megabytes then spans thousands of pages. makefixtures
// and the tests use this to write such files. Header-only, on libogg alone.
#pragma once

#include <ogg/ogg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace oggpager {

struct PacketBytes {
    const unsigned char* data;
    size_t size;
};

// Cuts `packets` into pages of the stream `serial`, numbered from `sequence` on (which it
// advances): page k takes segmentsPerPage[k % count] lacing values, the last page as many as are
// left, so that it ends with the last packet. The first page is marked as the stream's first
// when `first` is set. A page on which a packet ends has granule position 0, as header pages do;
// the others -1. Each page goes to `sink`, valid for the call only.
inline void cutPages(uint32_t serial, uint32_t& sequence, bool first, const std::vector<PacketBytes>& packets,
                     const std::vector<int>& segmentsPerPage, const std::function<void(const ogg_page&)>& sink)
{
    std::vector<unsigned char> lacing;
    std::vector<bool> ends;
    std::vector<unsigned char> body;
    for (const PacketBytes& packet : packets) {
        for (size_t i = 0; i < packet.size / 255; ++i) {
            lacing.push_back(255);
            ends.push_back(false);
        }
        lacing.push_back(static_cast<unsigned char>(packet.size % 255));
        ends.push_back(true);
        body.insert(body.end(), packet.data, packet.data + packet.size);
    }

    size_t segment = 0;
    size_t bodyAt = 0;
    bool continued = false;
    for (size_t page = 0; segment < lacing.size(); ++page) {
        const int wanted = segmentsPerPage.empty() ? 255 : segmentsPerPage[page % segmentsPerPage.size()];
        const size_t take = std::min<size_t>(static_cast<size_t>(std::clamp(wanted, 1, 255)), lacing.size() - segment);
        unsigned char header[27 + 255] = {'O', 'g', 'g', 'S', 0};
        header[5] = static_cast<unsigned char>((continued ? 1 : 0) | (first && page == 0 ? 2 : 0));
        int64_t granule = -1;
        size_t bodyBytes = 0;
        for (size_t i = 0; i < take; ++i) {
            header[27 + i] = lacing[segment + i];
            bodyBytes += lacing[segment + i];
            if (ends[segment + i])
                granule = 0;
        }
        for (int i = 0; i < 8; ++i)
            header[6 + i] = static_cast<unsigned char>(static_cast<uint64_t>(granule) >> (8 * i));
        for (int i = 0; i < 4; ++i) {
            header[14 + i] = static_cast<unsigned char>(serial >> (8 * i));
            header[18 + i] = static_cast<unsigned char>(sequence >> (8 * i));
        }
        header[26] = static_cast<unsigned char>(take);
        ogg_page out{header, static_cast<long>(27 + take), body.data() + bodyAt, static_cast<long>(bodyBytes)};
        ogg_page_checksum_set(&out);
        sink(out);
        continued = !ends[segment + take - 1];
        segment += take;
        bodyAt += bodyBytes;
        ++sequence;
    }
}

}  // namespace oggpager
