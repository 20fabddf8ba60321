// makefixtures synthesises audio and encodes it with libvorbisenc into the Ogg Vorbis files that
// the tests and the demo use, so that no recording from elsewhere ever enters the repository. A
// few links are encoded with libopus into Ogg Opus instead (RFC 7845, their headers laid out
// here), for the tests of the Windows code that need real Opus audio (opusenc makes the
// end-to-end tests' Opus files).
//
//   makefixtures DIR
//       writes the standard set (the table in standardFixtures) into DIR.
//   makefixtures --one OUT.ogg --seconds S --rate R --channels C [--quality Q]
//                [--comment KEY=VALUE]... [--signal sine|arpeggio|noise|sweep|music]
//       writes one file, for benchmarks and special cases.
//
// The output is the same byte for byte on every run: the signals are pure functions of the
// sample index, the noise comes from a counter-based hash, and every logical stream gets a fixed
// serial number derived from its file name.

#include <opus/opus.h>
#include <vorbis/vorbisenc.h>

#include "OggPager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class Signal {
    // A sine on every channel, each channel at its own frequency (see channelToneHz).
    Sine,
    // The same sine on every channel.
    SteadyTone,
    // Plucked notes of a major-chord progression, spread a little across the stereo image.
    Arpeggio,
    // White noise, independent on each channel.
    Noise,
    // An exponential sine sweep, the same on every channel (see Synth::sweep).
    Sweep,
    // A loop of a small band, with chords, bass, drums and a noise floor (see Synth::music).
    Music,
    // Digital silence: every sample 0.
    Silence,
};

// How a standard fixture is spoiled after (or instead of) encoding.
enum class Damage {
    None,
    CutInAudio,   // the file ends in the middle of an audio page
    CutInHeaders, // the file ends in the middle of the last header page
    NotOgg,       // text instead of Ogg pages
    Empty,        // zero bytes
    CorruptInAudio,  // bytes in the middle audio page overwritten, so that its checksum fails
};

enum class LinkCodec { Vorbis, Opus };

// One logical stream (one link of a chain).
struct LinkSpec {
    // An Opus link is encoded at 48 kHz (rate must be 48000) in 20 ms packets, with the
    // encoder's look-ahead as its pre-skip (see the opus fields below); quality is Vorbis's only.
    LinkCodec codec = LinkCodec::Vorbis;
    double seconds = 3.0;
    long rate = 44100;
    int channels = 2;
    Signal signal = Signal::Sine;
    double toneHz = 440.0;  // base frequency of Sine and SteadyTone
    double levelDb = -6.0;  // peak level of each tone, the sweep and the noise, in dBFS
    double gapStart = 0.0;  // silence from gapStart up to gapEnd seconds; none when equal
    double gapEnd = 0.0;
    float quality = 0.4f;
    std::vector<std::string> comments = {};  // "KEY=VALUE" entries, in this order
    // Cover art of this many image bytes, as a comment placed before comments[pictureAt]; none
    // when 0. See pictureComment.
    size_t pictureBytes = 0;
    size_t pictureAt = 0;
    bool legacyCoverArt = false;
    // Lacing values per page of the comment and setup headers, as some taggers lay them out (16
    // make pages of about 4 KB); 0 leaves the pages to libogg, which fills a page of a large
    // header to 255 values.
    int headerPageSegments = 0;
    // For an Opus link: libopus at opusBitrate bit/s, opusTagsTail after the comments of the
    // OpusTags (padding when its first byte is even, as opusenc writes 512 zero bytes, or data to
    // keep when it is odd), and opusPacketsPerPage packets of audio to a page, written whole (0:
    // libogg's pages of about 4 KB).
    int opusBitrate = 64000;
    std::string opusTagsTail = {};
    int opusPacketsPerPage = 0;
};

struct Fixture {
    const char* name;
    Damage damage;
    std::vector<LinkSpec> links;
};

// Frequency ratios of Sine per channel, relative to toneHz. With toneHz = 440 the channels get
// 440, 660, 550, 330, 770, 110, 880 and 220 Hz; channels beyond eight repeat the pattern. The
// sixth entry is low so that it stays plausible on a 5.1 LFE channel.
constexpr double kChannelRatios[] = {1.0, 1.5, 1.25, 0.75, 1.75, 0.25, 2.0, 0.5};

double channelToneHz(double baseHz, int channel)
{
    return baseHz * kChannelRatios[channel % std::size(kChannelRatios)];
}

// The UTF-8 title of comments.ogg, "Café Ünïcødé ☕", spelled as bytes so that the source
// character set of the compiler cannot alter it.
constexpr const char* kUtf8Title = "TITLE=Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9 \xE2\x98\x95";

