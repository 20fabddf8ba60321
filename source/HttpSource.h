// The source through which the decoder reads an Ogg Vorbis stream over HTTP: a file on a web
// server or an internet radio stream. It fills the client's receive buffer before playback
// starts and again after an underrun, showing its progress as a status line, takes the
// stream's name from its response headers, and seeks by requesting the stream again from a
// byte offset when the length is known and the setting "httpseek2" allows it. Every wait is a
// poll with 1 ms sleeps that also polls the stop test. With "fsave" on, a stream that cannot
// seek (a radio stream) is saved while it plays (source/StreamSaver.h).
//
// The three time limits of the settings bound every wait on the server: connecting and the
// response headers in the client (net/HttpClient.h), and here a body that stops coming while
// more is owed ("timeout_stall"). Past a limit the status line says which one it was and stays;
// the source then reads as ended, so that the decode thread ends the play or, for a live
// stream with retries, reconnects.
#pragma once

#include <cstdint>
#include <memory>

#include "net/HttpClient.h"
#include "net/TimeLimits.h"
#include "source/Source.h"
#include "source/StreamSaver.h"

class HttpSource : public Source {
public:
    HttpSource(const char* url, const PlaybackHooks& hooks);

    int seek(int64_t offset, int origin) override;
    uint32_t read(uint32_t count, void* destination) override;
    uint32_t tell() override;
    void onDecoderOpened() override;
    bool isStream() override { return true; }
    bool canReconnect() override { return noLength_; }
    void startPlayback() override;
    uint32_t size() override { return contentLength_; }
    void idle() override;
    bool endShown() const override { return endShown_; }

    // The recording of this stream, when one is being made.
    StreamSaver* saver() { return saver_.get(); }

    // Sends the first request and waits for the response headers; false when the stream
    // cannot be had (the status line then says why) or a stop came first.
    bool connect();

private:
    static constexpr uint32_t kNoTarget = 0xFFFFFFFFu;

    // Sends a request for the stream from `offset`; false when it cannot even be sent.
    bool request(uint32_t offset);
    // One step of the client, then what a new response needs (see skipPending_).
    int pump();
    uint32_t available();
    void prebuffer(uint32_t target);
    uint32_t targetFor(int32_t percent) const;
    uint32_t readBody(void* destination, uint32_t length);
    // After a step of the client: marks the stream as stalled when its body has owed bytes for
    // longer than the stall limit.
    void watchStall(int result);
    // Shows why the stream ended, for good: nothing later takes the line away.
    void showEnd(const char* text);

    // The receive buffer the prebuffering figures refer to; read once, before the client that
    // gets it is made.
    uint32_t bufferSize_;
    HttpClient client_;
    uint32_t contentLength_ = 0;
    uint32_t position_ = 0;
    uint32_t pendingTarget_ = kNoTarget;
    bool seekable_ = false;
    bool noLength_ = true;
    // A ranged request is waiting for its response: a server that ignores the range sends the
    // whole stream (status 200), whose first requestOffset_ bytes are then skipped.
    bool checkRange_ = false;
    uint32_t requestOffset_ = 0;
    uint32_t skipPending_ = 0;
    int32_t shownPercent_ = -1;
    uint32_t stallLimitMs_;
    StallWatch stallWatch_;
    uint64_t lastReceived_ = 0;
    bool stalled_ = false;
    // A status line says why the stream ended; prebuffering must not clear it.
    bool endShown_ = false;
    // Declared last, so that the recording ends before the connection does.
    std::unique_ptr<StreamSaver> saver_;
};

// Loads the socket library when needed, connects and returns the source, or null.
Source* openHttpSource(const char* url, const PlaybackHooks& hooks);
