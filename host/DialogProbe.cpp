/*
 * Builds the probe's dialog template in memory, shows it modal or modeless and prints what happens
 * to it as "probe:" lines. show passes this object as the creation parameter; dialogProc keeps it
 * in DWLP_USER from WM_INITDIALOG on and hands every message to handle, which dispatches to
 * initialise, command and limitSizing. OK and Cancel close the dialog through end, which picks
 * EndDialog or DestroyWindow by modal_. initialise records minimum_, which limitSizing enforces,
 * and for a modeless probe window_, which the destructor destroys unless WM_DESTROY has already
 * cleared it.
 */
#include "host/DialogProbe.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/DialogDriver.h"

namespace {

// The atoms by which a dialog template names the predefined control classes.
constexpr WORD kButton = 0x0080;
constexpr WORD kEdit = 0x0081;
constexpr WORD kStatic = 0x0082;
constexpr WORD kListBox = 0x0083;
constexpr WORD kComboBox = 0x0085;

// Neither the list box nor the combo box has a sort style, so the items keep this order: alpha is
// index 0, beta 1, gamma 2, and likewise for the colours.
const wchar_t* const kListItems[] = {L"alpha", L"beta", L"gamma"};
const wchar_t* const kColours[] = {L"red", L"green", L"blue"};

// A dialog template in memory, in the layout DialogBoxIndirect reads: the dialog's header, then
// each control's, every one starting on a 4-byte boundary.
class DialogTemplate {
public:
    // The style must include DS_SETFONT, as probeTemplate's does: without it the dialog manager
    // would not read the point size and face that end the header. The control count is the fifth
    // WORD, after the two of each of style and extended style, which is kControlCountAt.
    DialogTemplate(DWORD style, const wchar_t* caption, short width, short height) {
        putLong(style);
        putLong(0);  // extended style
        words_.push_back(0);  // the number of controls, counted by control()
        putShorts({0, 0, width, height});
        words_.push_back(0);  // no menu
        words_.push_back(0);  // the predefined dialog class
        putText(caption);
        words_.push_back(8);  // DS_SETFONT: the point size, then the face
        putText(L"MS Shell Dlg");
    }

    void control(DWORD style, short x, short y, short width, short height, int id, WORD classAtom,
                 const wchar_t* text) {
        // The count is a single WORD, so at most 65535 controls fit.
        ++words_[kControlCountAt];
        // An odd number of WORDs leaves the end 2 bytes past a 4-byte boundary; one padding word
        // aligns the control's header. For the probe the dialog header comes to 38 WORDs (76
        // bytes), so its first control needs none.
        if (words_.size() % 2 != 0) {
            words_.push_back(0);
        }
        // Every control is a visible child, so callers pass only the class-specific styles.
        putLong(style | WS_CHILD | WS_VISIBLE);
        putLong(0);
        putShorts({x, y, width, height});
        // An id of -1 becomes 0xFFFF, the id the static labels carry.
        words_.push_back(static_cast<WORD>(id));
        // 0xFFFF followed by a WORD marks the class as one of the predefined atoms rather than a
        // name.
        words_.push_back(0xFFFF);
        words_.push_back(classAtom);
        putText(text);
        words_.push_back(0);  // no creation data
    }

    // The pointer is into words_; any later control() call may reallocate it, so it is taken only
    // once the template is complete.
    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

private:
    static constexpr std::size_t kControlCountAt = 4;

    void putLong(DWORD value) {
        words_.push_back(LOWORD(value));
        words_.push_back(HIWORD(value));
    }
    void putShorts(std::initializer_list<short> values) {
        for (short value : values) {
            words_.push_back(static_cast<WORD>(value));
        }
    }
    void putText(const wchar_t* text) {
        for (; *text != L'\0'; ++text) {
            words_.push_back(static_cast<WORD>(*text));
        }
        words_.push_back(0);
    }

