// libFuzzer target for the Ogg rewriter's input path: arbitrary bytes go through a tag rewrite
// and a seeking-info fix into memory. Either the rewriter refuses them, or what it wrote reads
// back with exactly the links it reported: the check that guards every real rewrite must never
// fail on the rewriter's own output. The same bytes, arriving as a stream in pieces, go through
// the stream saver's copier: whatever it writes is a file the rewriter reads without complaint.
//
// Run with the argument --make-seeds DIR, it writes small Ogg files with Vorbis-shaped headers
// (single and chained, a stream saved from the middle, a big comment) for the corpus: the
// rewriter reads packets, never decodes them, so the headers need only look right.
#include <ogg/ogg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oggedit/OggRewrite.h"
#include "oggedit/StreamCopy.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

class MemoryReader : public oggedit::ByteReader {
public:
    MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int64_t read(uint8_t* into, uint32_t room) override {
        const size_t n = size_ - at_ < room ? size_ - at_ : room;
        std::memcpy(into, data_ + at_, n);
        at_ += n;
        return static_cast<int64_t>(n);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

class MemoryWriter : public oggedit::ByteWriter {
public:
    bool write(const uint8_t* bytes, uint32_t count) override {
        bytes_.insert(bytes_.end(), bytes, bytes + count);
        return true;
    }
    std::vector<uint8_t> bytes_;
};

void checkRoundTrip(const uint8_t* data, size_t size, const vorbis_comment* records, int count) {
    MemoryReader in(data, size);
    MemoryWriter out;
    const oggedit::Report written = oggedit::rewrite(in, out, records, count);
    if (!written.ok()) return;
    MemoryReader back(out.bytes_.data(), out.bytes_.size());
    const oggedit::Report readBack = oggedit::inspect(back);
    if (!readBack.ok() || readBack.links != written.links) std::abort();
}

class MemorySink : public oggedit::PageSink {
public:
    bool writePage(const ogg_page& page, bool) override {
        bytes_.insert(bytes_.end(), page.header, page.header + page.header_len);
        bytes_.insert(bytes_.end(), page.body, page.body + page.body_len);
        return true;
    }
    std::vector<uint8_t> bytes_;
};

void checkStreamCopy(const uint8_t* data, size_t size, bool fix) {
    MemorySink sink;
    oggedit::StreamCopier copier(sink, fix);
    // Pieces of varying size, as a network hands them over.
    size_t at = 0;
    for (size_t piece = 1; at < size; piece = piece * 3 % 1000 + 1) {
        const size_t n = size - at < piece ? size - at : piece;
        if (!copier.feed(data + at, static_cast<uint32_t>(n))) std::abort();
        at += n;
    }
    if (!copier.finish()) std::abort();
    if (sink.bytes_.empty()) return;
    MemoryReader back(sink.bytes_.data(), sink.bytes_.size());
    if (!oggedit::inspect(back).ok()) std::abort();
}

// --- seeds ---

std::string header(unsigned char type, const std::string& rest) {
    return std::string(1, static_cast<char>(type)) + "vorbis" + rest;
}

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

void addLink(std::string& file, int serial, int64_t firstGranule, const std::string& comment) {
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    auto put = [&](const std::string& bytes, int64_t granule, bool bos, bool eos, long number) {
        ogg_packet p{};
        p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
        p.bytes = static_cast<long>(bytes.size());
        p.b_o_s = bos;
        p.e_o_s = eos;
        p.granulepos = granule;
        p.packetno = number;
        ogg_stream_packetin(&os, &p);
    };
    auto drain = [&](bool flush) {
        ogg_page page;
        while (flush ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
            file.append(reinterpret_cast<char*>(page.header), page.header_len);
            file.append(reinterpret_cast<char*>(page.body), page.body_len);
        }
    };
    put(header(1, std::string(23, '\1')), 0, true, false, 0);
    drain(true);
    put(header(3, le32(6) + "vendor" + le32(1) + le32(static_cast<uint32_t>(comment.size())) + comment + "\1"), 0,
        false, false, 1);
    put(header(5, std::string(40, '\5')), 0, false, false, 2);
    drain(true);
    for (int i = 0; i < 40; ++i) {
        put(std::string(60 + i % 7, static_cast<char>(i)), firstGranule + 512 * (i + 1), false, i == 39, 3 + i);
        if (i % 8 == 7) drain(true);
    }
    drain(true);
    ogg_stream_clear(&os);
}

int makeSeeds(const char* folder) {
    const struct {
        const char* name;
        std::vector<int64_t> links;  // first granule of each link
        size_t commentBytes;
    } seeds[] = {
        {"single", {0}, 20},
        {"chained", {0, 0, 0}, 10},
        {"from_the_middle", {4410000}, 10},
        {"big_comment", {0}, 70000},
    };
    for (const auto& seed : seeds) {
        std::string file;
        int serial = 1000;
        for (int64_t first : seed.links) addLink(file, serial++, first, "TITLE=" + std::string(seed.commentBytes, 'c'));
        if (!writeSeed(folder, seed.name, file.data(), file.size())) return 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    makeSeedsWhenAsked(*argc, *argv, makeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char title[] = "TITLE=fuzz";
    char artist[] = "ARTIST=\xf0\x9f\x8e\xb5";
    char* comments[] = {title, artist};
    vorbis_comment records[2]{};
    for (vorbis_comment& r : records) {
        r.user_comments = comments;
        r.comments = 2;
    }
    checkRoundTrip(data, size, records, 2);
    checkRoundTrip(data, size, nullptr, 0);
    checkStreamCopy(data, size, true);
    checkStreamCopy(data, size, false);
    return 0;
}
