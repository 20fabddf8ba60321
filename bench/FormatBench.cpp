// The title-format engine alone: microseconds per formatString call for the default playlist
// format and for a heavy one, over a fixed set of fields, and milliseconds per call for formats
// over one field of 1.4 million characters. Then the title query's gathering of a comment with
// many values: nanoseconds per value for 10,000, 40,000 and 160,000 values, a figure that stays
// the same from size to size as long as the work grows only in step with the number of values.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <vorbis/codec.h>

#include "bench/MicroBench.h"
#include "titlefmt/FileInfo.h"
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

// A comment record as a file's comment header would give it: a few single tags around `values`
// ARTIST values. It is built in memory, so that no file with that many values has to exist.
class ManyValuedComments {
public:
    explicit ManyValuedComments(uint32_t values) {
        texts_.push_back("TITLE=Morning Arpeggio");
        for (uint32_t i = 0; i < values; ++i) {
            texts_.push_back("ARTIST=Ensemble Member " + std::to_string(i + 1));
            if (i == values / 2) texts_.push_back("ALBUM=Demo Recordings");
        }
        texts_.push_back("DATE=2004");
        for (std::string& text : texts_) {
            pointers_.push_back(text.data());
            lengths_.push_back(static_cast<int>(text.size()));
        }
        record_ = vorbis_comment{pointers_.data(), lengths_.data(), static_cast<int>(pointers_.size()), vendor_};
    }

    const vorbis_comment& record() const { return record_; }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
    std::vector<int> lengths_;
    char vendor_[16] = "micro_bench";
    vorbis_comment record_{};
};

// Nanoseconds per value of one joinCommentValues call over `values` values, best of `rounds`.
double nanosecondsPerValue(uint32_t values, int rounds, std::string& ends) {
    const ManyValuedComments comments(values);
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const double start = secondsNow();
        char16_t* joined = joinCommentValues(comments.record(), "artist", u", ");
        best = std::min(best, (secondsNow() - start) * 1e9 / values);
        if (round == 0 && joined) {
            // The first and the last value, so that a join that drops values cannot pass for a
            // fast one.
            const std::u16string text(joined);
            const size_t firstEnd = text.find(u',');
            const size_t lastStart = text.rfind(u", ");
            for (char16_t unit : text.substr(0, firstEnd) + u" ... " + text.substr(lastStart + 2)) {
                ends += static_cast<char>(unit);
            }
        }
        std::free(joined);
    }
    return best;
}

// A lookup whose only field, "artist", is the text userData points to.
char16_t* lookupLongArtist(const char16_t* name, void* userData) {
    if (!sameNameIgnoringAsciiCase(name, u"artist")) return nullptr;
    const auto& artist = *static_cast<const std::u16string*>(userData);
    const size_t bytes = (artist.size() + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(std::malloc(bytes));
    std::memcpy(copy, artist.c_str(), bytes);
    return copy;
}

// Formats over one artist of 1.4 million characters: a cut of it, the default format (whose
// result is the whole artist) and a nest of functions around it.
void runLongFieldBenchmark() {
    std::u16string artist(1400000, u'a');
    const struct {
        const char* name;
        const char16_t* format;
    } cases[] = {
        {"cut", u"$cut(%artist%,10)"},
        {"default", u"[$if2(%performer%,%artist%) - ]$if2(%title%,%filename%)"},
        {"nested", u"[$len($upper($lower($caps($if2(%performer%,[%artist%])))))]"},
    };
    std::printf("title format over a field of 1,400,000 characters, milliseconds per call (best of 5)\n");
    for (const auto& c : cases) {
        double best = 1e30;
        std::string head;
        for (int round = 0; round < 5; ++round) {
            const double start = secondsNow();
            char16_t* result = formatString(c.format, lookupLongArtist, release, &artist);
            best = std::min(best, (secondsNow() - start) * 1e3);
            if (round == 0) {
                const std::u16string text = result ? std::u16string(result) : u"<null>";
                for (size_t i = 0; i < text.size() && i < 40; ++i) head += static_cast<char>(text[i]);
                head += " (" + std::to_string(text.size()) + " units)";
            }
            std::free(result);
        }
        std::printf("long_field_format_ms: %-8s %8.2f   -> %s\n", c.name, best, head.c_str());
    }
}

void runCommentValuesBenchmark() {
    std::printf("title query, one comment with many values, nanoseconds per value (best of 5 rounds)\n");
    for (const uint32_t values : {10000u, 40000u, 160000u}) {
        std::string ends;
        const double ns = nanosecondsPerValue(values, 5, ends);
        std::printf("comment_values_ns_per_value: %-7u %9.1f   -> %s\n", values, ns, ends.c_str());
    }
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

    std::printf("\n");
    runLongFieldBenchmark();
    std::printf("\n");
    runCommentValuesBenchmark();
}