// The standard set. Names and properties are relied upon by the tests and scripts; change a row
// only together with its users.
std::vector<Fixture> standardFixtures()
{
    const LinkSpec stereo{.seconds = 3.0, .rate = 44100, .channels = 2};
    auto with = [](LinkSpec spec, std::vector<std::string> comments) {
        spec.comments = std::move(comments);
        return spec;
    };
    // The ReplayGain fixtures share one steady 1 kHz tone at -12 dBFS on both channels, so that
    // rg_plain.ogg decodes to exactly the audio of the tagged ones. Their peak fields are values
    // for the gain computation to read, not measurements of the tone.
    const LinkSpec rgTone{.seconds = 3.0, .rate = 44100, .channels = 2, .signal = Signal::SteadyTone,
                          .toneHz = 1000.0, .levelDb = -12.0};
    const LinkSpec pictureSong = with(stereo, {"ARTIST=Picture Artist", "TITLE=Picture Song", "ALBUM=Covers",
                                               "TRACKNUMBER=3"});
    const LinkSpec pictureLink = with(stereo, {"ARTIST=Chain Artist", "TITLE=Chain One"});
    const LinkSpec pictureSecondLink = with({.seconds = 2.0, .rate = 22050, .channels = 1, .toneHz = 330.0},
                                            {"TITLE=Chain Two"});
    auto withPicture = [](LinkSpec link, size_t at, bool legacy, int segments) {
        link.pictureBytes = 5u << 20;
        link.pictureAt = at;
        link.legacyCoverArt = legacy;
        link.headerPageSegments = segments;
        return link;
    };
    auto opus = [](LinkSpec link, std::string tail) {
        link.codec = LinkCodec::Opus;
        link.rate = 48000;
        link.opusTagsTail = std::move(tail);
        return link;
    };
    const std::string opusPadding(512, '\0');
    // Data after the comments, which a reader keeps: its first byte has its lowest bit set.
    const std::string opusData("\x01" "corvalen binary metadata", 25);
    const LinkSpec opusSong = opus(with(stereo, {"ARTIST=Opus Artist", "TITLE=Opus Song", "ALBUM=Covers",
                                                 "TRACKNUMBER=4"}),
                                   opusPadding);
    const LinkSpec opusLink = opus(with(stereo, {"ARTIST=Opus Chain Artist", "TITLE=Opus Chain One"}), opusData);
    const LinkSpec opusSecondLink = opus(with({.seconds = 2.0, .rate = 48000, .channels = 1, .toneHz = 330.0},
                                              {"TITLE=Opus Chain Two"}),
                                         opusPadding);

    return {
        // The demo piece: 8 s of a soft C-F-G-C arpeggio.
        {"demo.ogg", Damage::None,
         {{.seconds = 8.0, .rate = 44100, .channels = 2, .signal = Signal::Arpeggio,
           .comments = {"ARTIST=Corvalen Ensemble", "TITLE=Morning Arpeggio", "ALBUM=Demo"}}}},
        // 440 Hz left and 660 Hz right at -6 dBFS, silent from exactly 5.0 s up to 5.5 s (samples
        // 220500 to 242549). A seek to a time t inside the gap is checked by counting the silent
        // samples before the tone returns: 5.5 s - t. The tones keep their phase across the gap.
        {"stereo44.ogg", Damage::None,
         {{.seconds = 10.0, .rate = 44100, .channels = 2, .gapStart = 5.0, .gapEnd = 5.5}}},
        {"mono.ogg", Damage::None, {{.seconds = 5.0, .rate = 44100, .channels = 1}}},
        {"rate8k.ogg", Damage::None, {{.seconds = 5.0, .rate = 8000, .channels = 1}}},
        {"rate96k.ogg", Damage::None, {{.seconds = 5.0, .rate = 96000, .channels = 2}}},
        // Vorbis 5.1 order at -12 dBFS each: FL 440 Hz, FC 660 Hz, FR 550 Hz, BL 330 Hz,
        // BR 770 Hz, LFE 110 Hz. The lower level keeps every downmix well below full scale. The
        // encoder codes the LFE channel coarsely: its tone decodes about 2 dB louder than the
        // others, so tests should identify it by frequency, not by level.
        {"six.ogg", Damage::None, {{.seconds = 5.0, .rate = 48000, .channels = 6, .levelDb = -12.0}}},
        // Three links whose formats differ; each link has its own tone (link 1: 440/660 Hz,
        // link 2: 330 Hz, link 3: 550/825 Hz) so that a test can tell which one is playing.
        {"chained.ogg", Damage::None,
         {{.seconds = 3.0, .rate = 44100, .channels = 2, .toneHz = 440.0, .comments = {"TITLE=Link One"}},
          {.seconds = 3.0, .rate = 22050, .channels = 1, .toneHz = 330.0, .comments = {"TITLE=Link Two"}},
          {.seconds = 3.0, .rate = 44100, .channels = 2, .toneHz = 550.0, .comments = {"TITLE=Link Three"}}}},
        // Two links of one format (link 1: 440/660 Hz, link 2: 550/825 Hz).
        {"chained_same.ogg", Damage::None,
         {{.seconds = 3.0, .rate = 44100, .channels = 2, .toneHz = 440.0, .comments = {"TITLE=Same Format One"}},
          {.seconds = 3.0, .rate = 44100, .channels = 2, .toneHz = 550.0, .comments = {"TITLE=Same Format Two"}}}},
        // Three songs of a radio stream, one link each, with their own artist, title and tone
        // (392, 523 and 659 Hz with their fifths); the first, of 8 s, is the longest, so that a
        // listener can join in its middle.
        {"songs.ogg", Damage::None,
         {{.seconds = 8.0, .rate = 44100, .channels = 2, .toneHz = 392.0,
           .comments = {"ARTIST=First Artist", "TITLE=Opening Song"}},
          {.seconds = 2.0, .rate = 44100, .channels = 2, .toneHz = 523.0,
           .comments = {"ARTIST=Second Artist", "TITLE=Middle Song"}},
          {.seconds = 3.0, .rate = 44100, .channels = 2, .toneHz = 659.0,
           .comments = {"ARTIST=Third Artist", "TITLE=Closing Song"}}}},
        // Two values of one field, a UTF-8 title, an empty value, and no PERFORMER.
        {"comments.ogg", Damage::None,
         {with(stereo, {"ARTIST=A", "ARTIST=B", kUtf8Title, "ALBUM=Fixture Album", "DATE=2004",
                        "GENRE=Ambient", "TRACKNUMBER=7", "COMMENT="})}},
        {"notags.ogg", Damage::None, {stereo}},
        {"rg_track.ogg", Damage::None,
         {with(rgTone, {"REPLAYGAIN_TRACK_GAIN=-6.00 dB", "REPLAYGAIN_TRACK_PEAK=0.5"})}},
        {"rg_album.ogg", Damage::None,
         {with(rgTone, {"REPLAYGAIN_TRACK_GAIN=-6.00 dB", "REPLAYGAIN_TRACK_PEAK=0.5",
                        "REPLAYGAIN_ALBUM_GAIN=-9.00 dB", "REPLAYGAIN_ALBUM_PEAK=0.8"})}},
        {"rg_plain.ogg", Damage::None, {rgTone}},
        // The older fields: a track gain of -3 dB, an album gain of -9 dB and a shared peak of 0.9.
        {"rg_legacy.ogg", Damage::None, {with(rgTone, {"RG_RADIO=-3.00", "RG_AUDIOPHILE=-9.00", "RG_PEAK=0.9"})}},
        // Only the plain linear factor 2, which no peak ever limits.
        {"rg_lwing.ogg", Damage::None, {with(rgTone, {"LWING_GAIN=2"})}},
        // Three links of one format whose gains differ: -6 dB, none, and -12 dB given only as an
        // album gain in lower case.
        {"chained_rg.ogg", Damage::None,
         {with(rgTone, {"REPLAYGAIN_TRACK_GAIN=-6.00 dB"}), rgTone,
          with(rgTone, {"replaygain_album_gain=-12.00 dB"})}},
        // Long enough for several audio pages, so that complete audio remains before the cut.
        {"truncated.ogg", Damage::CutInAudio, {{.seconds = 5.0, .rate = 44100, .channels = 2}}},
        {"cutheaders.ogg", Damage::CutInHeaders, {{.seconds = 1.0, .rate = 44100, .channels = 2}}},
        {"notogg.ogg", Damage::NotOgg, {}},
        {"empty.ogg", Damage::Empty, {}},
        // For the ReplayGain scanner: loud noise kept a few dB below full scale (a 16-bit
        // decoder would clip it otherwise), a quiet mono tone, 7 and 8 channels, silence, and a
        // file whose middle page no longer passes its checksum.
        {"rg_loud.ogg", Damage::None,
         {{.seconds = 6.0, .rate = 48000, .channels = 2, .signal = Signal::Noise, .levelDb = -10.0}}},
        {"rg_quiet.ogg", Damage::None,
         {{.seconds = 5.0, .rate = 32000, .channels = 1, .toneHz = 500.0, .levelDb = -36.0}}},
        {"seven.ogg", Damage::None, {{.seconds = 4.0, .rate = 48000, .channels = 7, .levelDb = -14.0}}},
        {"eight.ogg", Damage::None, {{.seconds = 4.0, .rate = 48000, .channels = 8, .levelDb = -14.0}}},
        {"silence.ogg", Damage::None, {{.seconds = 3.0, .rate = 44100, .channels = 2, .signal = Signal::Silence}}},
        {"damaged.ogg", Damage::CorruptInAudio, {{.seconds = 6.0, .rate = 44100, .channels = 2}}},
        // Cover art of 5 MB in the comments, as a picture block between two comments on pages of
        // about 4 KB (some 1,700 of them), and in a chain's first link as the older COVERART
        // comment on libogg's pages; each beside the same file without it.
        {"picture_none.ogg", Damage::None, {pictureSong}},
        {"picture_big.ogg", Damage::None, {withPicture(pictureSong, 1, false, 16)}},
        {"picture_chain_none.ogg", Damage::None, {pictureLink, pictureSecondLink}},
        {"picture_chain_big.ogg", Damage::None, {withPicture(pictureLink, 2, true, 0), pictureSecondLink}},
        // The same for Opus: the picture block between comments on pages of about 4 KB with
        // opusenc's padding after the comments, and a chain whose first link holds a COVERART
        // comment on libogg's pages, with data after its comments that a reader keeps.
        {"picture_none.opus", Damage::None, {opusSong}},
        {"picture_big.opus", Damage::None, {withPicture(opusSong, 1, false, 16)}},
        {"picture_chain_none.opus", Damage::None, {opusLink, opusSecondLink}},
        {"picture_chain_big.opus", Damage::None, {withPicture(opusLink, 2, true, 0), opusSecondLink}},
        // Opus for the stream saver's tests: 10 s of stereo tones in one link, and three songs
        // with the artists and titles of songs.ogg (8, 2 and 3 s; 392, 523 and 659 Hz with their
        // fifths), a second of audio to a page as Opus encoders lay them out.
        {"opus_stereo.opus", Damage::None,
         {{.codec = LinkCodec::Opus, .seconds = 10.0, .rate = 48000, .channels = 2,
           .comments = {"TITLE=Opus Tones"}, .opusBitrate = 128000, .opusPacketsPerPage = 50}}},
        {"opus_songs.opus", Damage::None,
         {{.codec = LinkCodec::Opus, .seconds = 8.0, .rate = 48000, .channels = 2, .toneHz = 392.0,
           .comments = {"ARTIST=First Artist", "TITLE=Opening Song"}, .opusBitrate = 128000,
           .opusPacketsPerPage = 50},
          {.codec = LinkCodec::Opus, .seconds = 2.0, .rate = 48000, .channels = 2, .toneHz = 523.0,
           .comments = {"ARTIST=Second Artist", "TITLE=Middle Song"}, .opusBitrate = 128000,
           .opusPacketsPerPage = 50},
          {.codec = LinkCodec::Opus, .seconds = 3.0, .rate = 48000, .channels = 2, .toneHz = 659.0,
           .comments = {"ARTIST=Third Artist", "TITLE=Closing Song"}, .opusBitrate = 128000,
           .opusPacketsPerPage = 50}}},
    };
}

