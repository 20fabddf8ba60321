#include "source/HttpSource.h"

#include <windows.h>

#include <cstdio>
#include <memory>

#include "net/SocketLibrary.h"
#include "settings/Settings.h"

namespace {

// How long the decode thread waits between two pumps while the output cannot take a block.
constexpr DWORD kIdleWaitMs = 20;

// The prebuffering figures need a buffer of some size; the setting may say 0.
constexpr uint32_t kMinBufferSize = 4096;

uint32_t bufferSizeSetting() {
    const int32_t value = settingHttpBufferSize.value();
    return value < static_cast<int32_t>(kMinBufferSize) ? kMinBufferSize : static_cast<uint32_t>(value);
}

// The decimal value at the start of a header value; 0 when absent or beyond 32 bits (such a
// stream is then read as one of unknown length).
uint32_t leadingNumber(const char* text) {
    if (!text) return 0;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > 0xFFFFFFFFu) return 0;
    }
    return static_cast<uint32_t>(value);
}

// A time limit in ms from its setting in seconds, kept within the setting's range whatever was
// set.
uint32_t limitMs(const IntSetting& seconds) {
    return static_cast<uint32_t>(seconds.clamp(seconds.value())) * 1000u;
}

}  // namespace

HttpSource::HttpSource(const char* url, const PlaybackHooks& playbackHooks)
    : Source(url, OpenPurpose::Playback),
      bufferSize_(bufferSizeSetting()),
      client_(nullptr, bufferSize_, chooseProxy(url).data()),
      stallLimitMs_(limitMs(settingTimeoutStall)) {
    hooks = playbackHooks;
    client_.setTimeLimits(limitMs(settingTimeoutConnect), limitMs(settingTimeoutAnswer));
}

bool HttpSource::request(uint32_t offset) {
    client_.clearHeaders();
    client_.addHeader("User-Agent:Tarvox");
    client_.addHeader("Accept:*/*");
    if (offset > 0) {
        char range[40];
        std::snprintf(range, sizeof range, "Range: bytes=%u-", offset);
        client_.addHeader(range);
    }
    client_.open(name.data());
    checkRange_ = offset > 0;
    requestOffset_ = offset;
    skipPending_ = 0;
    // The silence of the new response counts from its body on; until then the client's
    // limits apply.
    stallWatch_.stop();
    setStatus(hooks.connectingText ? hooks.connectingText : "connecting...");
    return client_.run() >= 0;
}

int HttpSource::pump() {
    // A stalled stream has ended for the decoder; what is still buffered can be read.
    if (stalled_) return -1;
    const int result = client_.run();
    if (checkRange_ && client_.state() == HttpClient::State::Body) {
        checkRange_ = false;
        if (client_.statusCode() != 206) skipPending_ = requestOffset_;
    }
    if (skipPending_ > 0) skipPending_ -= client_.readBody(nullptr, skipPending_);
    // A request made for a seek fails here, not in connect: its reason is shown the same way.
    if (result < 0 && client_.state() == HttpClient::State::Failed) showEnd(client_.errorText());
    watchStall(result);
    return stalled_ ? -1 : result;
}

void HttpSource::watchStall(int result) {
    if (result != 0 || stalled_ || client_.state() != HttpClient::State::Body) return;
    const uint32_t now = GetTickCount();
    const uint64_t received = client_.bytesReceived();
    if (!stallWatch_.running()) {
        stallWatch_.start(now, stallLimitMs_);
        lastReceived_ = received;
        return;
    }
    // Not a silence of the server: bytes came, there is no room for more until the decoder
    // reads (a paused player), or the stated length is all here.
    const bool complete = contentLength_ != 0 && static_cast<uint64_t>(position_) + available() >= contentLength_;
    if (received != lastReceived_ || client_.receiveFull() || complete) {
        lastReceived_ = received;
        stallWatch_.progress(now);
        return;
    }
    if (!stallWatch_.expired(now)) return;
    stalled_ = true;
    showEnd("the stream stopped sending");
}

void HttpSource::showEnd(const char* text) {
    if (endShown_) return;
    endShown_ = true;
    setStatus(text);
}

uint32_t HttpSource::available() {
    return skipPending_ > 0 ? 0 : client_.bodyAvailable();
}

bool HttpSource::connect() {
    if (!request(0)) {
        setStatus(client_.errorText());
        return false;
    }
    // The whole header block, so that the length and the name are known for certain; a
    // redirect is followed inside the client meanwhile.
    while (client_.state() != HttpClient::State::Body) {
        if (shouldStop()) return false;
        const int result = pump();
        if (result < 0) {
            showEnd(client_.errorText());
            return false;
        }
        if (client_.state() == HttpClient::State::Body) break;
        Sleep(1);
    }
    // The text is the caller's, for the opening only.
    hooks.connectingText = nullptr;
    contentLength_ = client_.chunked() ? 0 : leadingNumber(client_.header("content-length"));
    const char* streamName = client_.header("ice-name");
    // Current servers send the name as "icy-name" only.
    if (!streamName) streamName = client_.header("icy-name");
    if (streamName) title.assign(streamName);
    seekable_ = settingHttpSeek.value() != 0 && contentLength_ != 0;
    pendingTarget_ = kNoTarget;
    noLength_ = contentLength_ == 0;
    // What can seek is a file, not a broadcast: only the latter is recorded.
    if (settingFsave.value() != 0 && !seekable_) saver_ = std::make_unique<StreamSaver>(this);
    return true;
}

