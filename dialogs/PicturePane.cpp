/*
 * Shows, steps through, adds, replaces, removes and saves the pictures held in one link's tags,
 * inside a dialog that owns the pane's controls. attach records where those controls sit and comes
 * before layout, show or command; show rebuilds refs_, the tag indices of each
 * METADATA_BLOCK_PICTURE and COVERART comment, picks one, and decodes it through
 * decodePictureForView into the text, the owner-drawn view and the counter. Because refs_ holds
 * positions in the TagList, each change command makes to the tags is followed by finding the
 * pictures again. command returns true only when it changed the tags, and COVERART pictures are
 * never changed.
 */
#include "dialogs/PicturePane.h"

#include <commdlg.h>

#include <cstdio>

#include "oggedit/WideFiles.h"
#include "res/resource.h"
#include "util/TextBuffer.h"
#include "util/Utf8.h"
#include "util/WinHandle.h"

namespace {

// Every control the pane moves; attach records their places and layout shifts them all.
constexpr int kPaneControls[] = {IDC_PICTURE_GROUP,  IDC_PICTURE_VIEW, IDC_PICTURE_TEXT,    IDC_PICTURE_PREVIOUS,
                                 IDC_PICTURE_COUNT,  IDC_PICTURE_NEXT, IDC_PICTURE_ADD,     IDC_PICTURE_REPLACE,
                                 IDC_PICTURE_REMOVE, IDC_PICTURE_SAVE};

// Each UTF-16 unit keeps only its low seven bits, and clean turns false when any unit was above
// 0x7F, so callers can refuse text that is not plain ASCII.
std::string asciiOf(const std::u16string& text, bool& clean) {
    std::string bytes;
    bytes.reserve(text.size());
    clean = true;
    for (char16_t c : text) {
        if (c > 0x7F) clean = false;
        bytes.push_back(static_cast<char>(c & 0x7F));
    }
    return bytes;
}

// Each byte becomes one UTF-16 unit, which matches the text only when it is ASCII.
std::u16string wideAscii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string fromUtf8(const std::string& text) {
    WideTextBuffer wide;
    wide.assignFromUtf8(text.c_str());
    return std::u16string(wide.data(), wide.length());
}

// The picture type a METADATA_BLOCK_PICTURE value starts with, from its first eight characters
// alone; -1 when they do not read.
long peekType(const std::u16string& value) {
    if (value.size() < 8) return -1;
    bool clean = false;
    const std::string head = asciiOf(value.substr(0, 8), clean);
    std::vector<uint8_t> bytes;
    // Eight base64 characters decode to six bytes, the first four being the big-endian picture
    // type; any text returned by decodeBase64 counts as unreadable.
    if (!clean || !picture::decodeBase64(head, bytes).empty() || bytes.size() < 4) return -1;
    return static_cast<long>((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3]);
}

std::string formatName(const std::string& mime) {
    if (mime == "image/jpeg" || mime == "image/jpg") return "JPEG";
    if (mime == "image/png") return "PNG";
    if (mime == "image/gif") return "GIF";
    if (mime == "image/bmp" || mime == "image/x-ms-bmp") return "BMP";
    // Any other non-empty MIME type is shown as it stands.
    return mime.empty() ? "unknown format" : mime;
}

std::string extensionOf(const std::string& mime) {
    if (mime == "image/png") return "png";
    if (mime == "image/gif") return "gif";
    if (mime == "image/bmp" || mime == "image/x-ms-bmp") return "bmp";
    // Everything that is not PNG, GIF or BMP is saved with the jpg extension.
    return "jpg";
}

std::string groupedNumber(uint64_t value) {
    std::string digits = std::to_string(value);
    // Inserts a comma every three digits from the right: for 1234567 a comma at 4 gives
    // "1234,567", then at 1 gives "1,234,567".
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

void message(HWND owner, const std::u16string& text, UINT icon) {
    // unicodeEnabled picks the wide message box; otherwise the text is converted to ANSI for
    // MessageBoxA.
    if (unicodeEnabled) {
        MessageBoxW(owner, reinterpret_cast<const wchar_t*>(text.c_str()), L"Pictures", icon);
    } else {
        TextBuffer ansi;
        ansi.appendAnsiFromWide(text.c_str());
        MessageBoxA(owner, ansi.data(), "Pictures", icon);
    }
}

// One file name from the system's open or save dialog; empty when the user cancels.
std::u16string chooseFile(HWND owner, bool save, const std::u16string& suggested) {
    // The buffer holds the chosen name; the suggested name is copied in only as far as leaves room
    // for the terminating null.
    constexpr DWORD kCapacity = 32768;
    const char* title = save ? "Save picture as" : "Choose a picture";
    const DWORD flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST |
                        (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
    if (unicodeEnabled) {
        std::vector<wchar_t> buffer(kCapacity, L'\0');
        for (size_t i = 0; i < suggested.size() && i + 1 < kCapacity; ++i) buffer[i] = static_cast<wchar_t>(suggested[i]);
        OPENFILENAMEW dialog{};
        dialog.lStructSize = sizeof dialog;
        dialog.hwndOwner = owner;
        // Each filter string ends with the literal's own null after its last pair, giving the
        // double null the dialog expects.
        dialog.lpstrFilter = save ? L"All files\0*.*\0" : L"Pictures (JPEG, PNG, GIF, BMP)\0*.jpg;*.jpeg;*.png;*.gif;*.bmp\0All files\0*.*\0";
        dialog.lpstrFile = buffer.data();
        dialog.nMaxFile = kCapacity;
        WideTextBuffer wideTitle;
        wideTitle.assignFromAnsi(title);
        // wideTitle lives until the dialog returns, since lpstrTitle points into it.
        dialog.lpstrTitle = reinterpret_cast<const wchar_t*>(wideTitle.data());
        dialog.Flags = flags;
        if (!(save ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog))) return {};
        // Without multiple selection the buffer holds one name ended by a null, so the string
        // stops there.
        return reinterpret_cast<const char16_t*>(buffer.data());
    }
    std::vector<char> buffer(kCapacity, '\0');
    TextBuffer ansiSuggested;
    ansiSuggested.appendAnsiFromWide(suggested.c_str());
    for (size_t i = 0; ansiSuggested.data()[i] && i + 1 < kCapacity; ++i) buffer[i] = ansiSuggested.data()[i];
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = save ? "All files\0*.*\0" : "Pictures (JPEG, PNG, GIF, BMP)\0*.jpg;*.jpeg;*.png;*.gif;*.bmp\0All files\0*.*\0";
    dialog.lpstrFile = buffer.data();
    dialog.nMaxFile = kCapacity;
    dialog.lpstrTitle = title;
    dialog.Flags = flags;
    if (!(save ? GetSaveFileNameA(&dialog) : GetOpenFileNameA(&dialog))) return {};
    WideTextBuffer wide;
    wide.assignFromAnsi(buffer.data());
    return std::u16string(wide.data(), wide.length());
}

// A whole file of at most `cap` bytes; empty `problem` when it was read.
std::vector<uint8_t> readWholeFile(const std::u16string& name, size_t cap, std::string& problem) {
    std::vector<uint8_t> bytes;
    // Opened with read sharing, so a picture another program has open for reading can still be
    // read.
    WinHandle file(openFileByWideName(name.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
    LARGE_INTEGER size{};
    if (!file || !GetFileSizeEx(file.get(), &size)) {
        problem = "it cannot be opened";
        return bytes;
    }
    // A zero size is refused before anything is allocated.
    if (size.QuadPart <= 0) {
        problem = "it is empty";
        return bytes;
    }
    if (static_cast<uint64_t>(size.QuadPart) > cap) {
        // The cap is shown in whole megabytes, rounded down: a 16 MB cap reads "16 MB".
        problem = "it is larger than " + groupedNumber(cap / (1024 * 1024)) + " MB";
        return bytes;
    }
    bytes.resize(static_cast<size_t>(size.QuadPart));
    size_t at = 0;
    while (at < bytes.size()) {
        DWORD got = 0;
        // ReadFile may return fewer bytes than asked, so the loop carries on from at; a read of
        // zero bytes before the end is taken as failure, which also keeps the loop from spinning.
        if (!ReadFile(file.get(), bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &got, nullptr) || got == 0) {
            problem = "it cannot be read";
            bytes.clear();
            return bytes;
        }
        at += got;
    }
    return bytes;
}

// Writes the bytes to a temporary file beside `name` and moves it into place, so that a failed
// write never leaves a half-written file under the name.
bool writeWholeFile(const std::u16string& name, const std::vector<uint8_t>& bytes) {
    // The temporary name is the target with ".part" added, so "cover.jpg" is first written as
    // "cover.jpg.part".
    const std::u16string temporary = name + u".part";
    {
        // No sharing while it is written, and CREATE_ALWAYS replaces a leftover file of the same
        // name.
        WinHandle file(openFileByWideName(temporary.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
        if (!file) return false;
        size_t at = 0;
        while (at < bytes.size()) {
            DWORD put = 0;
            if (!WriteFile(file.get(), bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &put, nullptr) || put == 0) {
                // The handle is closed before the delete, since the file was opened with no
                // sharing.
                file.reset();
                deleteFileByWideName(temporary.c_str());
                return false;
            }
            at += put;
        }
    }
    // The inner scope has already closed the handle, so the move can replace an existing file
    // under the name.
    if (!moveFileByWideName(temporary.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        deleteFileByWideName(temporary.c_str());
        return false;
    }
    return true;
}

// The type and description of a picture being added or replaced, with the file it comes from.
class PictureDetailsDialog : public DialogWindow {
public:
    // type and description are read back by the caller after runModal returns 1; the file name is
    // only shown.
    PictureDetailsDialog(uint32_t type, std::u16string description, std::u16string file)
        : type(type), description(std::move(description)), file_(std::move(file)) {}

    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM) override {
        switch (message) {
        case WM_INITDIALOG: {
            const HWND types = GetDlgItem(hwnd, IDC_PICTURE_TYPE);
            // Names go in by type number, so a list index equals the picture type it stands for.
            for (uint32_t t = 0; t < picture::kTypeCount; ++t) {
                SendMessageA(types, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(picture::typeName(t).c_str()));
            }
            // A type outside the list opens with the front cover chosen.
            SendMessageA(types, CB_SETCURSEL, type < picture::kTypeCount ? type : picture::kFrontCover, 0);
            setDlgItemTextWide(hwnd, IDC_PICTURE_DESCRIPTION, description.c_str());
            setDlgItemTextWide(hwnd, IDC_PICTURE_FILE, file_.c_str());
            SetFocus(types);
            // FALSE, because focus has been set by hand to the type list.
            return FALSE;
        }
        case WM_CLOSE:
            closeDialog(0);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                const LRESULT chosen = SendDlgItemMessageA(hwnd, IDC_PICTURE_TYPE, CB_GETCURSEL, 0, 0);
                // No selection falls back to the front cover.
                type = chosen >= 0 ? static_cast<uint32_t>(chosen) : picture::kFrontCover;
                WideTextBuffer text;
                text.assignFromWindow(GetDlgItem(hwnd, IDC_PICTURE_DESCRIPTION));
                description.assign(text.data(), text.length());
                // 1 tells runModal's caller the details were accepted; Cancel and closing the
                // window give 0.
                closeDialog(1);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                closeDialog(0);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
        }
    }

    uint32_t type;
    std::u16string description;

private:
    std::u16string file_;
};

// dialog_ may be a child of another window; the root window owns the pane's message boxes and file
// dialogs.
HWND topLevel(HWND window) {
    const HWND root = GetAncestor(window, GA_ROOT);
    return root ? root : window;
}

}  // namespace

// Names are compared by sameTagName, and COVERARTMIME counts as a picture tag along with the two
// names that carry image data.
bool isPictureTag(const std::u16string& name) {
    return sameTagName(name, u"METADATA_BLOCK_PICTURE") || sameTagName(name, u"COVERART") ||
           sameTagName(name, u"COVERARTMIME");
}

void PicturePane::attach(HWND dialog, bool editable) {
    dialog_ = dialog;
    editable_ = editable;
    rects_.clear();
    for (int id : kPaneControls) {
        RECT r{};
        const HWND control = GetDlgItem(dialog, id);
        GetWindowRect(control, &r);
        // Two points: the rectangle goes from screen to dialog client coordinates.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        rects_.emplace_back(id, ControlRect{r.left, r.top, r.right, r.bottom});
    }
}

// Each control goes back to its place at attach time moved dW to the right, so dW is an offset
// from that layout, not from the last call.
void PicturePane::layout(int dW) {
    for (const auto& [id, r] : rects_) {
        DialogWindow::placeControl(GetDlgItem(dialog_, id), {r.left + dW, r.top, r.right + dW, r.bottom});
    }
}

void PicturePane::findPictures(const TagList& tags) {
    refs_.clear();
    // MIME tags are gathered first and paired with COVERART tags by order, not by position: with
    // COVERART, COVERART, COVERARTMIME the first COVERART gets the MIME tag at index 2 and the
    // second has none.
    std::vector<size_t> mimes;
    for (size_t i = 0; i < tags.size(); ++i) {
        if (sameTagName(tags[i].name, u"COVERARTMIME")) mimes.push_back(i);
    }
    size_t legacyCount = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
        if (sameTagName(tags[i].name, u"METADATA_BLOCK_PICTURE")) {
            refs_.push_back({i, false, 0, false});
        } else if (sameTagName(tags[i].name, u"COVERART")) {
            // The n-th COVERARTMIME belongs to the n-th COVERART.
            const bool hasMime = legacyCount < mimes.size();
            refs_.push_back({i, true, hasMime ? mimes[legacyCount] : 0, hasMime});
            ++legacyCount;
        }
    }
}

void PicturePane::show(const TagList& tags, bool keepPlace) {
    // The old place is saved before findPictures so keepPlace can clamp it to the new list: at 3
    // with three pictures left, it becomes 2.
    const size_t before = current_;
    findPictures(tags);
    current_ = 0;
    if (keepPlace) {
        current_ = refs_.empty() ? 0 : (before < refs_.size() ? before : refs_.size() - 1);
    } else {
        for (size_t r = 0; r < refs_.size(); ++r) {
            // Without keepPlace the first front cover is chosen, a COVERART counting as one, and
            // peekType reads the type without decoding the whole block; with none, the first
            // picture stays chosen.
            const bool front = refs_[r].legacy || peekType(tags[refs_[r].tag].value) == static_cast<long>(picture::kFrontCover);
            if (front) {
                current_ = r;
                break;
            }
        }
    }
    showCurrent(tags);
}

void PicturePane::decodeCurrent(const TagList& tags) {
    // Every earlier result is cleared first, so a picture that fails never shows the one before
    // it.
    picture_ = picture::Picture{};
    problem_.clear();
    shown_ = ShownPicture{};
    if (current_ >= refs_.size()) return;
    const Ref& ref = refs_[current_];
    bool clean = false;
    const std::string value = asciiOf(tags[ref.tag].value, clean);
    // Text with non-ASCII characters cannot be base64, so it is reported as damaged without
    // decoding.
    if (!clean) {
        problem_ = "base64 text is damaged";
    } else if (ref.legacy) {
        bool mimeClean = false;
        const std::string mime = ref.hasMime ? asciiOf(tags[ref.mimeTag].value, mimeClean) : std::string();
        // A COVERART without a COVERARTMIME is given an empty MIME type.
        problem_ = picture::pictureFromLegacyComment(value, mime, picture_);
    } else {
        problem_ = picture::pictureFromBlockComment(value, picture_);
    }
    if (!problem_.empty()) return;
    RECT box{};
    GetClientRect(GetDlgItem(dialog_, IDC_PICTURE_VIEW), &box);
    // The view's client rectangle starts at 0, 0, so right and bottom are its width and height;
    // transparent parts get the button face colour that draw also fills the view with.
    shown_ = decodePictureForView(picture_.data.data(), picture_.data.size(), box.right, box.bottom, GetSysColor(COLOR_BTNFACE));
    // The decoder's problem, empty on success, becomes the pane's.
    problem_ = shown_.problem;
}

void PicturePane::showCurrent(const TagList& tags) {
    decodeCurrent(tags);
    std::u16string text, view, count;
    if (refs_.empty()) {
        count = u"no pictures";
    } else {
        count = wideAscii(std::to_string(current_ + 1) + " of " + std::to_string(refs_.size()));
        // read is true once the comment gave image bytes, even when the decoder then could not
        // draw them.
        const bool read = picture_.data.size() > 0;
        text = read ? wideAscii(picture::typeName(picture_.type)) : u"Picture";
        if (refs_[current_].legacy) text += u" (COVERART, read-only)";
        text += u"\r\n";
        if (read && !picture_.description.empty()) text += fromUtf8(picture_.description) + u"\r\n";
        if (problem_.empty()) {
            // The decoder's size is preferred, and the size recorded in the block is used where
            // the decoder reported none.
            const uint32_t width = shown_.imageWidth ? shown_.imageWidth : picture_.width;
            const uint32_t height = shown_.imageHeight ? shown_.imageHeight : picture_.height;
            text += wideAscii(formatName(picture_.mime) + ", " + std::to_string(width) + " x " + std::to_string(height) + "\r\n");
            view = wideAscii(picture::typeName(picture_.type) + ", " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels, drawn at " + std::to_string(shown_.width) + " x " + std::to_string(shown_.height));
        } else {
            text += u"picture cannot be shown: " + wideAscii(problem_) + u"\r\n";
            view = u"picture cannot be shown: " + wideAscii(problem_);
        }
        if (read) text += wideAscii(groupedNumber(picture_.data.size()) + " bytes");
    }
    setDlgItemTextWide(dialog_, IDC_PICTURE_TEXT, text.c_str());
    setDlgItemTextWide(dialog_, IDC_PICTURE_VIEW, view.c_str());
    setDlgItemTextWide(dialog_, IDC_PICTURE_COUNT, count.c_str());
    InvalidateRect(GetDlgItem(dialog_, IDC_PICTURE_VIEW), nullptr, TRUE);
    enableButtons();
}

void PicturePane::enableButtons() {
    // Add needs only an editable file; Replace and Remove also need a current picture that is not
    // a COVERART; Save needs image bytes, even ones that could not be drawn.
    const bool any = current_ < refs_.size();
    const bool changeable = editable_ && any && !refs_[current_].legacy;
    EnableWindow(GetDlgItem(dialog_, IDC_PICTURE_PREVIOUS), any && current_ > 0);
    EnableWindow(GetDlgItem(dialog_, IDC_PICTURE_NEXT), any && current_ + 1 < refs_.size());
    EnableWindow(GetDlgItem(dialog_, IDC_PICTURE_ADD), editable_);
    EnableWindow(GetDlgItem(dialog_, IDC_PICTURE_REPLACE), changeable);
    EnableWindow(GetDlgItem(dialog_, IDC_PICTURE_REMOVE), changeable);
    EnableWindow(GetDlgItem(dialog_, IDC_PICTURE_SAVE), any && !picture_.data.empty());
}

bool PicturePane::draw(const DRAWITEMSTRUCT& item) {
    // Returns false for any other owner-drawn control so the caller can draw it.
    if (item.CtlID != IDC_PICTURE_VIEW) return false;
    const RECT box = item.rcItem;
    FillRect(item.hDC, &box, GetSysColorBrush(COLOR_BTNFACE));
    if (shown_.bitmap.get()) {
        const HDC source = CreateCompatibleDC(item.hDC);
        const HGDIOBJ previous = SelectObject(source, shown_.bitmap.get());
        // The bitmap is centred: a 200 x 150 bitmap in a 200 x 200 view is drawn 25 pixels down.
        const int x = box.left + ((box.right - box.left) - shown_.width) / 2;
        const int y = box.top + ((box.bottom - box.top) - shown_.height) / 2;
        BitBlt(item.hDC, x, y, shown_.width, shown_.height, source, 0, 0, SRCCOPY);
        SelectObject(source, previous);
        DeleteDC(source);
    } else if (current_ < refs_.size()) {
        RECT inside = box;
        InflateRect(&inside, -4, -4);
        FrameRect(item.hDC, &box, GetSysColorBrush(COLOR_BTNSHADOW));
        SetBkMode(item.hDC, TRANSPARENT);
        SetTextColor(item.hDC, GetSysColor(COLOR_GRAYTEXT));
        const HGDIOBJ font = SelectObject(item.hDC, reinterpret_cast<HGDIOBJ>(SendMessageW(dialog_, WM_GETFONT, 0, 0)));
        const std::string words = "picture cannot be shown";
        RECT measured = inside;
        // DT_CALCRECT only measures the wrapped text, and its height sets how far down the text
        // starts so it sits in the middle.
        DrawTextA(item.hDC, words.c_str(), -1, &measured, DT_CENTER | DT_WORDBREAK | DT_CALCRECT);
        inside.top += ((inside.bottom - inside.top) - (measured.bottom - measured.top)) / 2;
        DrawTextA(item.hDC, words.c_str(), -1, &inside, DT_CENTER | DT_WORDBREAK);
        SelectObject(item.hDC, font);
    }
    return true;
}

// Returns true only when the tags were changed, as add, replace and remove do; stepping and saving
// leave them alone.
bool PicturePane::command(int id, TagList& tags) {
    switch (id) {
    case IDC_PICTURE_PREVIOUS:
        if (current_ > 0) --current_;
        showCurrent(tags);
        return false;
    case IDC_PICTURE_NEXT:
        if (current_ + 1 < refs_.size()) ++current_;
        showCurrent(tags);
        return false;
    case IDC_PICTURE_ADD:
        return editable_ && addOrReplace(tags, false);
    case IDC_PICTURE_REPLACE:
        return editable_ && current_ < refs_.size() && !refs_[current_].legacy && addOrReplace(tags, true);
    case IDC_PICTURE_REMOVE:
        if (!editable_ || current_ >= refs_.size() || refs_[current_].legacy) return false;
        // Erasing shifts the indices of later tags, so show finds the pictures again, keeping the
        // place or moving to the new last one.
        tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(refs_[current_].tag));
        show(tags, true);
        return true;
    case IDC_PICTURE_SAVE:
        saveAs();
        return false;
    default:
        return false;
    }
}

bool PicturePane::addOrReplace(TagList& tags, bool replace) {
    const HWND owner = topLevel(dialog_);
    // Cancelling the file dialog changes nothing.
    const std::u16string file = chooseFile(owner, false, u"");
    if (file.empty()) return false;
    std::string problem;
    // The file may be at most kMaxBlockBytes less 4096, leaving that room in the block for its
    // type, MIME type, description and sizes.
    std::vector<uint8_t> bytes = readWholeFile(file, picture::kMaxBlockBytes - 4096, problem);
    const picture::ImageFacts facts = problem.empty() ? picture::readImageFacts(bytes.data(), bytes.size()) : picture::ImageFacts{};
    if (problem.empty() && facts.mime.empty()) problem = "it is not a JPEG, PNG, GIF or BMP picture";
    if (problem.empty() && !facts.problem.empty()) problem = "its header is damaged (" + facts.problem + ")";
    if (!problem.empty()) {
        message(owner, u"The picture cannot be used: " + wideAscii(problem) + u".\r\n\r\n" + file, MB_ICONWARNING);
        return false;
    }
    // A replaced picture that was read lends its type and description as starting values;
    // otherwise the dialog opens with the front cover and no description.
    const bool keep = replace && !picture_.data.empty();
    PictureDetailsDialog details(keep ? picture_.type : picture::kFrontCover, keep ? fromUtf8(picture_.description) : u"",
                                 file);
    if (details.runModal(IDD_PICTURE_DETAILS, owner) != 1) return false;

    picture::Picture added;
    added.type = details.type;
    added.mime = facts.mime;
    // Three UTF-8 bytes per UTF-16 unit plus a terminator is room for any text; the string is then
    // cut to the length wideToUtf8 returns.
    added.description.assign(details.description.size() * 3 + 1, '\0');
    added.description.resize(wideToUtf8(details.description.c_str(), added.description.data(),
                                        static_cast<uint32_t>(added.description.size())));
    added.width = facts.width;
    added.height = facts.height;
    added.depth = facts.depth;
    added.colours = facts.colours;
    added.data = std::move(bytes);
    // An empty result means blockComment would not encode the picture, and checkPicture then gives
    // the reason.
    const std::string comment = picture::blockComment(added);
    if (comment.empty()) {
        message(owner, u"The picture cannot be used: " + wideAscii(picture::checkPicture(added)) + u".", MB_ICONWARNING);
        return false;
    }
    // Only the text after the first '=' becomes the value, the tag's name being set here.
    TagEntry entry{u"METADATA_BLOCK_PICTURE", wideAscii(comment.substr(comment.find('=') + 1))};
    size_t at;
    if (replace) {
        at = refs_[current_].tag;
        tags[at] = std::move(entry);
    } else {
        // After the last picture of the link, or last of all.
        at = tags.size();
        for (const Ref& ref : refs_) {
            // The new tag goes after the last block picture: with pictures at tags 2 and 5 it goes
            // in at 6, with none at the end; COVERART tags do not move it.
            if (!ref.legacy) at = ref.tag + 1;
        }
        tags.insert(tags.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    }
    // The insert shifts later indices, so the pictures are found again and the new one is chosen
    // by its tag index.
    findPictures(tags);
    for (size_t r = 0; r < refs_.size(); ++r) {
        if (refs_[r].tag == at) current_ = r;
    }
    showCurrent(tags);
    return true;
}

void PicturePane::saveAs() {
    if (current_ >= refs_.size() || picture_.data.empty()) return;
    const HWND owner = topLevel(dialog_);
    std::string suggested = picture::typeName(picture_.type);
    // The suggested name is the type name lower-cased with spaces as hyphens, plus the extension
    // for the MIME type: "Back Cover" for a PNG would give "back-cover.png".
    for (char& c : suggested) c = c == ' ' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::u16string file = chooseFile(owner, true, wideAscii(suggested + "." + extensionOf(picture_.mime)));
    if (file.empty()) return;
    // A failed write leaves any file already under the name as it was, since writeWholeFile only
    // replaces it by a move.
    if (!writeWholeFile(file, picture_.data)) {
        message(owner, u"The picture could not be saved:\r\n\r\n" + file, MB_ICONERROR);
    }
}