double dbToLinear(double db)
{
    return std::pow(10.0, db / 20.0);
}

// A sine of `hz` at frame `frame`. The phase is reduced to one cycle before the multiplication by
// 2 pi so that it stays exact in long files.
double sineAt(double hz, std::int64_t frame, long rate)
{
    const double cycles = hz * static_cast<double>(frame) / static_cast<double>(rate);
    return std::sin(2.0 * std::numbers::pi * (cycles - std::floor(cycles)));
}

// splitmix64: a well-mixed hash of a counter, used as a stateless noise source.
std::uint64_t mix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string base64(const std::vector<unsigned char>& bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1)
            group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2)
            group |= bytes[i + 2];
        for (size_t k = 0; k < 4; ++k)
            text += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

// Cover art as a comment. The image is a PNG signature followed by noise: what a picture's bytes
// are does not matter to the tests, only where and how large they are. By default it is wrapped
// in a picture block (front cover, image/png, a description, 600 x 600 at 24 bits) and
// base64-encoded as METADATA_BLOCK_PICTURE; with `legacy` the bare image is base64-encoded as
// COVERART, as older files carry it.
std::string pictureComment(size_t imageBytes, bool legacy)
{
    static constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> image(kPngSignature, kPngSignature + std::min(imageBytes, sizeof kPngSignature));
    for (size_t i = image.size(); i < imageBytes; ++i)
        image.push_back(static_cast<unsigned char>(mix64(i) >> 56));
    if (legacy)
        return "COVERART=" + base64(image);

    std::vector<unsigned char> block;
    auto put32 = [&block](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            block.push_back(static_cast<unsigned char>(v >> shift));
    };
    auto putText = [&](std::string_view text) {
        put32(static_cast<std::uint32_t>(text.size()));
        block.insert(block.end(), text.begin(), text.end());
    };
    put32(3);
    putText("image/png");
    putText("Front cover");
    for (std::uint32_t v : {600u, 600u, 24u, 0u})
        put32(v);
    put32(static_cast<std::uint32_t>(image.size()));
    block.insert(block.end(), image.begin(), image.end());
    return "METADATA_BLOCK_PICTURE=" + base64(block);
}

// The arpeggio's notes: eight to a chord (root, third, fifth, octave, the third above it,
// octave, fifth, third) over the chords C4, F4, G3 and C4, so the piece repeats every 8 s.
// Lower notes sit slightly left and higher ones slightly right (equal-power panning).
constexpr double kArpeggioNoteSeconds = 0.25;
constexpr size_t kArpeggioCycle = 32;

struct ArpeggioNote {
    double hz;
    double left;
    double right;
};

