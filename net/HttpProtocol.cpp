// Every scan here stops at the terminator of the text it was given or at a count it computed
// first; nothing a server sends can make a loop run past its input.
#include "net/HttpProtocol.h"

#include <cstdio>
#include <cstring>

namespace http {

namespace {

constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr int32_t kHighestPort = 65535;
// A chunk-size line carries a handful of digits and perhaps an extension; anything longer is
// not a size line.
constexpr uint32_t kMaxSizeLine = 4096;
// Each digit multiplies the size by 16 and the check follows each digit. The largest value ever
// held is therefore just above 2^44 (a size at the cap times 16, plus 15), well inside uint64_t.
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 40;

// The 64 Base64 digits in value order, indexed by a 6-bit group: 0 is 'A', 63 is '/'.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Folds only 'A' to 'Z', whatever the locale; every other byte, including those above 127, comes
// back unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of an ASCII hexadecimal digit, -1 for any other byte.
int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint32_t lengthOf(const char* text) { return static_cast<uint32_t>(std::strlen(text)); }

// What follows the first "://" of a URL, or the whole URL when it has none.
const char* afterScheme(const char* url) {
    const char* separator = std::strstr(url, "://");
    return separator != nullptr ? separator + 3 : url;
}

// Where the path of a URL starts: its first "/" after the scheme, or its terminator.
const char* pathStart(const char* url) {
    const char* rest = afterScheme(url);
    const char* slash = std::strchr(rest, '/');
    // Without a slash the terminator is returned, so end minus rest is then the length of the
    // whole authority.
    return slash != nullptr ? slash : rest + std::strlen(rest);
}

// The leading decimal digits in [text, end) as a port: 0 when there are none or the number is
// above the highest port.
int32_t parsePort(const char* text, const char* end) {
    int32_t value = 0;
    bool sawDigit = false;
    // The check sits inside the loop, so value never exceeds 655359 before it returns. "70000"
    // climbs 7, 70, 700, 7000, then 70000 returns 0; "8080/x" stops at the slash with 8080.
    for (; text < end && isDigit(*text); ++text) {
        sawDigit = true;
        value = value * 10 + (*text - '0');
        if (value > kHighestPort) return 0;
    }
    return sawDigit ? value : 0;
}

// True when the text starts with a scheme name (a letter, then letters, digits, "+", "-" or ".")
// followed by "://". A "://" further on, in a query for instance, does not make a URL absolute.
bool startsWithScheme(const char* text) {
    if (!isLetter(*text)) return false;
    const char* p = text + 1;
    while (isLetter(*p) || isDigit(*p) || *p == '+' || *p == '-' || *p == '.') ++p;
    // strncmp stops at a terminator that differs, so a text that ends right after the scheme name
    // gives false.
    return std::strncmp(p, "://", 3) == 0;
}

// Appends `path` (its first `length` bytes) with its "." and ".." segments worked out, as a
// browser does when it follows a relative link: "/a/b/../c" becomes "/a/c"; a ".." never
// climbs above the root.
void appendWithoutDotSegments(TextBuffer& out, const char* path, uint32_t length) {
    // Everything before base was in out already (scheme and host from resolveLocation);
    // dropLastSegment never cuts into it.
    const uint32_t base = out.length();
    const char* in = path;
    const char* end = path + length;
    auto startsWith = [&](const char* prefix) {
        const size_t n = std::strlen(prefix);
        return static_cast<size_t>(end - in) >= n && std::memcmp(in, prefix, n) == 0;
    };
    auto is = [&](const char* whole) {
        const size_t n = std::strlen(whole);
        return static_cast<size_t>(end - in) == n && std::memcmp(in, whole, n) == 0;
    };
    auto dropLastSegment = [&] {
        uint32_t n = out.length();
        while (n > base && out.data()[n - 1] != '/') --n;
        out.truncate(n > base ? n - 1 : base);
    };
    // A trace of "/a/b/../c": "/a" and "/b" are copied by the last branch. Then "/../" moves in to
    // "/c" and drops "/b", and "/c" is copied, giving "/a/c".
    while (in < end) {
        if (startsWith("../")) {
            in += 3;
        } else if (startsWith("./")) {
            in += 2;
        } else if (startsWith("/./")) {
            in += 2;
        } else if (is("/.")) {
            in += 1;
            out.appendChar('/');
            break;
        } else if (startsWith("/../")) {
            in += 3;
            dropLastSegment();
        } else if (is("/..")) {
            dropLastSegment();
            out.appendChar('/');
            break;
        } else if (is(".") || is("..")) {
            break;
        } else {
            // A segment runs from the current byte, usually a "/", up to the next "/" and is
            // copied as written.
            const char* segmentEnd = in + 1;
            while (segmentEnd < end && *segmentEnd != '/') ++segmentEnd;
            out.append(in, static_cast<uint32_t>(segmentEnd - in));
            in = segmentEnd;
        }
    }
}

// Writes one line "field: Basic " plus the Base64 of the credentials and CR LF; the credentials
// are encoded as they are, without any decoding.
void appendBasicAuthorization(TextBuffer& request, const char* field, const char* credentials) {
    request.append(field);
    request.append(": Basic ");
    request.append(base64(credentials).data());
    request.append("\r\n");
}

}  // namespace

void splitUrl(const char* url, UrlParts& parts) {
    // A null URL is split as the empty text: host empty, path "/", port 80.
    if (url == nullptr) url = "";
    parts.scheme.clear();
    parts.credentials.clear();
    parts.host.clear();
    parts.path.clear();
    // This is the default; it becomes 443 only for "https" with no ":" after the host.
    parts.port = 80;

    const char* rest = afterScheme(url);
    if (rest != url) {
        for (const char* p = url; p < rest - 3; ++p) parts.scheme.appendChar(lowerAscii(*p));
    }

    const char* end = pathStart(url);
    parts.path.assign(*end == '/' ? end : "/");

    const char* hostStart = rest;
    // The search is bounded by the path start, so an "@" in the path or query is no credential.
    // The first "@" splits: "u:p@h:8080/x" gives credentials "u:p", host "h", port 8080.
    const void* at = std::memchr(rest, '@', static_cast<size_t>(end - rest));
    if (at != nullptr) {
        hostStart = static_cast<const char*>(at);
        parts.credentials.append(rest, static_cast<uint32_t>(hostStart - rest));
        ++hostStart;
    }

    // The colon is looked for only after the credentials, so a colon in the password does not
    // count as a port.
    const void* colon = std::memchr(hostStart, ':', static_cast<size_t>(end - hostStart));
    const char* hostEnd = colon != nullptr ? static_cast<const char*>(colon) : end;
    parts.host.append(hostStart, static_cast<uint32_t>(hostEnd - hostStart));
    if (colon != nullptr) {
        parts.port = parsePort(hostEnd + 1, end);
    } else if (std::strcmp(parts.scheme.data(), kSecureScheme) == 0) {
        parts.port = 443;
    }
}

TextBuffer base64(const char* text) {
    TextBuffer encoded;
    if (text == nullptr) return encoded;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    const uint32_t length = lengthOf(text);
    // Four characters for each full group of three bytes, and five more for a final padded group.
    encoded.reserve(length / 3 * 4 + 5);
    uint32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form a 24-bit group, which is cut into four 6-bit indices, high bits first.
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        encoded.appendChar(kBase64Alphabet[(group >> 18) & 63]);
        encoded.appendChar(kBase64Alphabet[(group >> 12) & 63]);
        encoded.appendChar(kBase64Alphabet[(group >> 6) & 63]);
        encoded.appendChar(kBase64Alphabet[group & 63]);
    }
    const uint32_t left = length - i;
    if (left != 0) {
        // The missing bytes count as zero. A 5-byte text gives one full group (4 characters), then
        // left is 2: three characters and one "=", eight in all.
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (left == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
        encoded.appendChar(kBase64Alphabet[(group >> 18) & 63]);
        encoded.appendChar(kBase64Alphabet[(group >> 12) & 63]);
        encoded.appendChar(left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=');
        encoded.appendChar('=');
    }
    return encoded;
}

const char* buildRequest(const char* url, const UrlParts& target, bool viaProxy, const char* proxyCredentials,
                         const char* extraHeaders, TextBuffer& request) {
    static constexpr char kGet[] = "GET ";
    static constexpr char kVersion[] = " HTTP/1.1\r\n";
    static constexpr char kHost[] = "Host:";
    request.clear();
    // Through a proxy the request line names the whole URL (a null one as empty); otherwise it
    // names only the path.
    const char* requested = viaProxy ? (url != nullptr ? url : "") : target.path.data();
    // Each line is measured with its terminator, as the room is counted.
    const uint64_t requestLine = (sizeof kGet - 1) + uint64_t{lengthOf(requested)} + (sizeof kVersion - 1) + 1;
    // "Host:" plus CR LF and a terminator take 8 bytes, so host names of up to 1016 bytes fit.
    const uint64_t hostLine = (sizeof kHost - 1) + uint64_t{target.host.length()} + 2 + 1;
    // Both checks come before anything is appended, so on failure the request stays cleared.
    if (requestLine > kRequestLineRoom || hostLine > kRequestLineRoom) return "URL too long";

    request.append(kGet);
    request.append(requested);
    request.append(kVersion);
    request.append(kHost);
    request.append(target.host.data());
    request.append("\r\n");
    if (!target.credentials.empty()) appendBasicAuthorization(request, "Authorization", target.credentials.data());
    if (proxyCredentials != nullptr && *proxyCredentials != 0) {
        appendBasicAuthorization(request, "Proxy-Authorization", proxyCredentials);
    }
    // The extra lines go in verbatim; the caller keeps each one ending in CR LF.
    if (extraHeaders != nullptr) request.append(extraHeaders);
    // The empty line ends the header block.
    request.append("\r\n");
    return nullptr;
}

const char* buildConnectRequest(const UrlParts& target, const char* proxyCredentials, TextBuffer& request) {
    request.clear();
    char port[16];
    // The port is always written, even the default: ":443" for https.
    std::snprintf(port, sizeof port, ":%d", static_cast<int>(target.port));
    // "CONNECT " and " HTTP/1.1" with CR LF and terminator, and "Host: " with the same.
    const uint64_t authority = uint64_t{target.host.length()} + std::strlen(port);
    // A host of 1000 bytes with ":443" gives 1004 + 20 = 1024 and still fits; one more byte fails.
    if (authority + 8 + 12 > kRequestLineRoom) return "URL too long";
    TextBuffer hostAndPort(target.host.data());
    hostAndPort.append(port);
    request.append("CONNECT ");
    request.append(hostAndPort.data());
    request.append(" HTTP/1.1\r\nHost: ");
    request.append(hostAndPort.data());
    request.append("\r\n");
    if (proxyCredentials != nullptr && *proxyCredentials != 0) {
        appendBasicAuthorization(request, "Proxy-Authorization", proxyCredentials);
    }
    request.append("\r\n");
    return nullptr;
}

int statusCode(const char* line) {
    if (line == nullptr) return -1;
    const char* p = line;
    while (*p != 0 && !isBlank(*p)) ++p;
    if (p == line || *p == 0) return -1;
    while (isBlank(*p)) ++p;
    // The && stops at the first non-digit, so the terminator is never read past. "ICY 200 OK"
    // gives 200.
    if (!isDigit(p[0]) || !isDigit(p[1]) || !isDigit(p[2])) return -1;
    // The fourth byte must end the code, so "HTTP/1.1 2000" is rejected.
    if (p[3] != 0 && !isBlank(p[3])) return -1;
    return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
}

bool isSuccessStatus(int code) { return code == 200 || code == 206; }

bool isRedirectStatus(int code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

const char* findHeader(const char* block, const char* name) {
    if (block == nullptr || name == nullptr) return nullptr;
    uint32_t nameLength = lengthOf(name);
    // The trailing colon is dropped, so "Location" and "Location:" look for the same name.
    if (nameLength != 0 && name[nameLength - 1] == ':') --nameLength;
    if (nameLength == 0) return nullptr;

    // Each line is skipped with its zero byte; an empty line, the second zero at the end, stops
    // the walk.
    for (const char* line = block; *line != 0; line += std::strlen(line) + 1) {
        uint32_t i = 0;
        while (i < nameLength && line[i] != 0 && lowerAscii(line[i]) == lowerAscii(name[i])) ++i;
        // The colon must come right after the name. "Content-Length" therefore matches neither
        // "Content-Length-X:" nor "Content-Length :".
        if (i != nameLength || line[i] != ':') continue;
        const char* value = line + i + 1;
        while (isBlank(*value)) ++value;
        return value;
    }
    return nullptr;
}

TextBuffer resolveLocation(const char* base, const char* location) {
    TextBuffer resolved;
    if (location == nullptr || *location == 0) return resolved;
    if (base == nullptr) base = "";

    if (startsWithScheme(location)) {
        resolved.assign(location);
    } else if (location[0] == '/' && location[1] == '/') {
        // Keeps base's scheme as written; a base without one leaves the location scheme-less too.
        const char* rest = afterScheme(base);
        if (rest != base) {
            resolved.append(base, static_cast<uint32_t>(rest - base - 2));
            resolved.append(location);
        } else {
            resolved.append(location + 2);
        }
    } else {
        const char* path = pathStart(base);
        // This keeps base's scheme, credentials, host and port, everything before its path.
        resolved.append(base, static_cast<uint32_t>(path - base));
        // The path to tidy up, then the query and fragment as they are.
        TextBuffer merged;
        if (location[0] == '/') {
            merged.append(location);
        } else {
            // The query and the fragment of base go first, as a "/" inside them is no
            // directory.
            const uint32_t pathLength = static_cast<uint32_t>(std::strcspn(path, "?#"));
            if (location[0] == '?') {
                merged.append(pathLength != 0 ? path : "/", pathLength != 0 ? pathLength : 1);
            } else {
                // The directory runs up to and including the last "/": "/a/b" gives "/a/", so "c"
                // becomes "/a/c".
                uint32_t directory = pathLength;
                while (directory != 0 && path[directory - 1] != '/') --directory;
                merged.append(directory != 0 ? path : "/", directory != 0 ? directory : 1);
            }
            merged.append(location);
        }
        // Dot segments are worked out only in the path part; a query such as "?p=../x" is appended
        // unchanged.
        const uint32_t mergedPath = static_cast<uint32_t>(std::strcspn(merged.data(), "?#"));
        appendWithoutDotSegments(resolved, merged.data(), mergedPath);
        resolved.append(merged.data() + mergedPath);
    }
    return resolved;
}

bool proxyApplies(const char* proxyText, int mode, const char* url) {
    if (proxyText == nullptr || *proxyText == 0) return false;
    if (mode == 2) return true;
    if (mode != 1) return false;
    // With mode 1 and no URL, the proxy applies.
    if (url == nullptr) return true;
    const char* rest = afterScheme(url);
    // The port belongs to the host: credentials before an "@" have colons of their own.
    const char* authorityEnd = rest + std::strcspn(rest, "/");
    const void* at = std::memchr(rest, '@', static_cast<size_t>(authorityEnd - rest));
    if (at != nullptr) rest = static_cast<const char*>(at) + 1;
    const char* stop = rest + std::strcspn(rest, ":/");
    // When no ":" follows the host, the URL names no port and the proxy applies.
    if (*stop != ':') return true;
    // Any number other than 80, however long, means another port.
    const char* digits = stop + 1;
    while (*digits == '0') ++digits;
    // The leading zeros are skipped: ":080" counts as 80 and ":8080" does not. ":0" and an empty
    // port leave nothing and give false.
    return digits[0] == '8' && digits[1] == '0' && !isDigit(digits[2]);
}

ChunkedDecoder::Status ChunkedDecoder::decode(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outRoom,
                                              uint32_t& consumed, uint32_t& produced) {
    consumed = 0;
    produced = 0;
    uint32_t i = 0;
    uint32_t o = 0;
    auto fail = [&] {
        phase_ = Phase::Done;
        status_ = Status::Bad;
    };

    // The loop stops once the status leaves More; afterwards consumed shows how much input is left
    // over.
    while (status_ == Status::More && i < inLength) {
        if (phase_ == Phase::Data) {
            // With the output full, decoding pauses in Data, and the status stays More.
            if (o == outRoom) break;
            // The copy takes the smallest of the chunk left, the input left and the room left.
            // With 10 left, 4 in and 100 room, it copies 4 and 6 remain; after the min the count
            // fits 32 bits.
            uint64_t n = remaining_;
            if (n > inLength - i) n = inLength - i;
            if (n > outRoom - o) n = outRoom - o;
            std::memcpy(out + o, in + i, static_cast<size_t>(n));
            i += static_cast<uint32_t>(n);
            o += static_cast<uint32_t>(n);
            remaining_ -= n;
            if (remaining_ == 0) phase_ = Phase::DataCr;
            continue;
        }

        const uint8_t byte = in[i++];
        switch (phase_) {
            case Phase::Size:
            case Phase::SizeExtension: {
                // The CR is not counted against the line cap. A size line without any digit, such
                // as a bare CR LF, breaks the framing.
                if (byte == kCr) {
                    if (sawDigit_) {
                        phase_ = Phase::SizeLf;
                    } else {
                        fail();
                    }
                    break;
                }
                if (++lineBytes_ > kMaxSizeLine) {
                    fail();
                    break;
                }
                // Extension bytes are skipped until the CR, but a bare LF fails.
                if (phase_ == Phase::SizeExtension) {
                    if (byte == kLf) fail();
                    break;
                }
                const int digit = hexValue(byte);
                if (digit >= 0) {
                    remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
                    sawDigit_ = true;
                    if (remaining_ > kMaxChunkSize) fail();
                } else if (sawDigit_ && (byte == ';' || isBlank(static_cast<char>(byte)))) {
                    phase_ = Phase::SizeExtension;
                } else {
                    fail();
                }
                break;
            }
            case Phase::SizeLf:
                if (byte != kLf) {
                    fail();
                } else if (remaining_ == 0) {
                    phase_ = Phase::Trailer;
                    lineBytes_ = 0;
                } else {
                    phase_ = Phase::Data;
                }
                break;
            case Phase::DataCr:
                if (byte == kCr) {
                    phase_ = Phase::DataLf;
                } else {
                    fail();
                }
                break;
            case Phase::DataLf:
                if (byte == kLf) {
                    phase_ = Phase::Size;
                    remaining_ = 0;
                    lineBytes_ = 0;
                    sawDigit_ = false;
                } else {
                    fail();
                }
                break;
            case Phase::Trailer:
                if (byte == kCr) {
                    phase_ = Phase::TrailerLf;
                } else if (byte == kLf || ++lineBytes_ > kMaxHeaderLine) {
                    fail();
                }
                break;
            case Phase::TrailerLf:
                if (byte != kLf) {
                    fail();
                } else if (lineBytes_ == 0) {
                    phase_ = Phase::Done;
                    status_ = Status::Done;
                } else {
                    phase_ = Phase::Trailer;
                    lineBytes_ = 0;
                }
                break;
            // Data is handled before the switch, and Done ends the loop, so neither case is
            // reached here.
            case Phase::Data:
            case Phase::Done:
                break;
        }
    }

    consumed = i;
    produced = o;
    return status_;
}

}  // namespace http