    // WORDs: a vector's storage is aligned for any fundamental type, so the 4-byte boundaries of
    // the layout are those of the memory.
    std::vector<WORD> words_;
};

// Positions and sizes are in dialog units. The controls are added in tab order, and the OK
// button's BS_DEFPUSHBUTTON lets Enter reach IDOK.
DialogTemplate probeTemplate() {
    DialogTemplate t(DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME |
                         WS_VISIBLE,
                     L"Driver probe", 220, 150);
    t.control(SS_LEFT, 7, 9, 40, 8, -1, kStatic, L"Name:");
    t.control(ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 50, 7, 163, 12, kProbeName, kEdit, L"");
    t.control(SS_LEFT, 7, 25, 40, 8, -1, kStatic, L"Notes:");
    t.control(ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 50, 23, 163, 36,
              kProbeNotes, kEdit, L"");
    t.control(SS_LEFT, 7, 66, 40, 8, -1, kStatic, L"List:");
    t.control(LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 50, 64, 80, 44, kProbeList, kListBox, L"");
    t.control(CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 135, 64, 78, 60, kProbeColour, kComboBox,
              L"");
    t.control(BS_AUTOCHECKBOX | WS_TABSTOP, 135, 82, 78, 10, kProbeRemember, kButton, L"Remember");
    t.control(SS_LEFT, 7, 114, 120, 8, -1, kStatic, L"Enter: OK, Escape: Cancel");
    t.control(BS_DEFPUSHBUTTON | WS_TABSTOP, 109, 129, 50, 14, IDOK, kButton, L"OK");
    t.control(BS_PUSHBUTTON | WS_TABSTOP, 163, 129, 50, 14, IDCANCEL, kButton, L"Cancel");
    return t;
}

// Each line is flushed at once, so a test reading stdout through a pipe sees it while the dialog
// is still open.
void say(const std::string& line) {
    std::printf("probe: %s\n", line.c_str());
    std::fflush(stdout);
}

std::string controlText(HWND dialog, int id) {
    return quotedText(windowText(GetDlgItem(dialog, id)));
}

}  // namespace

DialogProbe::~DialogProbe() {
    if (window_ != nullptr) {
        // The procedure must not reach this object while the window is torn down.
        SetWindowLongPtrW(window_, DWLP_USER, 0);
        DestroyWindow(window_);
    }
}

bool DialogProbe::show(HWND owner, bool modal) {
    // Set before the dialog is created, because initialise reads it during WM_INITDIALOG.
    modal_ = modal;
    const DialogTemplate dialogTemplate = probeTemplate();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const auto param = reinterpret_cast<LPARAM>(this);
    if (modal) {
        // The call runs the dialog's own modal loop and returns EndDialog's value, or -1 when the
        // dialog cannot be created, so "probe_result: -1" means it never opened.
        const INT_PTR result = DialogBoxIndirectParamW(instance, dialogTemplate.get(), owner, &dialogProc, param);
        std::printf("probe_result: %d\n", static_cast<int>(result));
        std::fflush(stdout);
        return result != -1;
    }
    return CreateDialogIndirectParamW(instance, dialogTemplate.get(), owner, &dialogProc, param) != nullptr;
}

INT_PTR CALLBACK DialogProbe::dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // lParam here is the pointer show passed. Messages that arrive before WM_INITDIALOG, or
        // after the destructor has zeroed the slot, find null and get the default handling.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    }
    auto* self = reinterpret_cast<DialogProbe*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (self == nullptr) {
        return FALSE;
    }
    // No exception may leave a dialog procedure; the probe's only failure is running out of
    // memory for a line, which is worth no more than a lost line.
    try {
        return self->handle(dialog, message, wParam, lParam);
    } catch (...) {
        return FALSE;
    }
}

