// Saves a live stream while it plays: every byte the HTTP source hands to the decoder is also
// copied, page by page, into a file in the folder "dumpdir" (see oggedit/StreamCopy.h for the
// page side). The file starts under a hidden temporary name; once the decoder has read the
// stream's headers it is named after the stream with the title format "ssave_format" and made
// visible. A saver that never got that far deletes its file.
//
// The extension follows the codec of what the file holds: ".opus" for a recording whose links
// are all Opus, ".ogg" for Vorbis and for a recording whose links mix the two codecs (a station
// that changed its encoder). The name is chosen when the file is named, from the links the copy
// holds by then (".ogg" when it holds none yet). When a later link changes what the extension
// should be (a link of the other codec, which makes it ".ogg"; or the first link, an Opus one, of
// a file named before it came), the file is renamed at once, between two pages (closed, moved
// with one move that never replaces a file, reopened), so that a file is never visible under a
// name that its content belies, even if the player dies mid-recording, and is never left
// half-written or hidden by the rename. (Naming by the first link and fixing the name when the
// recording closes would leave a misnamed file behind after a crash.) A rename that finds no free
// name keeps the old one and the recording goes on.
//
// A recording never replaces another file: a name that is taken gets " (2)", " (3)", ... A name
// made from the stream's title is made safe first (util/SafeFileName.h) and kept within the
// system's path limit. A write that fails (disk full, folder gone) ends the recording with the
// file cut back to its last complete audio page, which is marked as the end of the stream, so
// that what was saved stays playable; playback goes on regardless.
//
// With "ssave_songs" on, each song gets a file of its own instead: a radio stream marks a new
// song with a new chain link, so every link is saved alone, starting at granule position 0 (an
// Opus link at its pre-skip), with the extension of its own codec, and named from that link's
// own comments through "ssave_format" when its headers arrive. A song is written in the folder
// "incomplete" inside "dumpdir" (made when needed) and moved to "dumpdir" with one move once it
// turns out whole (oggedit/StreamCopy.h says when); the first song of a recording, joined in its
// middle, and the last, cut off by a stop, a failure or a stream that broke off, stay in
// "incomplete". So "dumpdir" only ever holds whole songs, and never a file that is still being
// written. Names never replace a file, in either folder, by the same rule.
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
    // Opens the temporary file (for one file), or checks that "dumpdir" is a folder (for a file
    // per song); when that fails the saver ignores everything. `owner`, the source being saved,
    // gives the fields of song names other than the link's own ones (name, stream title).
    explicit StreamSaver(const Source* owner = nullptr);
    // closeSaver.
    ~StreamSaver() override;
    StreamSaver(const StreamSaver&) = delete;
    StreamSaver& operator=(const StreamSaver&) = delete;

    void writeStreamData(const void* bytes, uint32_t count);
    // Gives the file its final name, formatted for `source`; once. (Songs are named as they
    // begin, from their own comments.)
    void nameSavedFile(Source& source);
    // Ends the recording: the last page goes out, the file is closed, and a file that was never
    // named or holds no audio is deleted. The destructor calls it.
    void closeSaver();

    // Where the recording is now (the temporary name until it is named; the song being written);
    // empty when there is no file.
    const WideTextBuffer& path() const { return path_; }
    bool saving() const { return songs_ ? copier_ && !copier_->stopped() : file_ != INVALID_HANDLE_VALUE; }

private:
    bool writePage(const ogg_page& page, bool holdsAudio) override;
    bool linkStarted(const oggedit::LinkStart& start) override;
    bool linkEnded(bool whole) override;
    // Room for a name part in `folder`, leaving room for a number and an extension of
    // `extensionUnits` characters.
    static uint32_t nameRoom(const WideTextBuffer& folder, uint32_t extensionUnits);
    // folder + base + " (number)" (from 2 on) + extension.
    static WideTextBuffer numberedName(const WideTextBuffer& folder, const WideTextBuffer& base, int number,
                                       const char16_t* extension);
    // One file: the codec of a link the file now holds is noted, and the named file renamed
    // when its extension no longer fits what it holds. False when the file could not be opened
    // again after the move.
    bool noteLinkCodec(oggedit::LinkCodec codec);
    // Moves the file to the first free name of `base` with `extension` in `folder`; false when
    // none could be had (the file keeps its name). The file must be closed.
    bool moveToFreeName(const WideTextBuffer& folder, const WideTextBuffer& base, const char16_t* extension);
    // The song's file in "incomplete", under the first free name; false when none could be made.
    bool openSong(const oggedit::LinkStart& start);
    void resetFileState();
    bool writeAll(const unsigned char* bytes, uint32_t count);
    // After a failed write: the file is cut back to its last complete audio page, marked as
    // the end of the stream, and closed.
    void endAfterFailure();
    bool openForAppend();
    void closeFile();

    HANDLE file_ = INVALID_HANDLE_VALUE;
    const Source* owner_;
    bool songs_;                   // a file per song ("ssave_songs")
    WideTextBuffer folder_;        // "dumpdir" with a trailing backslash
    WideTextBuffer incomplete_;    // its folder "incomplete", with a trailing backslash
    WideTextBuffer songBase_;      // the safe name part of the song being written
    const char16_t* songExtension_ = nullptr;  // and its extension, by its codec
    bool skippingLink_ = false;    // a link whose headers could not be read: not saved
    // One file: the codecs of the links it holds (a bit per oggedit::LinkCodec), the safe name
    // part it was named with and the extension it has; extension_ is null until it is named
    // (and stays null when it kept its temporary name).
    unsigned codecs_ = 0;
    WideTextBuffer base_;
    const char16_t* extension_ = nullptr;
    WideTextBuffer path_;          // the file's current name; empty once it is gone
    bool unnamed_ = true;
    std::unique_ptr<oggedit::StreamCopier> copier_;
    uint64_t written_ = 0;         // bytes in the file
    uint64_t audioEnd_ = 0;        // end of the last complete audio page
    uint64_t lastAudioStart_ = 0;  // where that page starts
    std::vector<unsigned char> lastAudioPage_;
};
