/*
 * Checks arrangeTags, which merges the tags a page showed, and the user may have edited, with tags
 * held out of that list, using the file's earlier order as a guide. With ShownOrder::FromBefore,
 * unedited tags keep their earlier place and an edited value takes the place of the value it
 * replaced. New values follow the last tag of their name, and tags of new names go last. With
 * AsShown, the shown order wins and each held tag follows its old neighbour. Tables are written as
 * "NAME=value" strings, and a second test checks that arranging an arranged list again changes
 * nothing.
 */
#include "dialogs/TagList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Tags written as "NAME=value" for short tables.
TagList tags(const std::vector<std::u16string>& texts) {
    // Splits each text at its first '='. Without one, find gives npos and npos + 1 wraps to 0, so
    // name and value would both be the whole text; every table here has an '='.
    TagList list;
    for (const std::u16string& text : texts) {
        const size_t equals = text.find(u'=');
        list.push_back({text.substr(0, equals), text.substr(equals + 1)});
    }
    return list;
}

// Joins each tag back into "NAME=value", so a failure prints readable vectors and the order is
// compared as a whole.
std::vector<std::u16string> texts(const TagList& list) {
    std::vector<std::u16string> result;
    for (const TagEntry& tag : list) result.push_back(tag.name + u"=" + tag.value);
    return result;
}

// before is the file's tags in file order, shown is the list the page displays after editing, held
// are tags kept out of that list, and order says whether the shown order counts.
struct OrderCase {
    const char* what;
    std::vector<std::u16string> before, shown, held;
    ShownOrder order;
    std::vector<std::u16string> expected;
};

// Pictures and hidden special fields stand in the tables as P1, P2 (held) and RG (held).
TEST(TagOrder, UneditedTagsKeepTheirPlaceAndNewOnesFollowTheirNamesakes) {
    // In the last case, P=1 stood after B=2, which is gone; it ends after A=1, the tag before B=2
    // in the file. In the case of held tags that came first, held lists RG before P, yet the
    // result follows the file's order P, RG.
    const std::vector<OrderCase> cases = {
        {"repeated tags come back in the file's order from a sorted list",
         {u"MOOD=zz", u"MOOD=aa"}, {u"MOOD=aa", u"MOOD=zz"}, {}, ShownOrder::FromBefore,
         {u"MOOD=zz", u"MOOD=aa"}},
        {"held pictures go back between the tags they stood between",
         {u"TITLE=t", u"P=1", u"ARTIST=a", u"P=2"}, {u"ARTIST=a", u"TITLE=t"}, {u"P=1", u"P=2"},
         ShownOrder::FromBefore, {u"TITLE=t", u"P=1", u"ARTIST=a", u"P=2"}},
        {"an edited value takes the place of the one it replaces",
         {u"A=1", u"TITLE=x", u"B=2"}, {u"A=1", u"B=2", u"TITLE=y"}, {}, ShownOrder::FromBefore,
         {u"A=1", u"TITLE=y", u"B=2"}},
        {"a new value follows the last of its name",
         {u"ARTIST=a", u"TITLE=t", u"ARTIST=c"}, {u"ARTIST=b", u"ARTIST=a", u"ARTIST=c", u"TITLE=t"}, {},
         ShownOrder::FromBefore, {u"ARTIST=a", u"TITLE=t", u"ARTIST=c", u"ARTIST=b"}},
        {"a tag of a new name goes last, new ones in the order shown",
         {u"A=1", u"B=2"}, {u"Z=9", u"A=1", u"Y=8", u"B=2"}, {}, ShownOrder::FromBefore,
         {u"A=1", u"B=2", u"Z=9", u"Y=8"}},
        {"a removed tag leaves the others in place; names match in either case",
         {u"a=1", u"B=2", u"C=3"}, {u"C=3", u"A=1"}, {}, ShownOrder::FromBefore, {u"A=1", u"C=3"}},
        {"identical repeated tags are used once each",
         {u"X=1", u"X=1", u"Y=2"}, {u"Y=2", u"X=1"}, {}, ShownOrder::FromBefore, {u"X=1", u"Y=2"}},
        {"a list the user reordered keeps that order, held tags after their old neighbour",
         {u"A=1", u"P=1", u"B=2", u"C=3"}, {u"A=1", u"C=3", u"B=2"}, {u"P=1"}, ShownOrder::AsShown,
         {u"A=1", u"P=1", u"C=3", u"B=2"}},
        {"a new picture follows the pictures there were",
         {u"A=1", u"P=1", u"B=2"}, {u"A=1", u"B=2"}, {u"P=1", u"P=new"}, ShownOrder::AsShown,
         {u"A=1", u"P=1", u"P=new", u"B=2"}},
        {"held tags that came first stay first, special fields too",
         {u"P=1", u"RG=5", u"A=1", u"B=2"}, {u"B=2", u"A=1"}, {u"RG=5", u"P=1"}, ShownOrder::AsShown,
         {u"P=1", u"RG=5", u"B=2", u"A=1"}},
        {"a held tag of a new name goes last, after tags the user added",
         {u"A=1", u"B=2"}, {u"B=2", u"A=1", u"C=3"}, {u"P=new"}, ShownOrder::AsShown,
         {u"B=2", u"A=1", u"C=3", u"P=new"}},
        {"the neighbour of a held tag may itself be gone",
         {u"A=1", u"B=2", u"P=1", u"C=3"}, {u"C=3", u"A=1"}, {u"P=1"}, ShownOrder::AsShown,
         {u"C=3", u"A=1", u"P=1"}},
    };
    // SCOPED_TRACE attaches the case's description to any failure inside this iteration.
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(texts(arrangeTags(tags(c.before), tags(c.shown), tags(c.held), c.order)), c.expected);
    }
}

// Arranging what was arranged changes nothing: a page opened again hands back its tags in the
// order Update would write.
TEST(TagOrder, ArrangingTwiceChangesNothing) {
    // GENRE=c is new, so it follows GENRE=a, the last GENRE in the file, and comes before TITLE=t.
    // Both pictures return beside their old neighbours.
    const TagList before = tags({u"GENRE=b", u"P=1", u"GENRE=a", u"TITLE=t", u"P=2"});
    const TagList shown = tags({u"GENRE=a", u"GENRE=b", u"GENRE=c", u"TITLE=t"});
    const TagList held = tags({u"P=1", u"P=2"});
    const TagList once = arrangeTags(before, shown, held, ShownOrder::FromBefore);
    EXPECT_EQ(texts(once), (std::vector<std::u16string>{u"GENRE=b", u"P=1", u"GENRE=a", u"GENRE=c", u"TITLE=t", u"P=2"}));
    // Passing the arranged list back in as before must reproduce it, so reopening a page and
    // saving again does not reshuffle tags.
    EXPECT_EQ(texts(arrangeTags(once, shown, held, ShownOrder::FromBefore)), texts(once));
}

}  // namespace
