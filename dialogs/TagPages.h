// The two pages in which the info dialog shows the comments of one link, and the "Edit Value"
// dialog both use for one entry. The standard tags page has seven fields of their own and every
// other tag in a sorted list; the tag list page has all tags in one list, in their order, with
// Up and Down. Tag names typed in the value editor and genres typed in the standard page are
// remembered in "tags.txt" and "genres.txt" beside the player's program.
#pragma once

#include <windows.h>

#include <string>

#include "dialogs/DialogWindow.h"
#include "dialogs/TagList.h"

// One list item's tag, owned by the page through the item.
struct TagPair {
    std::u16string name;
    std::u16string value;
};

class TagPage : public DialogWindow {
public:
    ~TagPage() override;

    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    // Places the controls for a page of this client size.
    virtual void layout(int width, int height);
    virtual void addField(const std::u16string& name, const std::u16string& value);
    virtual void clearFields();
    // Appends the tags the page shows, in its order (see shownOrder).
    virtual void collectFields(TagList& list);
    // What the order of the collected tags means for the order Update writes.
    virtual ShownOrder shownOrder() const = 0;

    bool modified = false;
    // The link's tags the page keeps out of sight (pictures, hidden special fields): they go
    // back as they came.
    TagList hiddenFields;

protected:
    TagPage(HWND parent, HFONT font, bool editable, int templateId);

    int insertEntry(TagPair* pair, int index);
    void deleteEntry(int index);
    void deleteAllEntries();
    bool editSelectedEntry();
    void collectListItems(TagList& list);

    bool editable_;
    HFONT font_;
    HWND listBox_ = nullptr;
    ControlRect addNew_, delete_, list_, all_;
};

class TagListPage : public TagPage {
public:
    TagListPage(HWND parent, HFONT font, bool editable);
    void layout(int width, int height) override;
    // All tags in one list that the user orders with Up and Down.
    ShownOrder shownOrder() const override { return ShownOrder::AsShown; }

private:
    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void move(int step);
    ControlRect up_, down_;
};

class StandardTagsPage : public TagPage {
public:
    StandardTagsPage(HWND parent, HFONT font, bool editable);
    ~StandardTagsPage() override;
    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void layout(int width, int height) override;
    void addField(const std::u16string& name, const std::u16string& value) override;
    void clearFields() override;
    void collectFields(TagList& list) override;
    // Fields of their own and a sorted list: the order comes from the link.
    ShownOrder shownOrder() const override { return ShownOrder::FromBefore; }

    static constexpr int kFieldCount = 7;

private:
    ControlRect standardGroup_, title_, artist_, album_, track_, genre_, comment_, trackLabel_, otherGroup_;
    // The value each standard field was filled with, until the user edits that field: the text
    // that goes back is then the value itself, not what the control made of it.
    std::u16string storedValues_[kFieldCount];
    bool hasStoredValue_[kFieldCount] = {};
    bool filling_ = false;
};

// Creates a page; null when its window cannot be created.
TagPage* createTagPage(bool advanced, HWND parent, HFONT font, bool editable);

// The display text of a list item: name=value, cut at the first line break.
std::u16string tagDisplayText(const std::u16string& name, const std::u16string& value);

// The list files beside the player's program: entries into a combo box, and the combo box's text
// added to the file when it is new.
void loadListFile(HWND combo, const char* fileName);
void saveListFile(HWND combo, const char* fileName);