std::array<ArpeggioNote, kArpeggioCycle> arpeggioNotes()
{
    static constexpr int kChordRoots[] = {60, 65, 55, 60};  // MIDI note numbers
    static constexpr int kPattern[] = {0, 4, 7, 12, 16, 12, 7, 4};
    static_assert(std::size(kChordRoots) * std::size(kPattern) == kArpeggioCycle);

    std::array<ArpeggioNote, kArpeggioCycle> notes{};
    for (size_t i = 0; i < kArpeggioCycle; ++i) {
        const int step = kPattern[i % std::size(kPattern)];
        const int midi = kChordRoots[i / std::size(kPattern)] + step;
        const double pan = 0.3 + 0.4 * step / 16.0;
        notes[i] = {440.0 * std::pow(2.0, (midi - 69) / 12.0), std::cos(0.5 * std::numbers::pi * pan),
                    std::sin(0.5 * std::numbers::pi * pan)};
    }
    return notes;
}

// Renders the signal of one link. Every sample is a function of its frame index alone, so the
// audio does not depend on how the encoder's buffer requests are split.
class Synth {
public:
    explicit Synth(const LinkSpec& spec)
        : spec_(spec),
          totalFrames_(std::llround(spec.seconds * static_cast<double>(spec.rate))),
          amplitude_(dbToLinear(spec.levelDb)),
          arpeggio_(arpeggioNotes())
    {
    }

    std::int64_t totalFrames() const { return totalFrames_; }

    void render(std::int64_t firstFrame, int count, float* const* out) const
    {
        std::vector<double> frame(static_cast<size_t>(spec_.channels));
        for (int i = 0; i < count; ++i) {
            const std::int64_t n = firstFrame + i;
            computeFrame(n, frame);
            const double gate = inGap(n) ? 0.0 : 1.0;
            for (int c = 0; c < spec_.channels; ++c) {
                out[c][i] = static_cast<float>(std::clamp(gate * frame[static_cast<size_t>(c)], -1.0, 1.0));
            }
        }
    }

private:
    bool inGap(std::int64_t n) const
    {
        const double t = static_cast<double>(n) / static_cast<double>(spec_.rate);
        return t >= spec_.gapStart && t < spec_.gapEnd;
    }

