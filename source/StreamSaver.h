// Saves a live stream while it plays: every byte the HTTP source hands to the decoder is also
// copied, page by page, into a file in the folder "dumpdir" (see oggedit/StreamCopy.h for the
// page side). The file starts under a hidden temporary name; once the decoder has read the
// stream's headers it is named after the stream with the title format "ssave_format" and made
// visible. A saver that never got that far deletes its file.
//
// A recording never replaces another file: a name that is taken gets " (2)", " (3)", ... A name
// made from the stream's title is made safe first (util/SafeFileName.h) and kept within the
// system's path limit. A write that fails (disk full, folder gone) ends the recording with the
// file cut back to its last complete audio page, which is marked as the end of the stream, so
// that what was saved stays playable; playback goes on regardless.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "oggedit/StreamCopy.h"
#include "util/TextBuffer.h"

class Source;

class StreamSaver : public oggedit::PageSink {
public:
    // Opens the temporary file; when that fails the saver ignores everything.
    StreamSaver();
    // closeSaver.
    ~StreamSaver() override;
    StreamSaver(const StreamSaver&) = delete;
    StreamSaver& operator=(const StreamSaver&) = delete;

    void writeStreamData(const void* bytes, uint32_t count);
    // Gives the file its final name, formatted for `source`; once.
    void nameSavedFile(Source& source);
    // Ends the recording: the last page goes out, the file is closed, and a file that was never
    // named or holds no audio is deleted. The destructor calls it.
    void closeSaver();

    // Where the recording is now (the temporary name until it is named); empty when there is
    // no file.
    const WideTextBuffer& path() const { return path_; }
    bool saving() const { return file_ != INVALID_HANDLE_VALUE; }

private:
    bool writePage(const ogg_page& page, bool holdsAudio) override;
    bool writeAll(const unsigned char* bytes, uint32_t count);
    // After a failed write: the file is cut back to its last complete audio page, marked as
    // the end of the stream, and closed.
    void endAfterFailure();
    bool openForAppend();
    void closeFile();

    HANDLE file_ = INVALID_HANDLE_VALUE;
    WideTextBuffer folder_;        // "dumpdir" with a trailing backslash
    WideTextBuffer path_;          // the file's current name; empty once it is gone
    bool unnamed_ = true;
    std::unique_ptr<oggedit::StreamCopier> copier_;
    uint64_t written_ = 0;         // bytes in the file
    uint64_t audioEnd_ = 0;        // end of the last complete audio page
    uint64_t lastAudioStart_ = 0;  // where that page starts
    std::vector<unsigned char> lastAudioPage_;
};
