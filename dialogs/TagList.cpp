#include "dialogs/TagList.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "util/Utf8.h"

namespace {

std::u16string fromUtf8(const char* bytes, size_t count) {
    std::u16string text(count + 1, u'\0');
    const uint32_t units = utf8ToWide(bytes, static_cast<uint32_t>(count), text.data(), static_cast<uint32_t>(text.size()));
    text.resize(units);
    return text;
}

std::string toUtf8(const std::u16string& text) {
    // A unit becomes at most three bytes (a surrogate pair four for two units).
    std::string bytes(text.size() * 3 + 1, '\0');
    const uint32_t written = wideToUtf8(text.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    bytes.resize(written);
    return bytes;
}

char16_t folded(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

struct Original {
    TagEntry shown;    // as decoded
    std::string bytes; // as stored
    bool whole;        // the decoded text encodes back to the same bytes
    bool used = false;
};

TagEntry split(const char* comment, size_t length) {
    const char* equals = static_cast<const char*>(std::memchr(comment, '=', length));
    if (!equals) return {u"COMMENT", fromUtf8(comment, length)};
    const size_t nameLength = static_cast<size_t>(equals - comment);
    return {fromUtf8(comment, nameLength), fromUtf8(equals + 1, length - nameLength - 1)};
}

size_t lengthOf(const CommentList& comments, int i) {
    if (comments.comment_lengths) return static_cast<size_t>(comments.comment_lengths[i]);
    return std::strlen(comments.user_comments[i]);
}

}  // namespace

bool sameTagName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (folded(a[i]) != folded(b[i])) return false;
    }
    return true;
}

TagList commentToTagList(const CommentList& comments) {
    TagList tags;
    for (int i = 0; i < comments.comments; ++i) {
        if (!comments.user_comments[i]) continue;
        tags.push_back(split(comments.user_comments[i], lengthOf(comments, i)));
    }
    return tags;
}

std::u16string displayedAsIs(const std::u16string& text) {
    return text;
}

std::vector<std::string> tagListToComments(const TagList& tags, const vorbis_comment* original, DisplayedText displayed) {
    // The original comments by what they show (name in capitals, value), so that each entry finds
    // its candidates at once, also among tens of thousands.
    std::vector<Original> originals;
    std::unordered_multimap<std::u16string, size_t> byShown;
    auto key = [&](const std::u16string& name, const std::u16string& value) {
        std::u16string k = displayed(name);
        for (char16_t& c : k) c = folded(c);
        k += u'\0';
        k += displayed(value);
        return k;
    };
    if (original) {
        for (int i = 0; i < original->comments; ++i) {
            if (!original->user_comments[i]) continue;
            const size_t length = lengthOf(*original, i);
            Original o{split(original->user_comments[i], length), std::string(original->user_comments[i], length), false};
            const bool hasName = std::memchr(o.bytes.data(), '=', o.bytes.size()) != nullptr;
            o.whole = hasName && toUtf8(o.shown.name) + "=" + toUtf8(o.shown.value) == o.bytes;
            byShown.emplace(key(o.shown.name, o.shown.value), originals.size());
            originals.push_back(std::move(o));
        }
    }
    std::vector<std::string> strings;
    strings.reserve(tags.size());
    for (const TagEntry& tag : tags) {
        const std::string* kept = nullptr;
        if (!originals.empty()) {
            const auto [first, last] = byShown.equal_range(key(tag.name, tag.value));
            for (auto at = first; at != last; ++at) {
                Original& o = originals[at->second];
                if (o.used) continue;
                // The text is what this comment showed; its bytes say more than the text when the
                // text could not carry them.
                const bool changedByTheTrip = o.shown.value != tag.value || !sameTagName(o.shown.name, tag.name);
                o.used = true;
                if (!o.whole || changedByTheTrip) kept = &o.bytes;
                break;
            }
        }
        strings.push_back(kept ? *kept : toUtf8(tag.name) + "=" + toUtf8(tag.value));
    }
    return strings;
}