    void computeFrame(std::int64_t n, std::vector<double>& frame) const
    {
        switch (spec_.signal) {
        case Signal::Sine:
            for (int c = 0; c < spec_.channels; ++c)
                frame[static_cast<size_t>(c)] = amplitude_ * sineAt(channelToneHz(spec_.toneHz, c), n, spec_.rate);
            break;
        case Signal::SteadyTone: {
            const double v = amplitude_ * sineAt(spec_.toneHz, n, spec_.rate);
            for (double& s : frame)
                s = v;
            break;
        }
        case Signal::Noise:
            for (int c = 0; c < spec_.channels; ++c) {
                const std::uint64_t r = mix64(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(spec_.channels) +
                                              static_cast<std::uint64_t>(c));
                // The top 53 bits give a uniform value in [0, 1).
                const double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);
                frame[static_cast<size_t>(c)] = amplitude_ * (2.0 * u - 1.0);
            }
            break;
        case Signal::Sweep: {
            const double v = amplitude_ * sweep(n);
            for (double& s : frame)
                s = v;
            break;
        }
        case Signal::Arpeggio:
            arpeggio(n, frame);
            break;
        case Signal::Music:
            music(n, frame);
            break;
        case Signal::Silence:
            for (double& s : frame)
                s = 0.0;
            break;
        }
    }

    // The frequency rises exponentially from 110 Hz at the start to 7040 Hz (or 0.45 x the rate
    // if lower) at the end: f(t) = f0 * k^(t / T) with k = f1 / f0, so a test can read the time
    // from the frequency it hears. The phase is the integral of f(t).
    double sweep(std::int64_t n) const
    {
        const double f0 = 110.0;
        const double f1 = std::min(7040.0, 0.45 * static_cast<double>(spec_.rate));
        const double total = spec_.seconds;
        const double t = static_cast<double>(n) / static_cast<double>(spec_.rate);
        const double logK = std::log(f1 / f0);
        const double cycles = f0 * total / logK * (std::exp(logK * t / total) - 1.0);
        return std::sin(2.0 * std::numbers::pi * (cycles - std::floor(cycles)));
    }

    // Plucked notes (see arpeggioNotes) a quarter second apart. Each note rings for up to 2 s
    // with its second and third partials fading twice and three times as fast as the
    // fundamental, and the whole piece fades in and out.
    void arpeggio(std::int64_t n, std::vector<double>& frame) const
    {
        constexpr double kRingSeconds = 2.0;
        constexpr double kTaperSeconds = 0.5;
        constexpr double kAttackSeconds = 0.01;
        constexpr double kDecaySeconds = 0.45;
        constexpr double kNoteLevel = 0.22;

        const double rate = static_cast<double>(spec_.rate);
        const double t = static_cast<double>(n) / rate;
        const auto current = static_cast<std::int64_t>(std::floor(t / kArpeggioNoteSeconds));
        const auto ringing = static_cast<std::int64_t>(kRingSeconds / kArpeggioNoteSeconds);

        double left = 0.0;
        double right = 0.0;
        for (std::int64_t j = std::max<std::int64_t>(0, current - ringing + 1); j <= current; ++j) {
            const ArpeggioNote& note = arpeggio_[static_cast<size_t>(j) % arpeggio_.size()];
            const double age = t - static_cast<double>(j) * kArpeggioNoteSeconds;

            double envelope = kNoteLevel;
            if (age < kAttackSeconds) {
                const double s = std::sin(0.5 * std::numbers::pi * age / kAttackSeconds);
                envelope *= s * s;
            }
            if (age > kRingSeconds - kTaperSeconds) {
                const double c = std::cos(0.5 * std::numbers::pi * (age - (kRingSeconds - kTaperSeconds)) / kTaperSeconds);
                envelope *= c * c;
            }
            // The phase counts from the note's own start so that every pluck begins at zero. The
            // partials come from the fundamental's sine and cosine by the multiple-angle
            // formulas, which saves two sines and two exponentials per note and frame.
            const std::int64_t noteStart = std::llround(static_cast<double>(j) * kArpeggioNoteSeconds * rate);
            const double cycles = note.hz * static_cast<double>(n - noteStart) / rate;
            const double phase = 2.0 * std::numbers::pi * (cycles - std::floor(cycles));
            const double s1 = std::sin(phase);
            const double s2 = 2.0 * s1 * std::cos(phase);
            const double s3 = s1 * (3.0 - 4.0 * s1 * s1);
            const double d1 = std::exp(-age / kDecaySeconds);
            const double d2 = d1 * d1;
            const double voice = envelope * d1 * (s1 + 0.3 * d1 * s2 + 0.1 * d2 * s3);

            left += voice * note.left;
            right += voice * note.right;
        }

        const double fadeIn = std::min(0.05, spec_.seconds / 4.0);
        const double fadeOut = std::min(1.5, spec_.seconds / 3.0);
        double envelope = 1.0;
        if (t < fadeIn)
            envelope = std::sin(0.5 * std::numbers::pi * t / fadeIn);
        else if (t > spec_.seconds - fadeOut)
            envelope = std::sin(0.5 * std::numbers::pi * std::max(0.0, spec_.seconds - t) / fadeOut);
        envelope *= envelope;

        if (spec_.channels == 1) {
            frame[0] = envelope * (left + right) * std::numbers::sqrt2 / 2.0;
            return;
        }
        for (int c = 0; c < spec_.channels; ++c)
            frame[static_cast<size_t>(c)] = envelope * (c % 2 == 0 ? left : right);
    }

    // A loop of a small band at 120 beats a minute, closer to music than the arpeggio for the
    // encoder: a pad of four sustained notes with six harmonics each over the chords C, Am, F
    // and G (two seconds each; the right channel tuned 4 cents higher, which widens the image),
    // a plucked bass note on every beat, a kick drum on beats one and three, a snare (a noise
    // burst over a tone) on two and four, a closed hi-hat (differentiated noise) on every half
    // beat, and a noise floor. The broadband drums and the noise make the encoder spend about as
    // many bits as on real music: some 120 kbit/s in stereo at quality 0.4.
    void music(std::int64_t n, std::vector<double>& frame) const
    {
        static constexpr int kChords[][4] = {{48, 52, 55, 60}, {45, 48, 52, 57}, {41, 45, 48, 53}, {43, 47, 50, 55}};
        constexpr double kBarSeconds = 2.0;
        constexpr double kBeatSeconds = 0.5;
        constexpr double kPadLevel = 0.05;
        constexpr double kBassLevel = 0.22;
        constexpr double kKickLevel = 0.45;
        constexpr double kSnareLevel = 0.22;
        constexpr double kHatLevel = 0.10;
        constexpr double kFloorLevel = 0.003;

        const double rate = static_cast<double>(spec_.rate);
        const double t = static_cast<double>(n) / rate;
        const auto bar = static_cast<std::int64_t>(std::floor(t / kBarSeconds));
        const int* chord = kChords[bar % static_cast<std::int64_t>(std::size(kChords))];
        const double inBar = t - static_cast<double>(bar) * kBarSeconds;
        const double inBeat = std::fmod(inBar, kBeatSeconds);
        const double inHalfBar = std::fmod(inBar, 2.0 * kBeatSeconds);
        const double inHalfBeat = std::fmod(inBar, 0.5 * kBeatSeconds);
        const auto midiHz = [](double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); };
        // The phase in radians, within one cycle, of a tone of `hz` that starts at frame `start`.
        const auto phaseOf = [&](double hz, std::int64_t start) {
            const double cycles = hz * static_cast<double>(n - start) / rate;
            return 2.0 * std::numbers::pi * (cycles - std::floor(cycles));
        };
        // The sum of sin(k x) / k for k = 1..count, by sin((k+1)x) = 2 cos x sin(kx) - sin((k-1)x).
        const auto harmonics = [](double x, int count) {
            const double c = std::cos(x);
            double previous = 0.0;
            double current = std::sin(x);
            double sum = 0.0;
            for (int k = 1; k <= count; ++k) {
                sum += current / k;
                const double next = 2.0 * c * current - previous;
                previous = current;
                current = next;
            }
            return sum;
        };
        // A uniform value in [-1, 1) for frame m of noise source `stream`.
        const auto noiseAt = [](std::int64_t m, std::uint64_t stream) {
            const std::uint64_t r = mix64(static_cast<std::uint64_t>(m) * 8 + stream);
            return 2.0 * static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0) - 1.0;
        };
        const auto ramp = [](double x) {
            const double s = std::sin(0.5 * std::numbers::pi * std::clamp(x, 0.0, 1.0));
            return s * s;
        };

        const std::int64_t barStart = std::llround(static_cast<double>(bar) * kBarSeconds * rate);
        const std::int64_t beatStart = n - std::llround(inBeat * rate);
        const double padEnvelope = kPadLevel * ramp(inBar / 0.05) * ramp((kBarSeconds - inBar) / 0.05) *
                                   (1.0 - 0.3 * inBar / kBarSeconds);
        const double bassEnvelope = kBassLevel * ramp(inBeat / 0.005) * std::exp(-inBeat / 0.25);
        const double bass = bassEnvelope * harmonics(phaseOf(midiHz(chord[0] - 12), beatStart), 4);
        // The kick's pitch falls from 150 Hz to 50 Hz; its phase is the integral of that.
        const double kickCycles = 50.0 * inHalfBar + 100.0 * 0.03 * (1.0 - std::exp(-inHalfBar / 0.03));
        const double kick = kKickLevel * std::exp(-inHalfBar / 0.15) *
                            std::sin(2.0 * std::numbers::pi * (kickCycles - std::floor(kickCycles)));
        const double snareAge = std::fmod(inBar + kBeatSeconds, 2.0 * kBeatSeconds);
        const double snareTone = std::sin(2.0 * std::numbers::pi * 185.0 * snareAge);
        const double snareNoise = noiseAt(n, 0);

        double out[2];
        for (int c = 0; c < 2; ++c) {
            const double detune = c == 0 ? 1.0 : std::pow(2.0, 4.0 / 1200.0);
            double pad = 0.0;
            for (int k = 0; k < 4; ++k)
                pad += harmonics(phaseOf(midiHz(chord[k]) * detune, barStart), 6);
            const double snare = kSnareLevel * std::exp(-snareAge / 0.1) * (0.8 * snareNoise + 0.2 * noiseAt(n, 1 + c)) +
                                 0.6 * kSnareLevel * std::exp(-snareAge / 0.05) * snareTone;
            const double hat = kHatLevel * std::exp(-inHalfBeat / 0.03) * 0.5 *
                               (noiseAt(n, 3 + c) - noiseAt(n - 1, 3 + c));
            out[c] = padEnvelope * pad + bass + kick + snare + hat + kFloorLevel * noiseAt(n, 5 + c);
        }

        if (spec_.channels == 1) {
            frame[0] = (out[0] + out[1]) * std::numbers::sqrt2 / 2.0;
            return;
        }
        for (int c = 0; c < spec_.channels; ++c)
            frame[static_cast<size_t>(c)] = out[c % 2];
    }


    const LinkSpec& spec_;
    std::int64_t totalFrames_;
    double amplitude_;
    std::array<ArpeggioNote, kArpeggioCycle> arpeggio_;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Where each page went in the output, so that a fixture can be cut at a chosen place.
