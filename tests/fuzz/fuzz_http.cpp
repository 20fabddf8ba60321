// Feeds what a server controls to the text side of the HTTP client: the status line, the header
// lines, a "Location:" value and a chunked body.
//
// The first two bytes steer the run: the first picks the sizes of the pieces in which bytes
// arrive (0 gives single bytes), the second the room of the decoder's output (1 to 16 bytes, or
// 4,096 from 240 up). The rest is the response. It arrives piece by piece in a receive ring as
// large as the client's, and lines are cut from it as the client cuts them, with the same caps.
// Past the empty line that ends the header block, the rest is the body; when there is no such
// line, the whole response is taken as a body, so that the decoder also sees input that is
// chunk framing from its first byte.
//
// Besides the sanitizers, the checks are: a header value points into its block, the name of a
// header that is present is found, a resolved location is never lost, a request is built or
// refused with "URL too long", and the body decoded piece by piece into a small output gives
// the same status, bytes and count consumed as the body decoded in one call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/ByteRing.h"
#include "net/HttpProtocol.h"

namespace {

// The client's receive ring: room for the longest header line and then some.
constexpr uint32_t kReceiveRing = http::kMaxHeaderLine + 1024;
const char kBase[] = "http://user:pw@base.test:8000/dir/file.ogg?q=1";

void check(bool condition) {
    if (!condition) std::abort();
}

// Piece sizes from a small generator seeded by the first input byte.
class Pieces {
public:
    explicit Pieces(uint8_t seed) : state_(0x9E3779B9u ^ seed), largest_(1 + uint32_t{seed} * seed / 4) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return 1 + state_ % largest_;
    }

private:
    uint32_t state_;
    uint32_t largest_;
};

struct Response {
    bool headerEnded = false;
    std::string statusLine;
    std::string block;  // header lines, each followed by a zero byte (final zero added later)
    std::vector<std::string> names;
    std::string location;
    std::string body;
};

// Cuts the response into lines as the client does; returns false when a cap stops it.
bool readHeader(const uint8_t* data, size_t size, Pieces& pieces, Response& response) {
    ByteRing ring(kReceiveRing);
    size_t fed = 0;
    bool skipLf = false;
    // Whether the ring may hold a line end not looked for yet. Looking only then keeps a long
    // line that arrives byte by byte from costing a scan of the whole ring per byte.
    bool mayHoldLineEnd = false;
    bool haveStatus = false;
    uint32_t headerBytes = 0;
    while (!response.headerEnded) {
        // One receive call's worth into the ring.
        if (fed < size) {
            uint32_t room = 0;
            uint8_t* run = ring.writeRun(room);
            uint32_t n = pieces.next();
            if (n > room) n = room;
            if (n > size - fed) n = static_cast<uint32_t>(size - fed);
            std::memcpy(run, data + fed, n);
            if (std::memchr(run, '\r', n) != nullptr || std::memchr(run, '\n', n) != nullptr) mayHoldLineEnd = true;
            ring.commit(n);
            fed += n;
        }
        for (;;) {
            if (skipLf) {
                if (ring.count() == 0) break;
                if (ring.peekByte(0) == '\n') ring.drop(1);
                skipLf = false;
            }
            const int64_t end = mayHoldLineEnd ? ring.findLineEnd(http::kMaxHeaderLine + 1) : -1;
            if (end < 0) {
                if (ring.count() > http::kMaxHeaderLine || ring.space() == 0) return false;
                mayHoldLineEnd = false;
                break;
            }
            std::string line(static_cast<size_t>(end), '\0');
            check(ring.take(line.data(), static_cast<uint32_t>(end)) == end);
            for (char& c : line) {
                if (c == '\0') c = ' ';
            }
            const int terminator = ring.peekByte(0);
            ring.drop(1);
            if (terminator == '\r') {
                if (ring.count() == 0) {
                    skipLf = true;
                } else if (ring.peekByte(0) == '\n') {
                    ring.drop(1);
                }
            }
            headerBytes += static_cast<uint32_t>(line.size()) + 1;
            if (headerBytes > http::kMaxHeaderBlock) return false;
            if (!haveStatus) {
                if (line.empty()) continue;
                response.statusLine = line;
                haveStatus = true;
            } else if (line.empty()) {
                response.headerEnded = true;
                break;
            } else {
                response.block += line;
                response.block += '\0';
                const size_t colon = line.find(':');
                if (colon != std::string::npos && colon != 0 && response.names.size() < 8) {
                    response.names.push_back(line.substr(0, colon));
                }
            }
        }
        // Every whole line has been taken; without more input the block cannot end.
        if (fed == size && !response.headerEnded) return false;
    }

    std::string rest(ring.count(), '\0');
    ring.take(rest.data(), ring.count());
    rest.append(reinterpret_cast<const char*>(data + fed), size - fed);
    if (skipLf && !rest.empty() && rest[0] == '\n') rest.erase(0, 1);
    response.body = rest;
    return true;
}

void checkHeaders(const Response& response) {
    const int code = http::statusCode(response.statusLine.c_str());
    check(code == -1 || (code >= 0 && code <= 999));
    const bool success = http::isSuccessStatus(code);
    const bool redirect = http::isRedirectStatus(code);
    check(!(success && redirect));
    check(!(success || redirect) || code / 100 == 2 || code / 100 == 3);

    std::string block = response.block;
    block += '\0';
    check(block.size() <= http::kMaxHeaderBlock + 1);
    const char* begin = block.data();
    const char* end = block.data() + block.size();
    for (const char* name : {"Location", "content-length:", "Transfer-Encoding", "icy-name", "x"}) {
        const char* value = http::findHeader(begin, name);
        check(value == nullptr || (value >= begin && value < end));
    }
    for (const std::string& name : response.names) {
        const char* value = http::findHeader(begin, name.c_str());
        check(value != nullptr && value >= begin && value < end);
    }
}