uint32_t HttpSource::targetFor(int32_t percent) const {
    return static_cast<uint32_t>(static_cast<uint64_t>(bufferSize_) * static_cast<uint32_t>(percent) / 100);
}

void HttpSource::prebuffer(uint32_t target) {
    if (contentLength_ != 0) {
        const uint32_t left = position_ < contentLength_ ? contentLength_ - position_ : 0;
        if (target > left) target = left;
    }
    // Nothing more comes from a stream that has ended; its status line stays.
    if (endShown_) return;
    shownPercent_ = -1;
    for (;;) {
        if (shouldStop() || seekRequested) break;
        const uint64_t buffered = available();
        int32_t percent = static_cast<int32_t>(buffered * 100 / bufferSize_);
        if (percent > 100) percent = 100;
        // The player redraws its title for every status line, so only a new figure is sent.
        if (percent != shownPercent_) {
            char text[32];
            std::snprintf(text, sizeof text, "prebuffering : %d%%", percent);
            setStatus(text);
            shownPercent_ = percent;
        }
        if (pump() != 0) break;
        if (shouldStop() || seekRequested || available() >= target) break;
        Sleep(1);
    }
    if (!endShown_) setStatus(nullptr);
}

void HttpSource::startPlayback() {
    Source::startPlayback();
    prebuffer(targetFor(settingPrebuf1.value()));
}

void HttpSource::idle() {
    // The output is full: keep the connection flowing and wait. The wait is long enough that a
    // player waiting on its output costs next to no processor time (every pump is a system call
    // and every wake-up a thread switch), and short against the output's buffer and a stop.
    pump();
    Sleep(kIdleWaitMs);
}

int HttpSource::seek(int64_t offset, int origin) {
    if (!seekable_) return -1;
    int64_t base;
    switch (origin) {
    case 0:
        base = 0;
        break;
    case 1:
        // From where the stream stands for the decoder: a seek not yet served counts.
        base = tell();
        break;
    case 2:
        base = contentLength_;
        break;
    default:
        return -1;
    }
    const int64_t target = base + offset;
    if (target < 0) return -1;
    pendingTarget_ = target > contentLength_ ? contentLength_ : static_cast<uint32_t>(target);
    return 0;
}

uint32_t HttpSource::tell() {
    if (!seekable_) return kNoTarget;
    return pendingTarget_ != kNoTarget ? pendingTarget_ : position_;
}

uint32_t HttpSource::read(uint32_t count, void* destination) {
    if (shouldStop()) return 0;
    const uint32_t got = readBody(destination, count);
    if (got > 0 && saver_) saver_->writeStreamData(destination, got);
    return got;
}

void HttpSource::onDecoderOpened() {
    if (saver_) saver_->nameSavedFile(*this);
}

uint32_t HttpSource::readBody(void* destination, uint32_t length) {
    if (pendingTarget_ != kNoTarget) {
        const uint32_t target = pendingTarget_;
        pendingTarget_ = kNoTarget;
        if (target != position_) {
            if (target > position_ && target - position_ <= available()) {
                client_.readBody(nullptr, target - position_);
            } else if (!request(target)) {
                position_ = target;
                return 0;
            }
            position_ = target;
        }
    }
    auto* bytes = static_cast<unsigned char*>(destination);
    uint32_t delivered = 0;
    for (;;) {
        if (shouldStop() || delivered >= length) return delivered;
        // Bytes past the stated length are no part of the stream, whatever the server sends.
        uint32_t wanted = length - delivered;
        if (contentLength_ != 0) {
            const uint32_t left = position_ < contentLength_ ? contentLength_ - position_ : 0;
            if (left == 0) return delivered;
            if (wanted > left) wanted = left;
        }
        const int result = pump();
        const uint32_t got = skipPending_ > 0 ? 0 : client_.readBody(bytes + delivered, wanted);
        if (result != 0 && got == 0) return delivered;
        delivered += got;
        position_ += got;
        if ((contentLength_ != 0 && position_ >= contentLength_) || delivered >= length || shouldStop()) {
            return delivered;
        }
        if (rebufferOnUnderrun) {
            // The buffer ran dry: the player waits with the prebuffering status.
            prebuffer(targetFor(settingPrebuf2.value()));
        } else {
            Sleep(1);
        }
    }
}

Source* openHttpSource(const char* url, const PlaybackHooks& hooks) {
    if (!loadSocketLibrary()) return nullptr;
    startSocketsOnce();
    std::unique_ptr<HttpSource> source(new HttpSource(url, hooks));
    if (!source->connect()) return nullptr;
    return source.release();
}