struct PageSpan {
    std::uint64_t offset;
    std::uint64_t size;
    bool header;
};

// A file opened in binary mode for writing. It records where each Ogg page went.
class OutputFile {
public:
    explicit OutputFile(const fs::path& path) : path_(path), file_(std::fopen(path.string().c_str(), "wb"))
    {
        if (!file_)
            throw std::runtime_error("cannot create " + path.string());
    }

    void writePage(const ogg_page& page, bool header)
    {
        writeBytes(page.header, static_cast<size_t>(page.header_len));
        writeBytes(page.body, static_cast<size_t>(page.body_len));
        const auto size = static_cast<std::uint64_t>(page.header_len) + static_cast<std::uint64_t>(page.body_len);
        pages_.push_back({offset_, size, header});
        offset_ += size;
    }

    void writeBytes(const void* data, size_t size)
    {
        if (size != 0 && std::fwrite(data, 1, size, file_.get()) != size)
            throw std::runtime_error("cannot write " + path_.string());
    }

    // Closes the file; a failure to flush the last buffered bytes is reported like a write error.
    void close()
    {
        if (std::fclose(file_.release()) != 0)
            throw std::runtime_error("cannot write " + path_.string());
    }

    std::uint64_t size() const { return offset_; }
    const std::vector<PageSpan>& pages() const { return pages_; }

private:
    fs::path path_;
    FilePtr file_;
    std::uint64_t offset_ = 0;
    std::vector<PageSpan> pages_;
};

// The libvorbis and libogg states of one logical stream, each released by its own destructor.
// None of them may be copied or moved: the analysis state keeps a pointer to the vorbis_info and
// the block a pointer to the analysis state.
struct EncoderInfo {
    vorbis_info vi;

    EncoderInfo(const LinkSpec& spec)
    {
        vorbis_info_init(&vi);
        if (vorbis_encode_init_vbr(&vi, spec.channels, spec.rate, spec.quality) != 0) {
            vorbis_info_clear(&vi);
            throw std::runtime_error("libvorbisenc has no mode for " + std::to_string(spec.channels) + " channels at " +
                                     std::to_string(spec.rate) + " Hz, quality " + std::to_string(spec.quality));
        }
    }
    ~EncoderInfo() { vorbis_info_clear(&vi); }
    EncoderInfo(const EncoderInfo&) = delete;
    EncoderInfo& operator=(const EncoderInfo&) = delete;
};

struct Comments {
    vorbis_comment vc;

    explicit Comments(const std::vector<std::string>& entries)
    {
        vorbis_comment_init(&vc);
        for (const std::string& entry : entries)
            vorbis_comment_add(&vc, entry.c_str());
    }
    ~Comments() { vorbis_comment_clear(&vc); }
    Comments(const Comments&) = delete;
    Comments& operator=(const Comments&) = delete;
};

struct Analysis {
    vorbis_dsp_state vd;
    vorbis_block vb;

    explicit Analysis(vorbis_info& vi)
    {
        if (vorbis_analysis_init(&vd, &vi) != 0)
            throw std::runtime_error("vorbis_analysis_init failed");
        vorbis_block_init(&vd, &vb);
    }
    ~Analysis()
    {
        vorbis_block_clear(&vb);
        vorbis_dsp_clear(&vd);
    }
    Analysis(const Analysis&) = delete;
    Analysis& operator=(const Analysis&) = delete;
};

struct OggStream {
    ogg_stream_state os;

    explicit OggStream(int serial) { ogg_stream_init(&os, serial); }
    ~OggStream() { ogg_stream_clear(&os); }
    OggStream(const OggStream&) = delete;
    OggStream& operator=(const OggStream&) = delete;
};

// Encodes one link completely: headers on pages of their own, then the audio up to the page that
// carries the end-of-stream flag. A chain is several links written one after another.
void encodeLink(const LinkSpec& spec, int serial, OutputFile& out)
{
    EncoderInfo info(spec);
    std::vector<std::string> entries = spec.comments;
    if (spec.pictureBytes > 0)
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(std::min(spec.pictureAt, entries.size())),
                       pictureComment(spec.pictureBytes, spec.legacyCoverArt));
    Comments comments(entries);
    Analysis analysis(info.vi);
    OggStream stream(serial);

    ogg_packet identification;
    ogg_packet comment;
    ogg_packet setup;
    vorbis_analysis_headerout(&analysis.vd, &comments.vc, &identification, &comment, &setup);
    ogg_page page;
    if (spec.headerPageSegments > 0) {
        // The identification header on a page of its own, the other two on pages of the chosen
        // size; the audio pages of libogg's stream state are numbered on from them.
        std::uint32_t sequence = 0;
        const auto write = [&out](const ogg_page& p) { out.writePage(p, true); };
        oggpager::cutPages(static_cast<std::uint32_t>(serial), sequence, true,
                           {{identification.packet, static_cast<size_t>(identification.bytes)}}, {255}, write);
        oggpager::cutPages(static_cast<std::uint32_t>(serial), sequence, false,
                           {{comment.packet, static_cast<size_t>(comment.bytes)}, {setup.packet, static_cast<size_t>(setup.bytes)}},
                           {spec.headerPageSegments}, write);
        stream.os.pageno = static_cast<long>(sequence);
        stream.os.b_o_s = 1;
    } else {
        ogg_stream_packetin(&stream.os, &identification);
        ogg_stream_packetin(&stream.os, &comment);
        ogg_stream_packetin(&stream.os, &setup);
        // Flushing here makes the first audio packet start a fresh page, as decoders expect.
        while (ogg_stream_flush(&stream.os, &page) != 0)
            out.writePage(page, true);
    }

    const Synth synth(spec);
    constexpr int kChunkFrames = 1024;
    std::int64_t done = 0;
    bool finished = false;
    while (!finished) {
        const auto count = static_cast<int>(std::min<std::int64_t>(kChunkFrames, synth.totalFrames() - done));
        if (count > 0) {
            float** buffer = vorbis_analysis_buffer(&analysis.vd, count);
            synth.render(done, count, buffer);
            done += count;
        }
        // A call with 0 frames marks the end of the input.
        vorbis_analysis_wrote(&analysis.vd, count);

        while (vorbis_analysis_blockout(&analysis.vd, &analysis.vb) == 1) {
            vorbis_analysis(&analysis.vb, nullptr);
            vorbis_bitrate_addblock(&analysis.vb);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&analysis.vd, &packet) == 1) {
                ogg_stream_packetin(&stream.os, &packet);
                while (ogg_stream_pageout(&stream.os, &page) != 0) {
                    out.writePage(page, false);
                    if (ogg_page_eos(&page) != 0)
                        finished = true;
                }
            }
        }
        if (count == 0)
            finished = true;
    }
    while (ogg_stream_flush(&stream.os, &page) != 0)
        out.writePage(page, false);
}

