// The comments of one chain link as the info dialog edits them: name and value pairs in wide
// text, in file order, and the way back to the UTF-8 strings a comment header holds.
//
// The way back loses nothing the user did not change. Comment bytes that are not UTF-8 decode to
// replacement characters, and in the ANSI mode the dialog's controls hold only what the code page
// can; an entry that comes back from the dialog as the text such a comment showed is written
// with the comment's own bytes.
#pragma once

#include <string>
#include <vector>

#include <vorbis/codec.h>

struct TagEntry {
    std::u16string name;
    std::u16string value;
};
using TagList = std::vector<TagEntry>;

// Whether two tag names are the same: ASCII letters match in either case, as Vorbis compares
// field names.
bool sameTagName(const std::u16string& a, const std::u16string& b);

// Each comment split at its first "=" (a comment without one is a COMMENT value), from UTF-8.
TagList commentToTagList(const vorbis_comment& comments);

// What a text becomes after a trip through the dialog's controls: itself on the NT family, its
// ANSI form read back in the ANSI mode.
using DisplayedText = std::u16string (*)(const std::u16string& text);
std::u16string displayedAsIs(const std::u16string& text);

// The comment strings ("NAME=VALUE", UTF-8) to write for `tags`, taking the bytes of a comment of
// `original` (the link as it was read; may be null) for an entry that is what that comment
// showed but could not carry whole. Each original comment is used at most once.
std::vector<std::string> tagListToComments(const TagList& tags, const vorbis_comment* original, DisplayedText displayed);

// A record whose user_comments point into `strings` (which must outlive it), as the rewriter
// takes it.
struct CommentRecord {
    std::vector<char*> pointers;
    std::vector<int> lengths;
    vorbis_comment record{};
    explicit CommentRecord(std::vector<std::string>& strings);
};
