// The byte sources the decoder reads through. A Source also owns the decoder of its stream
// (codec/Decoder.h: Vorbis or Opus, by what the bytes hold), so opening a source by name yields
// an object that is ready to decode, and destroying it ends the decoder too. Local files, memory
// images and HTTP streams implement it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "codec/Decoder.h"
#include "util/TextBuffer.h"

// Playback: the decoder plays the source. InfoOnly: read for everything the file holds (the info
// dialog), every byte as the file has it. TitleOnly: read for the player's title query alone
// (comments of the first link, length, bitrate), which may leave the pictures of the comments
// out (source/SkimmedSource.h); such a source is never decoded.
enum class OpenPurpose { Playback, InfoOnly, TitleOnly };

// What a source opened for playback needs from the player's side: the stop test that every wait
// polls, and where status lines ("connecting...") go. A source opened for information has none.
struct PlaybackHooks {
    bool (*stopRequested)() = nullptr;
    void (*showStatus)(const char* text) = nullptr;
    // What a stream shows while it connects, when not "connecting..." (a reconnection says which
    // try it is). It must outlive the opening of the source, and only that is when it is used.
    const char* connectingText = nullptr;
};

class Source {
public:
    Source(const char* name, OpenPurpose purpose);
    virtual ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // origin: 0 from the start, 1 from the current position, 2 from the end. 0 = done, -1 = failed.
    virtual int seek(int64_t offset, int origin) = 0;
    // Bytes read into destination; 0 at the end or on failure.
    virtual uint32_t read(uint32_t count, void* destination) = 0;
    virtual uint32_t tell() = 0;
    virtual void onDecoderOpened() {}
    virtual bool isStream() = 0;
    virtual bool canReconnect() { return false; }
    virtual void startPlayback();
    // Bytes in all, 0 when not known.
    virtual uint32_t size() = 0;
    // Bytes of the file the source reads, for its average bitrate: size() unless the decoder is
    // shown other bytes than the file holds.
    virtual uint32_t fileSize() { return size(); }
    // Called by the decode thread whenever the output cannot take a block.
    virtual void idle();
    // Whether the source has shown, as its status line, why its bytes ended (a stream that
    // stopped sending, a server that failed): that reason stands.
    virtual bool endShown() const { return false; }

    // Opens the decoder on this source and works out the average bitrate; false with the reason
    // in `refusal` when the bytes cannot be played.
    bool openDecoder(OpenRefusal& refusal);
    bool openDecoder() {
        OpenRefusal refusal;
        return openDecoder(refusal);
    }
    // kbit/s: the average over the file when known, else the nominal rate of the current link.
    int currentBitrate();
    int timeSeek(double seconds);
    // Shows a status line in the player's title display (playback sources only).
    void setStatus(const char* text);
    bool shouldStop() const;
    // How the decoder reads this source.
    const DecoderIo& decoderIo() const { return io_; }

    TextBuffer name;
    TextBuffer title;
    int32_t bitrateKbps = 0;
    std::atomic<uint8_t> abortRequested{0};
    std::atomic<uint8_t> seekRequested{0};
    std::atomic<uint8_t> rebufferOnUnderrun{0};
    bool forPlayback;
    PlaybackHooks hooks;
    // Null until openDecoder succeeds.
    std::unique_ptr<Decoder> decoder;

private:
    DecoderIo io_;
};

// Whether the name is an http:// or https:// URL (letter case ignored).
bool isHttpUrl(const char* name);

// Turns a file name or URL into a source with its decoder open, or null. The caller owns it.
// URLs open only for playback, with the hooks of the playback that asks. When a source opened
// for playback cannot be decoded, its status line says why ("FLAC is not played ..."), unless
// the source has already said why it ended.
Source* openSource(const char* name, OpenPurpose purpose, const PlaybackHooks& hooks = {});