namespace {

// The key tags match by: the name in capitals, a zero, the value.
std::u16string matchKey(const TagEntry& tag) {
    std::u16string key = tag.name;
    for (char16_t& c : key) c = folded(c);
    key += u'\0';
    key += tag.value;
    return key;
}

std::u16string foldedName(const std::u16string& name) {
    std::u16string key = name;
    for (char16_t& c : key) c = folded(c);
    return key;
}

// Where each tag of `tags` belongs among the tags of `before`, as a position on the same scale:
// 2i for the unused tag i of `before` it matches, 2j + 1 for a tag that matches none, where j is
// the last tag of `before` with its name (right after it), and the end for a tag whose name
// `before` does not have.
std::vector<uint64_t> placesAmong(const TagList& before, const std::vector<const TagEntry*>& tags) {
    std::unordered_map<std::u16string, std::vector<size_t>> byKey;
    std::unordered_map<std::u16string, size_t> lastOfName;
    for (size_t i = 0; i < before.size(); ++i) {
        byKey[matchKey(before[i])].push_back(i);
        lastOfName[foldedName(before[i].name)] = i;
    }
    std::unordered_map<std::u16string, size_t> nextUnused;
    const uint64_t end = 2 * static_cast<uint64_t>(before.size()) + 2;
    std::vector<uint64_t> places;
    places.reserve(tags.size());
    for (const TagEntry* tag : tags) {
        const std::u16string key = matchKey(*tag);
        const auto candidates = byKey.find(key);
        size_t& next = nextUnused[key];
        if (candidates != byKey.end() && next < candidates->second.size()) {
            places.push_back(2 * static_cast<uint64_t>(candidates->second[next++]));
            continue;
        }
        const auto namesake = lastOfName.find(foldedName(tag->name));
        places.push_back(namesake != lastOfName.end() ? 2 * static_cast<uint64_t>(namesake->second) + 1 : end);
    }
    return places;
}

}  // namespace

TagList arrangeTags(const TagList& before, const TagList& shown, const TagList& held, ShownOrder order) {
    std::vector<const TagEntry*> all;
    all.reserve(shown.size() + held.size());
    for (const TagEntry& tag : shown) all.push_back(&tag);
    for (const TagEntry& tag : held) all.push_back(&tag);
    const std::vector<uint64_t> places = placesAmong(before, all);

    TagList arranged;
    arranged.reserve(all.size());
    if (order == ShownOrder::FromBefore) {
        std::vector<size_t> sequence(all.size());
        for (size_t i = 0; i < sequence.size(); ++i) sequence[i] = i;
        std::stable_sort(sequence.begin(), sequence.end(), [&](size_t a, size_t b) { return places[a] < places[b]; });
        for (size_t i : sequence) arranged.push_back(*all[i]);
        return arranged;
    }

    // The held tags in their own order by place; each goes after the shown tag with the greatest
    // place still before its own, before every shown tag when none is, and last when its name is
    // new.
    std::vector<size_t> heldOrder(held.size());
    for (size_t i = 0; i < heldOrder.size(); ++i) heldOrder[i] = shown.size() + i;
    std::stable_sort(heldOrder.begin(), heldOrder.end(), [&](size_t a, size_t b) { return places[a] < places[b]; });
    // Only shown tags found in `before` mark places; new ones have no place of their own.
    std::vector<std::pair<uint64_t, size_t>> marks;  // (place, index in shown), by place
    for (size_t i = 0; i < shown.size(); ++i) {
        if (places[i] % 2 == 0 && places[i] < 2 * static_cast<uint64_t>(before.size())) marks.emplace_back(places[i], i);
    }
    std::sort(marks.begin(), marks.end());
    std::vector<std::vector<size_t>> after(shown.size());
    std::vector<size_t> first, last;
    const uint64_t end = 2 * static_cast<uint64_t>(before.size()) + 2;
    for (size_t h : heldOrder) {
        const auto bound = std::lower_bound(marks.begin(), marks.end(), std::make_pair(places[h], size_t{0}));
        if (places[h] >= end) {
            last.push_back(h);
        } else if (bound == marks.begin()) {
            first.push_back(h);
        } else {
            after[std::prev(bound)->second].push_back(h);
        }
    }
    for (size_t h : first) arranged.push_back(*all[h]);
    for (size_t i = 0; i < shown.size(); ++i) {
        arranged.push_back(shown[i]);
        for (size_t h : after[i]) arranged.push_back(*all[h]);
    }
    for (size_t h : last) arranged.push_back(*all[h]);
    return arranged;
}

CommentRecord::CommentRecord(std::vector<std::string>& strings) {
    for (std::string& s : strings) {
        pointers.push_back(s.data());
        lengths.push_back(static_cast<int>(s.size()));
    }
    record.user_comments = pointers.data();
    record.comment_lengths = lengths.data();
    record.comments = static_cast<int>(strings.size());
    record.vendor = nullptr;
}