INT_PTR DialogProbe::handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        initialise(dialog);
        return TRUE;  // the focus goes to the first control that takes it: the name
    case WM_COMMAND:
        command(dialog, LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        return TRUE;
    case WM_SIZING:
        // lParam points to the drag rectangle, which is changed in place; TRUE in DWLP_MSGRESULT
        // reports the change.
        limitSizing(wParam, *reinterpret_cast<RECT*>(lParam));
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
        return TRUE;
    case WM_DESTROY:
        say("destroyed");
        // Only a modeless probe sets window_, so only it clears it; the destructor then has
        // nothing left to destroy.
        if (!modal_) {
            window_ = nullptr;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

void DialogProbe::initialise(HWND dialog) {
    if (!modal_) {
        window_ = dialog;
    }
    for (const wchar_t* item : kListItems) {
        SendDlgItemMessageW(dialog, kProbeList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    }
    for (const wchar_t* colour : kColours) {
        SendDlgItemMessageW(dialog, kProbeColour, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(colour));
    }
    RECT rect{};
    GetWindowRect(dialog, &rect);
    // The whole window rectangle, frame included, in the same screen terms as the rectangle
    // WM_SIZING proposes.
    minimum_ = {rect.right - rect.left, rect.bottom - rect.top};
    say(std::string("shown ") + (modal_ ? "modal" : "modeless"));
}

void DialogProbe::command(HWND dialog, int id, int code, HWND control) {
    switch (id) {
    case kProbeName:
    case kProbeNotes:
        if (code == EN_CHANGE) {
            say("EN_CHANGE " + std::to_string(id) + " " + controlText(dialog, id));
        }
        break;
    case kProbeList: {
        // Read before the notification code is checked because both branches print it; it is -1
        // when nothing is selected.
        const auto index = static_cast<int>(SendMessageW(control, LB_GETCURSEL, 0, 0));
        if (code == LBN_SELCHANGE) {
            say("LBN_SELCHANGE " + std::to_string(id) + " index=" + std::to_string(index));
        } else if (code == LBN_DBLCLK) {
            std::wstring text;
            if (index >= 0) {
                // LB_GETTEXTLEN leaves out the terminator, hence the +1; the string is then cut to
                // the length actually copied, and a negative return leaves it empty.
                text.resize(static_cast<std::size_t>(SendMessageW(control, LB_GETTEXTLEN, index, 0)) + 1);
                const auto got = SendMessageW(control, LB_GETTEXT, index, reinterpret_cast<LPARAM>(text.data()));
                text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            }
            say("LBN_DBLCLK " + std::to_string(id) + " index=" + std::to_string(index) + " " + quotedText(text));
        }
        break;
    }
    case kProbeColour:
        if (code == CBN_SELCHANGE) {
            const auto index = static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0));
            say("CBN_SELCHANGE " + std::to_string(id) + " index=" + std::to_string(index));
        } else if (code == CBN_EDITCHANGE) {
            say("CBN_EDITCHANGE " + std::to_string(id) + " " + controlText(dialog, id));
        }
        break;
    case kProbeRemember:
        // An auto check box toggles itself before it sends BN_CLICKED, so "checked" shows the new
        // state: 1 after the first click, 0 after the second.
        if (code == BN_CLICKED) {
            say("BN_CLICKED " + std::to_string(id) + " checked=" +
                std::to_string(IsDlgButtonChecked(dialog, kProbeRemember)));
        }
        break;
    case IDOK:
        say("OK");
        // Printed before end so that the controls still exist to be read.
        printFinalTexts(dialog);
        end(dialog, IDOK);
        break;
    case IDCANCEL:
        // Escape, the Cancel button and the close box all arrive here.
        say("CANCEL");
        end(dialog, IDCANCEL);
        break;
    default:
        break;
    }
}

void DialogProbe::printFinalTexts(HWND dialog) {
    say("final " + std::to_string(kProbeName) + " " + controlText(dialog, kProbeName));
    say("final " + std::to_string(kProbeNotes) + " " + controlText(dialog, kProbeNotes));
    say("final " + std::to_string(kProbeList) + " index=" +
        std::to_string(SendDlgItemMessageW(dialog, kProbeList, LB_GETCURSEL, 0, 0)));
    say("final " + std::to_string(kProbeColour) + " " + controlText(dialog, kProbeColour));
    say("final " + std::to_string(kProbeRemember) + " checked=" +
        std::to_string(IsDlgButtonChecked(dialog, kProbeRemember)));
}

void DialogProbe::end(HWND dialog, int result) {
    if (modal_) {
        // A modal dialog must be ended through its loop with EndDialog, whose value show prints; a
        // modeless one is destroyed directly, and its WM_DESTROY then clears window_.
        EndDialog(dialog, result);
    } else {
        DestroyWindow(dialog);
    }
}

// The dragged edge is pulled back so the opposite edge stays put. Example: with a minimum width of
// 330 px, dragging the left edge to a width of 300 sets left to right minus 330; dragging any
// other edge moves right instead.
void DialogProbe::limitSizing(WPARAM edge, RECT& proposed) const {
    if (proposed.right - proposed.left < minimum_.cx) {
        if (edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT) {
            proposed.left = proposed.right - minimum_.cx;
        } else {
            proposed.right = proposed.left + minimum_.cx;
        }
    }
    if (proposed.bottom - proposed.top < minimum_.cy) {
        if (edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT) {
            proposed.top = proposed.bottom - minimum_.cy;
        } else {
            proposed.bottom = proposed.top + minimum_.cy;
        }
    }
}