void putLe16(std::string& out, unsigned value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void putLe32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

struct OpusEncoderCloser {
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

// Encodes one Ogg Opus link: the OpusHead (version 1, channel mapping family 0) on a page of its
// own, the OpusTags ending its page, then the audio in frames of 20 ms. The granule position of
// a page counts the samples at 48 kHz with the pre-skip; the last page's is cut back to the end
// of the signal.
void encodeOpusLink(const LinkSpec& spec, int serial, OutputFile& out)
{
    if (spec.rate != 48000 || spec.channels < 1 || spec.channels > 2)
        throw std::runtime_error("an Opus fixture is mono or stereo at 48000 Hz");
    int error = 0;
    const std::unique_ptr<OpusEncoder, OpusEncoderCloser> encoder(
        opus_encoder_create(48000, spec.channels, OPUS_APPLICATION_AUDIO, &error));
    if (!encoder || error != OPUS_OK)
        throw std::runtime_error("libopus cannot make an encoder");
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(spec.opusBitrate));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead));

    std::string head = "OpusHead";
    head += static_cast<char>(1);
    head += static_cast<char>(spec.channels);
    putLe16(head, static_cast<unsigned>(lookahead));
    putLe32(head, 48000);
    putLe16(head, 0);
    head += static_cast<char>(0);

    std::vector<std::string> entries = spec.comments;
    if (spec.pictureBytes > 0)
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(std::min(spec.pictureAt, entries.size())),
                       pictureComment(spec.pictureBytes, spec.legacyCoverArt));
    const std::string vendor = opus_get_version_string();
    std::string tags = "OpusTags";
    putLe32(tags, static_cast<std::uint32_t>(vendor.size()));
    tags += vendor;
    putLe32(tags, static_cast<std::uint32_t>(entries.size()));
    for (const std::string& entry : entries) {
        putLe32(tags, static_cast<std::uint32_t>(entry.size()));
        tags += entry;
    }
    tags += spec.opusTagsTail;

    auto bytesOf = [](const std::string& text) {
        return oggpager::PacketBytes{reinterpret_cast<const unsigned char*>(text.data()), text.size()};
    };
    const auto write = [&out](const ogg_page& p) { out.writePage(p, true); };
    OggStream stream(serial);
    std::uint32_t sequence = 0;
    oggpager::cutPages(static_cast<std::uint32_t>(serial), sequence, true, {bytesOf(head)}, {255}, write);
    oggpager::cutPages(static_cast<std::uint32_t>(serial), sequence, false, {bytesOf(tags)},
                       {spec.headerPageSegments > 0 ? spec.headerPageSegments : 255}, write);
    stream.os.pageno = static_cast<long>(sequence);
    stream.os.b_o_s = 1;

    const Synth synth(spec);
    constexpr int kFrame = 960;
    const std::int64_t signalFrames = synth.totalFrames();
    const std::int64_t total = signalFrames + lookahead;
    const std::int64_t packets = (total + kFrame - 1) / kFrame;
    std::vector<std::vector<float>> planar(static_cast<size_t>(spec.channels), std::vector<float>(kFrame));
    std::vector<float*> channels;
    for (std::vector<float>& channel : planar)
        channels.push_back(channel.data());
    std::vector<float> interleaved(static_cast<size_t>(kFrame * spec.channels));
    std::vector<unsigned char> packet(4000);
    ogg_page page;
    for (std::int64_t p = 0; p < packets; ++p) {
        const std::int64_t first = p * kFrame;
        const int real = static_cast<int>(std::clamp<std::int64_t>(signalFrames - first, 0, kFrame));
        for (std::vector<float>& channel : planar)
            std::fill(channel.begin(), channel.end(), 0.0f);
        if (real > 0)
            synth.render(first, real, channels.data());
        for (size_t i = 0; i < static_cast<size_t>(kFrame); ++i)
            for (size_t c = 0; c < planar.size(); ++c)
                interleaved[i * planar.size() + c] = planar[c][i];
        const opus_int32 bytes = opus_encode_float(encoder.get(), interleaved.data(), kFrame, packet.data(),
                                                   static_cast<opus_int32>(packet.size()));
        if (bytes <= 0)
            throw std::runtime_error("libopus failed to encode a frame");
        const bool last = p + 1 == packets;
        ogg_packet op{packet.data(), bytes, 0, last ? 1 : 0, last ? total : first + kFrame, 2 + p};
        ogg_stream_packetin(&stream.os, &op);
        if (spec.opusPacketsPerPage <= 0) {
            while (ogg_stream_pageout(&stream.os, &page) != 0)
                out.writePage(page, false);
        } else if ((p + 1) % spec.opusPacketsPerPage == 0) {
            while (ogg_stream_flush_fill(&stream.os, &page, 255 * 255) != 0)
                out.writePage(page, false);
        }
    }
    while (ogg_stream_flush_fill(&stream.os, &page, spec.opusPacketsPerPage > 0 ? 255 * 255 : 4096) != 0)
        out.writePage(page, false);
}

// A serial number for link `link` of the file `name`: fixed for a name, and unlikely to be
// shared with another fixture, so fixtures can also be concatenated into ad-hoc chains. It is
// kept positive so that it reads the same whether a reader takes it as signed or unsigned.
int serialFor(std::string_view name, size_t link)
{
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return static_cast<int>((hash >> 2) + static_cast<std::uint32_t>(link));
}

// Where a damaged fixture is cut: halfway through the last header page, or halfway through the
// middle audio page, leaving at least one complete audio page before the cut and never cutting
// the final page.
std::uint64_t cutPoint(const std::vector<PageSpan>& pages, Damage damage)
{
    std::vector<const PageSpan*> candidates;
    for (size_t i = 0; i < pages.size(); ++i) {
        const bool wanted = damage == Damage::CutInHeaders ? pages[i].header : !pages[i].header && i + 1 < pages.size();
        if (wanted)
            candidates.push_back(&pages[i]);
    }
    const PageSpan* chosen = nullptr;
    if (damage == Damage::CutInHeaders && !candidates.empty())
        chosen = candidates.back();
    else if ((damage == Damage::CutInAudio || damage == Damage::CorruptInAudio) && candidates.size() >= 2)
        chosen = candidates[std::max<size_t>(1, candidates.size() / 2)];
    if (chosen == nullptr)
        throw std::runtime_error("the file has no page to cut where wanted");
    return chosen->offset + chosen->size / 2;
}

