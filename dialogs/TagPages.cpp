/*
 * Builds the info dialog's tag pages and their Edit Value dialog, keeping each tag as a heap
 * TagPair attached to a list box row as item data. A page owns those pairs: insertEntry takes
 * them, and deleteEntry, deleteAllEntries and WM_DESTROY free them. Editing runs EditValueDialog
 * modally on the selected pair and reinserts it so that its shortened text from tagDisplayText is
 * redrawn. The standard page puts the first tag of each of its seven names in its own control,
 * keeping the exact value until the user edits that control, and sends every other tag to the
 * list; collectFields returns both. The tag name and genre drop-downs are filled from, and saved
 * to, text files beside the executable.
 */
#include "dialogs/TagPages.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "res/resource.h"
#include "util/TextBuffer.h"

namespace {

// A list item shows at most this much of its tag (the tag itself stays whole): a value of a
// megabyte would make the list crawl.
constexpr size_t kMaxDisplayUnits = 1024;
// Entries of the list files are at most this long.
constexpr size_t kMaxListEntry = 255;
// A list file larger than this is not read (it is not one a user keeps by hand).
constexpr DWORD kMaxListFileBytes = 1u << 20;

// A standard control's id and the field name its text is read and written under.
struct StandardField {
    int id;
    const char16_t* name;
};

// The order here is the order in which collectFields returns the standard tags; the track box
// stands for TRACKNUMBER.
constexpr StandardField kStandardFields[StandardTagsPage::kFieldCount] = {
    {IDC_TITLE, u"TITLE"}, {IDC_ARTIST, u"ARTIST"},   {IDC_ALBUM, u"ALBUM"},       {IDC_GENRE, u"GENRE"},
    {IDC_DATE, u"DATE"},   {IDC_COMMENT, u"COMMENT"}, {IDC_TRACK, u"TRACKNUMBER"},
};

std::u16string windowText(HWND window) {
    WideTextBuffer text;
    text.assignFromWindow(window);
    return std::u16string(text.data(), text.length());
}

// Sends the text as wide text when unicodeEnabled, otherwise converted to ANSI first, and returns
// the message's result, so insertEntry gets LB_ADDSTRING's row index or its error.
LRESULT sendText(HWND window, UINT message, WPARAM wParam, const std::u16string& text) {
    if (unicodeEnabled) return SendMessageW(window, message, wParam, reinterpret_cast<LPARAM>(text.c_str()));
    TextBuffer ansi;
    ansi.appendAnsiFromWide(text.c_str());
    return SendMessageA(window, message, wParam, reinterpret_cast<LPARAM>(ansi.data()));
}

// Returns the TagPair stored as item data of the row, or null when the row does not exist
// (LB_ERR); a row added without data also yields null.
TagPair* pairOf(HWND list, int index) {
    const LRESULT data = SendMessageW(list, LB_GETITEMDATA, static_cast<WPARAM>(index), 0);
    return data == LB_ERR ? nullptr : reinterpret_cast<TagPair*>(data);
}

// A read-only edit field in the place of a drop-down, for a stream's tags.
void replaceWithReadOnlyEdit(HWND dialog, int id) {
    const HWND control = GetDlgItem(dialog, id);
    if (!control) return;
    RECT r;
    GetWindowRect(control, &r);
    // Both corners of the screen rectangle become dialog client coordinates, so the edit appears
    // where the drop-down was.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    // The font is read before the drop-down is destroyed, because the new edit is given the same
    // font below.
    const HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    DestroyWindow(control);
    const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL;
    // For a child window the menu argument is its control id, so GetDlgItem and layout find the
    // edit under the old id.
    const auto menu = reinterpret_cast<HMENU>(static_cast<INT_PTR>(id));
    const HWND edit = unicodeEnabled
                          ? CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", style, r.left - 1, r.top - 1,
                                            r.right - r.left, r.bottom - r.top, dialog, menu, nullptr, nullptr)
                          : CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "", style, r.left - 1, r.top - 1,
                                            r.right - r.left, r.bottom - r.top, dialog, menu, nullptr, nullptr);
    if (edit && font) SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