void checkLocation(const char* location) {
    const TextBuffer resolved = http::resolveLocation(kBase, location);
    check(resolved.empty() == (*location == 0));
    check(resolved.length() <= std::strlen(kBase) + std::strlen(location));

    http::UrlParts parts;
    http::splitUrl(resolved.data(), parts);
    check(parts.port >= 0 && parts.port <= 65535);
    check(parts.path.data()[0] == '/');
    TextBuffer request;
    for (const bool viaProxy : {false, true}) {
        const char* error = http::buildRequest(resolved.data(), parts, viaProxy, "p:q", "X-Extra: 1\r\n", request);
        if (error != nullptr) {
            check(std::strcmp(error, "URL too long") == 0);
        } else {
            check(std::strncmp(request.data(), "GET ", 4) == 0);
            check(request.length() >= 4 && std::strcmp(request.data() + request.length() - 4, "\r\n\r\n") == 0);
        }
    }
    check(http::proxyApplies("p:3128", 1, resolved.data()) || std::strchr(resolved.data(), ':') != nullptr);
}

// Counting lines and reading them agree: each line end counted is one line that readLine
// delivers, also when long lines are cut at the maximum.
void checkLineCount(const uint8_t* data, size_t size) {
    constexpr uint32_t kRing = 256;
    ByteRing ring(kRing);
    const uint32_t n = size < kRing ? static_cast<uint32_t>(size) : kRing;
    check(ring.put(data, n));
    const uint32_t counted = ring.lineCount();
    check((counted > 0) == (ring.findLineEnd(kRing) >= 0));
    uint32_t read = 0;
    char line[64];
    while (ring.lineCount() > 0) {
        if (ring.readLine(line, sizeof line - 1) == 0) {
            check(std::strlen(line) < sizeof line);
            ++read;
        }
    }
    check(read == counted);
}

struct Decoded {
    http::ChunkedDecoder::Status status = http::ChunkedDecoder::Status::More;
    std::string bytes;
    size_t consumed = 0;
};

void checkBody(const std::string& body, Pieces& pieces, uint8_t outSeed) {
    using Status = http::ChunkedDecoder::Status;
    const auto* in = reinterpret_cast<const uint8_t*>(body.data());
    const uint32_t inLength = static_cast<uint32_t>(body.size());

    // The reference: everything in one call, with room for all of it (the framing only shrinks).
    Decoded whole;
    {
        http::ChunkedDecoder decoder;
        std::vector<uint8_t> out(body.size() + 1);
        uint32_t consumed = 0;
        uint32_t produced = 0;
        whole.status = decoder.decode(in, inLength, out.data(), static_cast<uint32_t>(out.size()), consumed, produced);
        check(consumed <= inLength && produced <= consumed);
        check(whole.status != Status::More || consumed == inLength);
        whole.bytes.assign(reinterpret_cast<const char*>(out.data()), produced);
        whole.consumed = consumed;
    }

    // The same body as a client meets it: pieces as they arrive, a small output.
    const uint32_t outRoom = outSeed >= 240 ? 4096 : 1 + outSeed % 16;
    std::vector<uint8_t> out(outRoom);
    http::ChunkedDecoder decoder;
    Decoded pieced;
    size_t start = 0;
    while (start < body.size() && pieced.status == Status::More) {
        uint32_t length = pieces.next();
        if (length > body.size() - start) length = static_cast<uint32_t>(body.size() - start);
        uint32_t used = 0;
        while (used < length && pieced.status == Status::More) {
            uint32_t consumed = 0;
            uint32_t produced = 0;
            pieced.status = decoder.decode(in + start + used, length - used, out.data(), outRoom, consumed, produced);
            check(consumed <= length - used && produced <= outRoom);
            check(consumed != 0 || produced != 0 || pieced.status != Status::More);
            used += consumed;
            pieced.bytes.append(reinterpret_cast<const char*>(out.data()), produced);
        }
        pieced.consumed += used;
        start += length;
    }
    check(decoder.status() == pieced.status);
    check(pieced.status == whole.status);
    check(pieced.bytes == whole.bytes);
    check(pieced.consumed == whole.consumed);

    // Finished stays finished.
    if (pieced.status != Status::More) {
        uint32_t consumed = 1;
        uint32_t produced = 1;
        check(decoder.decode(in, inLength, out.data(), outRoom, consumed, produced) == pieced.status);
        check(consumed == 0 && produced == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Pieces pieces(data[0]);
    const uint8_t outSeed = data[1];
    data += 2;
    size -= 2;

    checkLineCount(data, size);

    Response response;
    const bool complete = readHeader(data, size, pieces, response);
    checkHeaders(response);

    std::string block = response.block;
    block += '\0';
    const char* location = http::findHeader(block.data(), "Location");
    checkLocation(location != nullptr ? location : "");
    // The status line stands in for a second, less well-formed location.
    checkLocation(response.statusLine.c_str());

    if (complete && response.headerEnded) {
        checkBody(response.body, pieces, outSeed);
    } else {
        checkBody(std::string(reinterpret_cast<const char*>(data), size), pieces, outSeed);
    }
    return 0;
}