std::string describeLinks(const std::vector<LinkSpec>& links)
{
    std::string text;
    for (const LinkSpec& link : links) {
        char part[96];
        std::snprintf(part, sizeof part, "%s%g s %ld Hz %d ch", text.empty() ? "" : "; ", link.seconds, link.rate,
                      link.channels);
        text += part;
    }
    return text;
}

void writeEncoded(const fs::path& path, const std::vector<LinkSpec>& links, Damage damage)
{
    OutputFile out(path);
    const std::string name = path.filename().string();
    for (size_t i = 0; i < links.size(); ++i) {
        if (links[i].codec == LinkCodec::Opus)
            encodeOpusLink(links[i], serialFor(name, i), out);
        else
            encodeLink(links[i], serialFor(name, i), out);
    }
    out.close();

    std::string line = name + ": " + describeLinks(links) + ", " + std::to_string(out.size()) + " bytes";
    if (damage == Damage::CutInAudio || damage == Damage::CutInHeaders) {
        const std::uint64_t cut = cutPoint(out.pages(), damage);
        fs::resize_file(path, cut);
        line += ", cut to " + std::to_string(cut) + " bytes inside " +
                (damage == Damage::CutInHeaders ? "a header page" : "an audio page");
    }
    if (damage == Damage::CorruptInAudio) {
        // Sixteen bytes of the page's body, well past its header: the page fails its checksum
        // and the decoder meets a hole in the middle of the stream.
        const std::uint64_t at = cutPoint(out.pages(), damage);
        std::FILE* file = std::fopen(path.string().c_str(), "r+b");
        if (file == nullptr || std::fseek(file, static_cast<long>(at), SEEK_SET) != 0)
            throw std::runtime_error("cannot reopen " + path.string());
        static constexpr unsigned char kJunk[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF,
                                                    0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF};
        const bool written = std::fwrite(kJunk, 1, sizeof kJunk, file) == sizeof kJunk;
        if (std::fclose(file) != 0 || !written)
            throw std::runtime_error("cannot damage " + path.string());
        line += ", 16 bytes overwritten at " + std::to_string(at);
    }
    std::printf("%s\n", line.c_str());
}

void writeNotOgg(const fs::path& path)
{
    static constexpr std::string_view kParagraph =
        "This file only carries the extension of an Ogg Vorbis file. It holds plain text, so a "
        "reader has to look at the bytes and refuse it instead of trusting the name.\n";
    constexpr int kRepeats = 24;
    OutputFile out(path);
    for (int i = 0; i < kRepeats; ++i)
        out.writeBytes(kParagraph.data(), kParagraph.size());
    out.close();
    std::printf("%s: text, %zu bytes\n", path.filename().string().c_str(), kParagraph.size() * kRepeats);
}

void writeFixture(const fs::path& dir, const Fixture& fixture)
{
    const fs::path path = dir / fixture.name;
    switch (fixture.damage) {
    case Damage::NotOgg:
        writeNotOgg(path);
        break;
    case Damage::Empty:
        OutputFile(path).close();
        std::printf("%s: 0 bytes\n", fixture.name);
        break;
    default:
        writeEncoded(path, fixture.links, fixture.damage);
        break;
    }
}

void usage()
{
    std::fprintf(stderr,
                 "usage: makefixtures DIR\n"
                 "       makefixtures --one OUT.ogg --seconds S --rate R --channels C [--quality Q]\n"
                 "                    [--comment KEY=VALUE]... [--signal sine|arpeggio|noise|sweep|music]\n");
}

double parseNumber(const char* option, const char* text, double low, double high)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high))
        throw std::invalid_argument(std::string(option) + ": expected a number from " + std::to_string(low) + " to " +
                                    std::to_string(high) + ", got \"" + text + "\"");
    return value;
}

Signal parseSignal(std::string_view text)
{
    if (text == "sine")
        return Signal::Sine;
    if (text == "arpeggio")
        return Signal::Arpeggio;
    if (text == "noise")
        return Signal::Noise;
    if (text == "sweep")
        return Signal::Sweep;
    if (text == "music")
        return Signal::Music;
    throw std::invalid_argument("--signal: expected sine, arpeggio, noise, sweep or music, got \"" + std::string(text) +
                                "\"");
}

int runOne(int argc, char** argv)
{
    const char* out = nullptr;
    LinkSpec spec;
    bool haveSeconds = false;
    bool haveRate = false;
    bool haveChannels = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc)
            throw std::invalid_argument(std::string(option) + " needs a value");
        const char* value = argv[++i];
        if (option == "--one") {
            out = value;
        } else if (option == "--seconds") {
            spec.seconds = parseNumber("--seconds", value, 0.001, 86400.0);
            haveSeconds = true;
        } else if (option == "--rate") {
            spec.rate = std::lround(parseNumber("--rate", value, 1000.0, 384000.0));
            haveRate = true;
        } else if (option == "--channels") {
            spec.channels = static_cast<int>(parseNumber("--channels", value, 1.0, 255.0));
            haveChannels = true;
        } else if (option == "--quality") {
            spec.quality = static_cast<float>(parseNumber("--quality", value, -0.1, 1.0));
        } else if (option == "--comment") {
            if (std::strchr(value, '=') == nullptr)
                throw std::invalid_argument("--comment: expected KEY=VALUE, got \"" + std::string(value) + "\"");
            spec.comments.emplace_back(value);
        } else if (option == "--signal") {
            spec.signal = parseSignal(value);
        } else {
            throw std::invalid_argument("unknown option " + std::string(option));
        }
    }
    if (out == nullptr || !haveSeconds || !haveRate || !haveChannels)
        throw std::invalid_argument("--one, --seconds, --rate and --channels are required");
    writeEncoded(fs::path(out), {spec}, Damage::None);
    return 0;
}

int runStandard(const char* dirName)
{
    const fs::path dir(dirName);
    fs::create_directories(dir);
    for (const Fixture& fixture : standardFixtures())
        writeFixture(dir, fixture);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 2 && argv[1][0] != '-')
            return runStandard(argv[1]);
        if (argc > 1 && std::strcmp(argv[1], "--one") == 0)
            return runOne(argc, argv);
        usage();
        return 2;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "makefixtures: %s\n", e.what());
        usage();
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "makefixtures: %s\n", e.what());
        return 1;
    }
}