// The list file's path is the executable's folder plus fileName. A module path of MAX_PATH or more
// is taken as truncated and dropped, which leaves only fileName, and so does a path without a
// backslash.
std::string listFilePath(const char* fileName) {
    char module[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string path(module, length < MAX_PATH ? length : 0);
    const size_t slash = path.find_last_of('\\');
    path.resize(slash == std::string::npos ? 0 : slash + 1);
    return path + fileName;
}

// Returns at most kMaxListEntry characters of the combo's text, in ANSI and zero-terminated even
// when the text is cut.
std::string comboText(HWND combo) {
    char text[kMaxListEntry + 1] = {};
    GetWindowTextA(combo, text, static_cast<int>(sizeof text));
    return text;
}

// The "Edit Value" dialog for one pair, run modally by a page.
class EditValueDialog : public DialogWindow {
public:
    // The pair is edited in place and must outlive the dialog; with editable false the dialog only
    // shows the pair.
    EditValueDialog(TagPair& pair, HFONT font, bool editable) : pair_(pair), font_(font), editable_(editable) {}

    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case WM_INITDIALOG:
            initialise();
            return TRUE;
        case WM_SIZE:
            layout(LOWORD(lParam), HIWORD(lParam));
            return TRUE;
        case WM_SIZING:
            minimumSize(wParam, *reinterpret_cast<RECT*>(lParam));
            return TRUE;
        case WM_COMMAND:
            // OK closes the dialog only through accept, which may refuse. On a read-only dialog OK
            // is disabled and does nothing here; Cancel closes with 0, which editSelectedEntry
            // takes as no change.
            if (wParam == IDOK) {
                if (editable_) accept();
                return TRUE;
            }
            if (wParam == IDCANCEL) {
                closeDialog(0);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
        }
    }

private:
    void initialise() {
        SendDlgItemMessageW(hwnd, IDC_TAG_VALUE, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        if (editable_) {
            loadListFile(GetDlgItem(hwnd, IDC_TAG_NAME), "tags.txt");
        } else {
            EnableWindow(GetDlgItem(hwnd, IDOK), FALSE);
            SendDlgItemMessageW(hwnd, IDC_TAG_VALUE, EM_SETREADONLY, TRUE, 0);
            replaceWithReadOnlyEdit(hwnd, IDC_TAG_NAME);
        }
        // This runs after any replacement, so the read-only edit also gets the font and the name.
        SendDlgItemMessageW(hwnd, IDC_TAG_NAME, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        setDlgItemTextWide(hwnd, IDC_TAG_NAME, pair_.name.c_str());
        setDlgItemTextWide(hwnd, IDC_TAG_VALUE, pair_.value.c_str());
        // The rectangles are captured after the swap, so layout moves the edit, which sits one
        // unit up and left of the old drop-down.
        name_ = captureControlRect(IDC_TAG_NAME);
        value_ = captureControlRect(IDC_TAG_VALUE);
        cancel_ = captureControlRect(IDCANCEL);
        ok_ = captureControlRect(IDOK);
    }

    // Sizes are measured from the client size at creation. For example, a dialog 40 wider and 30
    // taller widens the name box by 40, grows the value box by 40 and 30, and moves both buttons
    // 40 right and 30 down.
    void layout(int width, int height) {
        const int dW = width - initialClientWidth;
        const int dH = height - initialClientHeight;
        placeControl(GetDlgItem(hwnd, IDC_TAG_NAME), {name_.left, name_.top, name_.right + dW, name_.bottom});
        placeControl(GetDlgItem(hwnd, IDC_TAG_VALUE), {value_.left, value_.top, value_.right + dW, value_.bottom + dH});
        placeControl(GetDlgItem(hwnd, IDOK), {ok_.left + dW, ok_.top + dH, ok_.right + dW, ok_.bottom + dH});
        placeControl(GetDlgItem(hwnd, IDCANCEL),
                     {cancel_.left + dW, cancel_.top + dH, cancel_.right + dW, cancel_.bottom + dH});
    }

    // The pair changes only after both checks pass; the value is taken as typed.
    void accept() {
        const std::u16string name = windowText(GetDlgItem(hwnd, IDC_TAG_NAME));
        const std::u16string value = windowText(GetDlgItem(hwnd, IDC_TAG_VALUE));
        if (name.empty()) {
            MessageBoxA(hwnd, "Please enter tag name.", nullptr, MB_ICONERROR);
            return;
        }
        // A field name is printable ASCII without "=".
        for (char16_t c : name) {
            // Units from 0x20 through 0x7D pass, except '='. Anything else, including any
            // non-ASCII unit, shows a message and leaves the dialog open.
            if (c < 0x20 || c == u'=' || c > 0x7D) {
                MessageBoxA(hwnd, "Tag name contains invalid characters.", nullptr, MB_ICONERROR);
                return;
            }
        }
        pair_.name = name;
        pair_.value = value;
        // A new name is added to the drop-down and written to tags.txt before the dialog closes
        // with 1.
        saveListFile(GetDlgItem(hwnd, IDC_TAG_NAME), "tags.txt");
        closeDialog(1);
    }

    TagPair& pair_;
    HFONT font_;
    bool editable_;
    ControlRect name_, value_, cancel_, ok_;
};

}  // namespace

// The text is cut at the first CRLF or at kMaxDisplayUnits, whichever comes first, and the cut is
// marked. A 2,000-unit value under name A gives its first 1,024 units plus " (...)"; "A=x\r\ny"
// gives "A=x (...)".
std::u16string tagDisplayText(const std::u16string& name, const std::u16string& value) {
    std::u16string text = name + u"=" + value;
    const size_t lineBreak = text.find(u"\r\n");
    if (lineBreak != std::u16string::npos || text.size() > kMaxDisplayUnits) {
        // With no line break, lineBreak is npos, so min picks the length limit.
        size_t cut = std::min(lineBreak, kMaxDisplayUnits);
        // A surrogate pair stays whole.
        if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
        text.resize(cut);
        text += u" (...)";
    }
    return text;
}

// Adds each line of the file to the combo, then adds the combo's current text when the file lacked
// it (compared ignoring case), so an existing value stays selectable.
void loadListFile(HWND combo, const char* fileName) {
    if (!combo) return;
    const HANDLE file = CreateFileA(listFilePath(fileName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    // When the file is missing nothing is added, not even the current text.
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string current = comboText(combo);
    bool currentListed = false;
    std::string bytes;
    char buffer[8192];
    DWORD got = 0;
    // Reading stops once the collected bytes reach kMaxListFileBytes, so up to one buffer beyond
    // that may be kept. A read error keeps the bytes read so far.
    while (bytes.size() < kMaxListFileBytes && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    CloseHandle(file);
    std::string entry;
    auto add = [&] {
        // Empty lines, such as the gap between CR and LF, add nothing.
        if (entry.empty()) return;
        SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
        if (_stricmp(entry.c_str(), current.c_str()) == 0) currentListed = true;
        entry.clear();
    };
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            add();
        } else {
            entry += c;
            // A longer line is split: 600 characters give entries of 255, 255 and 90.
            if (entry.size() == kMaxListEntry) add();
        }
    }
    add();
    if (!current.empty() && !currentListed) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(current.c_str()));
}

// Adds the combo's current text to its list and rewrites the whole file from the list's items, one
// per CRLF line. Does nothing when the text is empty or already an item.
void saveListFile(HWND combo, const char* fileName) {
    if (!combo) return;
    const std::string text = comboText(combo);
    if (text.empty()) return;
    if (SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str())) != CB_ERR) {
        return;
    }
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    std::string contents;
    const LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageA(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        if (length <= 0) continue;
        // CB_GETLBTEXT also writes a terminating zero, hence the extra byte; the string is then
        // cut at its first zero.
        std::string item(static_cast<size_t>(length) + 1, '\0');
        SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item.data()));
        item.resize(std::strlen(item.c_str()));
        contents += item + "\r\n";
    }
    // Written beside the list and then moved over it, so that a failed write leaves the old list.
    const std::string path = listFilePath(fileName);
    const std::string partial = path + ".new";
    const HANDLE file = CreateFileA(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    // A short write counts as a failure.
    const bool ok = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                    written == contents.size();
    CloseHandle(file);
    if (!ok || !MoveFileExA(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) DeleteFileA(partial.c_str());
}

// ---------------------------------------------------------------------------------------------
// The page base

TagPage::TagPage(HWND parent, HFONT font, bool editable, int templateId) : editable_(editable), font_(font) {
    deleteOnDestroy = true;
    isModeless = true;
    ownModalLoop = false;
    // On failure hwnd stays null and the rest is skipped; createTagPage checks hwnd.
    if (!createDialogWideOrAnsi(templateId, parent, dialogRouter, reinterpret_cast<LPARAM>(this))) return;
    listBox_ = GetDlgItem(hwnd, IDC_TAG_LIST);
    SendMessageW(listBox_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    // A read-only page cannot add or delete, but Erase All stays enabled.
    if (!editable_) {
        EnableWindow(GetDlgItem(hwnd, IDC_ADD_NEW), FALSE);
        EnableWindow(GetDlgItem(hwnd, IDC_DELETE), FALSE);
    }
    // These rectangles, taken at creation size, are the base for layout.
    addNew_ = captureControlRect(IDC_ADD_NEW);
    delete_ = captureControlRect(IDC_DELETE);
    list_ = captureControlRect(IDC_TAG_LIST);
    all_ = captureControlRect(IDC_ERASE_ALL);
}

// After WM_DESTROY, listBox_ is null, so no pair is freed twice.
TagPage::~TagPage() {
    // A page destroyed by its dialog (not by its window going) frees its items first.
    deleteAllEntries();
}

// The list grows with the page in both directions; the three buttons keep their distance from the
// right edge.
void TagPage::layout(int width, int height) {
    const int dW = width - initialClientWidth;
    const int dH = height - initialClientHeight;
    placeControl(listBox_, {list_.left, list_.top, list_.right + dW, list_.bottom + dH});
    placeControl(GetDlgItem(hwnd, IDC_ADD_NEW), {addNew_.left + dW, addNew_.top, addNew_.right + dW, addNew_.bottom});
    placeControl(GetDlgItem(hwnd, IDC_DELETE), {delete_.left + dW, delete_.top, delete_.right + dW, delete_.bottom});
    placeControl(GetDlgItem(hwnd, IDC_ERASE_ALL), {all_.left + dW, all_.top, all_.right + dW, all_.bottom});
}

// Appends through LB_ADDSTRING; from here the page owns the new pair.
void TagPage::addField(const std::u16string& name, const std::u16string& value) {
    insertEntry(new TagPair{name, value}, -1);
}

// Also forgets hiddenFields and marks the page unmodified.
void TagPage::clearFields() {
    hiddenFields.clear();
    deleteAllEntries();
    modified = false;
}

// Appends the list's tags in row order; rows without a pair are skipped.
void TagPage::collectListItems(TagList& list) {
    if (!listBox_) return;
    const LRESULT count = SendMessageW(listBox_, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        if (const TagPair* pair = pairOf(listBox_, static_cast<int>(i))) list.push_back({pair->name, pair->value});
    }
}

void TagPage::collectFields(TagList& list) {
    collectListItems(list);
}

// Takes ownership of the pair in every case: it is attached to the new row on success, and deleted
// when there is no list or the insert fails. Index -1 appends; returns the row index or a negative
// value.
int TagPage::insertEntry(TagPair* pair, int index) {
    if (!listBox_) {
        delete pair;
        return -1;
    }
    const std::u16string text = tagDisplayText(pair->name, pair->value);
    const LRESULT at = index < 0 ? sendText(listBox_, LB_ADDSTRING, 0, text)
                                 : sendText(listBox_, LB_INSERTSTRING, static_cast<WPARAM>(index), text);
    if (at < 0) {
        // The list is full: the tag is neither shown nor written back.
        delete pair;
        return static_cast<int>(at);
    }
    SendMessageW(listBox_, LB_SETITEMDATA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(pair));
    return static_cast<int>(at);
}

// Index -1 means the selected row, and with no selection nothing happens. The pair is freed before
// its row is removed.
void TagPage::deleteEntry(int index) {
    if (!listBox_) return;
    if (index < 0) index = static_cast<int>(SendMessageW(listBox_, LB_GETCURSEL, 0, 0));
    if (index < 0) return;
    delete pairOf(listBox_, index);
    SendMessageW(listBox_, LB_DELETESTRING, static_cast<WPARAM>(index), 0);
}

// Frees every pair, then empties the list with one message.
void TagPage::deleteAllEntries() {
    if (!listBox_) return;
    const LRESULT count = SendMessageW(listBox_, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) delete pairOf(listBox_, static_cast<int>(i));
    SendMessageW(listBox_, LB_RESETCONTENT, 0, 0);
}

bool TagPage::editSelectedEntry() {
    if (!listBox_) return false;
    const int selected = static_cast<int>(SendMessageW(listBox_, LB_GETCURSEL, 0, 0));
    if (selected < 0) return false;
    TagPair* pair = pairOf(listBox_, selected);
    if (!pair) return false;
    // EditValueDialog changes *pair directly, and only on a valid OK.
    EditValueDialog editor(*pair, font_, editable_);
    const INT_PTR answer = runDialogWideOrAnsi(IDD_EDIT_VALUE, hwnd, dialogRouter, reinterpret_cast<LPARAM>(&editor));
    if (answer <= 0) return false;
    // Deleting the row leaves the pair alive, and reinserting it at the same index redraws its
    // text. If the reinsert fails, insertEntry deletes the pair and the tag is lost.
    SendMessageW(listBox_, LB_DELETESTRING, static_cast<WPARAM>(selected), 0);
    const int at = insertEntry(pair, selected);
    if (at >= 0) SendMessageW(listBox_, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
    modified = true;
    return true;
}

INT_PTR TagPage::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // The pairs are freed while the list still exists, and listBox_ is cleared so that the
    // destructor and later calls do nothing.
    if (message == WM_DESTROY) {
        deleteAllEntries();
        listBox_ = nullptr;
        return 0;
    }
    if (message != WM_COMMAND) return 0;
    switch (wParam) {
    case IDOK:
    case IDCANCEL:
        // Enter and Escape inside the page act on the info dialog.
        SendMessageA(GetParent(hwnd), WM_COMMAND, wParam, lParam);
        return TRUE;
    case IDC_ADD_NEW: {
        if (!editable_) return TRUE;
        modified = true;
        auto* pair = new TagPair();
        // An empty row holds the new pair so the editor can work on it as the selection; when the
        // editor is cancelled, deleteEntry removes both the row and the pair.
        const int at = static_cast<int>(SendMessageW(listBox_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"")));
        if (at < 0) {
            delete pair;
            return TRUE;
        }
        SendMessageW(listBox_, LB_SETITEMDATA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(pair));
        SendMessageW(listBox_, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
        if (!editSelectedEntry()) deleteEntry(at);
        return TRUE;
    }
    case IDC_DELETE:
        if (!editable_) return TRUE;
        modified = true;
        deleteEntry(-1);
        return TRUE;
    // The question is asked only when there is something to erase, and Erase All works on
    // read-only pages too.
    case IDC_ERASE_ALL:
        if (SendMessageW(listBox_, LB_GETCOUNT, 0, 0) > 0 &&
            MessageBoxA(hwnd, "This will erase all fields on the list. Continue ?", "Warning", MB_YESNO) == IDYES) {
            modified = true;
            deleteAllEntries();
        }
        return TRUE;
    // The list's double-click arrives with the list's id in the low word and the notification code
    // in the high word.
    case MAKEWPARAM(IDC_TAG_LIST, LBN_DBLCLK):
        editSelectedEntry();
        return TRUE;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// The tag list page

TagListPage::TagListPage(HWND parent, HFONT font, bool editable) : TagPage(parent, font, editable, IDD_TAG_LIST) {
    // Skipped when the base failed to create the window.
    if (!hwnd) return;
    up_ = captureControlRect(IDC_MOVE_UP);
    down_ = captureControlRect(IDC_MOVE_DOWN);
}

void TagListPage::layout(int width, int height) {
    TagPage::layout(width, height);
    const int dW = width - initialClientWidth;
    placeControl(GetDlgItem(hwnd, IDC_MOVE_UP), {up_.left + dW, up_.top, up_.right + dW, up_.bottom});
    placeControl(GetDlgItem(hwnd, IDC_MOVE_DOWN), {down_.left + dW, down_.top, down_.right + dW, down_.bottom});
}

// Moves a tag by deleting its row and inserting its pair at selected + step. From [A, B, C] with A
// selected, step 1 deletes to [B, C] and inserts at 1, giving [B, A, C]. The first row cannot move
// up nor the last down, yet modified is set even then.
void TagListPage::move(int step) {
    modified = true;
    const int selected = static_cast<int>(SendMessageW(listBox_, LB_GETCURSEL, 0, 0));
    const int count = static_cast<int>(SendMessageW(listBox_, LB_GETCOUNT, 0, 0));
    const int target = selected + step;
    if (selected < 0 || target < 0 || target >= count) return;
    TagPair* pair = pairOf(listBox_, selected);
    SendMessageW(listBox_, LB_DELETESTRING, static_cast<WPARAM>(selected), 0);
    const int at = insertEntry(pair, target);
    if (at >= 0) SendMessageW(listBox_, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
}

INT_PTR TagListPage::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && wParam == IDC_MOVE_UP) {
        move(-1);
        return TRUE;
    }
    if (message == WM_COMMAND && wParam == IDC_MOVE_DOWN) {
        move(1);
        return TRUE;
    }
    return TagPage::handleMessage(message, wParam, lParam);
}

// ---------------------------------------------------------------------------------------------
// The standard tags page

StandardTagsPage::StandardTagsPage(HWND parent, HFONT font, bool editable)
    : TagPage(parent, font, editable, IDD_STANDARD_TAGS) {
    if (!hwnd) return;
    // The swap happens before the loop, so the read-only genre edit also gets the font and
    // EM_SETREADONLY.
    if (!editable_) replaceWithReadOnlyEdit(hwnd, IDC_GENRE);
    for (const StandardField& field : kStandardFields) {
        SendDlgItemMessageW(hwnd, field.id, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        if (!editable_) SendDlgItemMessageW(hwnd, field.id, EM_SETREADONLY, TRUE, 0);
    }
    standardGroup_ = captureControlRect(IDC_STANDARD_GROUP);
    title_ = captureControlRect(IDC_TITLE);
    artist_ = captureControlRect(IDC_ARTIST);
    album_ = captureControlRect(IDC_ALBUM);
    track_ = captureControlRect(IDC_TRACK);
    genre_ = captureControlRect(IDC_GENRE);
    comment_ = captureControlRect(IDC_COMMENT);
    trackLabel_ = captureControlRect(IDC_TRACK_LABEL);
    otherGroup_ = captureControlRect(IDC_OTHER_GROUP);
    // The genres file is read only for an editable page.
    if (editable_) loadListFile(GetDlgItem(hwnd, IDC_GENRE), "genres.txt");
}

StandardTagsPage::~StandardTagsPage() = default;

INT_PTR StandardTagsPage::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // The genre id check keeps a selection change in the tag list, which sends the same code, from
    // counting as an edit.
    const WORD code = HIWORD(wParam);
    // A genre chosen from the list is an edit as much as one typed.
    const bool edit = code == EN_CHANGE || code == CBN_EDITCHANGE || (code == CBN_SELCHANGE && LOWORD(wParam) == IDC_GENRE);
    // filling_ is set while addField and clearFields write the controls, so only the user's edits
    // count. An edited control loses its stored value, and collectFields then reads its text
    // instead.
    if (message == WM_COMMAND && !filling_ && edit) {
        modified = true;
        for (int i = 0; i < kFieldCount; ++i) {
            if (kStandardFields[i].id == LOWORD(wParam)) {
                storedValues_[i].clear();
                hasStoredValue_[i] = false;
            }
        }
    }
    return TagPage::handleMessage(message, wParam, lParam);
}

// The text boxes widen with the page, the track box and its label move right, and the group of
// other tags grows in both directions.
void StandardTagsPage::layout(int width, int height) {
    TagPage::layout(width, height);
    const int dW = width - initialClientWidth;
    const int dH = height - initialClientHeight;
    auto widen = [&](int id, const ControlRect& r) { placeControl(GetDlgItem(hwnd, id), {r.left, r.top, r.right + dW, r.bottom}); };
    auto shift = [&](int id, const ControlRect& r) {
        placeControl(GetDlgItem(hwnd, id), {r.left + dW, r.top, r.right + dW, r.bottom});
    };
    widen(IDC_STANDARD_GROUP, standardGroup_);
    widen(IDC_TITLE, title_);
    widen(IDC_ARTIST, artist_);
    widen(IDC_ALBUM, album_);
    widen(IDC_GENRE, genre_);
    widen(IDC_COMMENT, comment_);
    shift(IDC_TRACK, track_);
    shift(IDC_TRACK_LABEL, trackLabel_);
    placeControl(GetDlgItem(hwnd, IDC_OTHER_GROUP),
                 {otherGroup_.left, otherGroup_.top, otherGroup_.right + dW, otherGroup_.bottom + dH});
}

// The first standard field with the same name, ignoring ASCII case, that holds no value yet takes
// the tag and keeps its exact value; any further tag of that name goes to the list. For example,
// TITLE=A then title=B shows A in the title box and B in the list.
void StandardTagsPage::addField(const std::u16string& name, const std::u16string& value) {
    // filling_ keeps the notifications caused by setting the text from clearing the value just
    // stored.
    filling_ = true;
    bool placed = false;
    for (int i = 0; i < kFieldCount && !placed; ++i) {
        if (hasStoredValue_[i] || !sameTagName(name, kStandardFields[i].name)) continue;
        storedValues_[i] = value;
        hasStoredValue_[i] = true;
        setDlgItemTextWide(hwnd, kStandardFields[i].id, value.c_str());
        placed = true;
    }
    if (!placed) TagPage::addField(name, value);
    filling_ = false;
}

// The base call clears the list and the hidden fields too, and leaves the page unmodified.
void StandardTagsPage::clearFields() {
    filling_ = true;
    for (int i = 0; i < kFieldCount; ++i) {
        storedValues_[i].clear();
        hasStoredValue_[i] = false;
        setDlgItemTextWide(hwnd, kStandardFields[i].id, u"");
    }
    filling_ = false;
    TagPage::clearFields();
}

// The standard tags come first, in kStandardFields order, then the list's tags. An untouched field
// gives its stored value, even an empty one; an edited or never-filled field gives its text, and
// only when that text is not empty, so clearing a box drops the tag.
void StandardTagsPage::collectFields(TagList& list) {
    // A new genre is saved to genres.txt before the fields are read.
    saveListFile(GetDlgItem(hwnd, IDC_GENRE), "genres.txt");
    for (int i = 0; i < kFieldCount; ++i) {
        if (hasStoredValue_[i]) {
            list.push_back({kStandardFields[i].name, storedValues_[i]});
            continue;
        }
        const std::u16string text = windowText(GetDlgItem(hwnd, kStandardFields[i].id));
        if (!text.empty()) list.push_back({kStandardFields[i].name, text});
    }
    TagPage::collectFields(list);
}

// With advanced set this builds the list page with Up and Down, otherwise the standard page. A
// page whose window could not be created is deleted and null is returned.
TagPage* createTagPage(bool advanced, HWND parent, HFONT font, bool editable) {
    TagPage* page = advanced ? static_cast<TagPage*>(new TagListPage(parent, font, editable))
                             : static_cast<TagPage*>(new StandardTagsPage(parent, font, editable));
    if (!page->hwnd) {
        delete page;
        return nullptr;
    }
    return page;
}
