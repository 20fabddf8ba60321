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

#include "codec/Decoder.h"

struct TagEntry {
    std::u16string name;
    std::u16string value;
};
using TagList = std::vector<TagEntry>;

// Whether two tag names are the same: ASCII letters match in either case, as Vorbis compares
// field names.
bool sameTagName(const std::u16string& a, const std::u16string& b);

// Each comment split at its first "=" (a comment without one is a COMMENT value), from UTF-8.
TagList commentToTagList(const CommentList& comments);

// The order Update writes a link's tags in. The file's order is part of its data (the first of
// several artists, the first picture), so a tag the user did not edit keeps its place, and a new
// or edited tag goes right after the last tag of its name that was there before (at the end when
// there was none). `before` is the link's tags as they were (file order, or the order the last
// arrangement gave), `shown` what a page hands back, `held` the tags the page kept out of sight
// (pictures, hidden special fields), which the user did not edit there.
//   FromBefore  the page's order says nothing (a sorted list): every tag takes its place from
//               `before`.
//   AsShown     the page's order is the user's (a list with Up and Down): `shown` keeps it, and
//               each held tag goes back after the shown tag that came before it in `before`.
// Tags match by name (in either case) and value, each tag of `before` at most once.
enum class ShownOrder { FromBefore, AsShown };
TagList arrangeTags(const TagList& before, const TagList& shown, const TagList& held, ShownOrder order);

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
