// Titles and lengths of playlist items for the player, and the fields that title formats can
// refer to: every comment of the current chain link (Vorbis or Opus) but the pictures, and
// eleven special fields derived from the source. The title query opens a local file for titles alone
// (OpenPurpose::TitleOnly), which passes over large pictures without reading them.
#pragma once

#include "codec/Decoder.h"
#include "util/TextBuffer.h"

class Source;

// The record a formatTitle call hands to the engine. The texts live for the call only.
struct TitleFields {
    const char* path;         // the source's name (file path or URL)
    const char* fileName;     // the name without directory and extension
    const char* streamTitle;  // the stream's own title; empty for files
    const char* bitrateText;  // kbit/s in decimal
    const char* lengthText;   // "m:ss"; empty when the length is not known
    Source* source;           // for comments, the serial number and the codec
    // A chain link's own comments and serial number, in place of those of the link the source's
    // decoder stands in (a recorder names each link it saves before the decoder gets there);
    // linkSerial counts only with linkComments set.
    const CommentList* linkComments = nullptr;
    uint32_t linkSerial = 0;
    Codec linkCodec = Codec::Vorbis;
};

// The file name without directory and extension: "C:\music\Song.ogg" gives "Song".
TextBuffer fileNameOfPath(const char* path);

// "m:ss" of a length in seconds, the fraction dropped ("3:07" for 187.9); empty when the length
// is not known (negative, as vorbisfile reports it for a live stream).
void formatLengthText(double seconds, char (&text)[16]);

// Formats a title for an open source. Returns a new wide text (free with free()), or null when
// memory runs out.
char16_t* formatTitle(Source& source, const char16_t* format);

// Formats a title for one chain link of a stream from that link's own comments (none when null),
// serial number and nominal bitrate; the name, file name and stream title come from `source`
// (empty without one), and the length is unknown, as a live stream's is. The source's decoder is
// not touched, so this may run while the decoder reads. Returns a new wide text (free with
// free()), or null when memory runs out.
char16_t* formatLinkTitle(const Source* source, const char16_t* format, const CommentList* comments,
                          uint32_t serial, int bitrateKbps, Codec codec = Codec::Vorbis);

// Every value of the comment `name` in `comments`, in the order the comments hold them, each
// decoded from UTF-8, joined by `separator`. Tag names match as libvorbis matches them (ASCII
// letters in either case). Returns a new wide text (free with free()), or null when the comment
// has no value or only empty ones; throws std::bad_alloc when memory runs out.
char16_t* joinCommentValues(const CommentList& comments, const char* name, const char16_t* separator);

// The engine's field callbacks over a TitleFields record.
char16_t* lookupTitleField(const char16_t* name, void* fields);
void releaseTitleField(char16_t* value, void* fields);

// The player's title and length query. `file` null or empty means the playing item; `title`
// (null or at least 256 bytes) receives an ANSI title of at most 255 characters; `lengthMs`
// (null or) receives the length in ms, -1 when it cannot be given.
void getFileInfo(const char* file, char* title, int* lengthMs);
