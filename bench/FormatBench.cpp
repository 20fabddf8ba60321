// The title-format engine alone: microseconds per formatString call for the default playlist
// format and for a heavy one, over a fixed set of fields.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "bench/MicroBench.h"
#include "titlefmt/FormatString.h"
#include "util/TextBuffer.h"

namespace {

struct Field {
    const char16_t* name;
    const char16_t* value;
};

const Field kFields[] = {
    {u"artist", u"Corvalen Ensemble"}, {u"title", u"Morning Arpeggio"}, {u"album", u"Demo Recordings"},
    {u"tracknumber", u"7"},            {u"date", u"2004"},              {u"genre", u"Ambient"},
    {u"filename", u"07 - Morning Arpeggio"}, {u"length", u"3:07"},      {u"bitrate", u"128"},
};

bool sameNameIgnoringAsciiCase(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        char16_t x = *a, y = *b;
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
        if (!x) return true;
    }
}

char16_t* lookup(const char16_t* name, void*) {
    for (const Field& f : kFields) {
        if (sameNameIgnoringAsciiCase(name, f.name)) {
            const size_t bytes = (wideLength(f.value) + 1) * sizeof(char16_t);
            auto* copy = static_cast<char16_t*>(std::malloc(bytes));
            std::memcpy(copy, f.value, bytes);
            return copy;
        }
    }
    return nullptr;
}

void release(char16_t* value, void*) {
    std::free(value);
}

double microsecondsPerCall(const char16_t* format) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const int calls = 20000;
        const double start = secondsNow();
        for (int i = 0; i < calls; ++i) std::free(formatString(format, lookup, release, nullptr));
        best = std::min(best, (secondsNow() - start) * 1e6 / calls);
    }
    return best;
}

}  // namespace

void runFormatBenchmark() {
    const struct {
        const char* name;
        const char16_t* format;
    } cases[] = {
        {"default", u"[$if2(%performer%,%artist%) - ]$if2(%title%,%filename%)"},
        {"heavy", u"[$num(%tracknumber%,2). ][$upper($cut(%artist%,1))$lower($substr(%artist%,2,$len(%artist%)))"
                  u" - ]$caps(%title%)[ '('$ifgreater(%date%,2000,new,old) $replace(%album%,Recordings,Takes)')']"
                  u"[ - $pad(%genre%,10,.)][ %length%][ $div(%bitrate%,8) kB/s]$if2(%comment%,$abbr(%album%))"},
    };
    std::printf("title format, microseconds per formatString call (best of 5 rounds of 20000)\n");
    for (const auto& c : cases) {
        // Shown once, so that a format the engine rejects cannot pass for a fast one.
        char16_t* result = formatString(c.format, lookup, release, nullptr);
        std::string ascii;
        for (const char16_t* p = result; p && *p; ++p) ascii += *p < 128 ? static_cast<char>(*p) : '?';
        std::free(result);
        std::printf("format_us_per_call: %-8s %8.3f   -> %s\n", c.name, microsecondsPerCall(c.format), ascii.c_str());
    }
}
