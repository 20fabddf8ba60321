/*
 * Runs the plug-in's modal configuration dialog, a frame holding a tab control and four pages:
 * decoding, display, streaming and multichannel. Each page fills its controls from the settings on
 * WM_INITDIALOG. Pressing OK or Cancel, or closing the frame, makes the frame send every created
 * page a WM_COMMAND carrying IDOK or IDCANCEL with lParam 0. Each page then stores its controls,
 * or undoes what it applied at once; on the decoding page that is the preamp value, which moving
 * the slider changes. While the dialog runs, a thread message-filter hook passes key presses to
 * the frame through runningFrame, so that Ctrl+Tab and the Page keys switch pages.
 */
#include "dialogs/ConfigDialog.h"

#include <cderr.h>
#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "corvalen_version.h"
#include "dialogs/DialogWindow.h"
#include "dialogs/ReplayGainDialogs.h"
#include "oggedit/OggFileRewriter.h"
#include "plugin/Playback.h"
#include "res/resource.h"
#include "settings/Settings.h"
#include "util/TextBuffer.h"

namespace {

// The version text is joined to the literal at compile time, so the caption is one constant
// string.
const char kCaption[] = "Corvalen Vorbis Decoder v" CORVALEN_VERSION_TEXT " configuration";

// Indexed by the priority slider's position, 0 to 6; priorityName keeps the index inside these
// seven entries.
const char* const kPriorityNames[] = {"idle",         "lowest",  "below normal", "normal",
                                      "above normal", "highest", "time critical"};

const char kBitsWarning[] =
    "Do not enable 24bit output unless you really know what it does (most of people actually don't).\n"
    "It may result in error messages and/or degraded sound quality if used incorrectly.\n"
    "And no, it *does*not* improve quality with Audigy cards.";

const char kSyntaxReference[] =
    "Syntax reference: \n"
    "\n"
    "* %tagname% - inserts field named <tagname>, eg. \"%artist%\"\n"
    "* $abbr(x) - inserts abbreviation of x, eg. \"$abbr(%album%)\" - will convert album name of \"Final Fantasy VI\" "
    "to \"FFVI\"\n"
    "* $abbr(x,y) - inserts abbreviation of x if x is longer than y characters; otherwise inserts full value of x, "
    "eg. \"$abbr(%album%,10)\"\n"
    "* $lower(x), $upper(x) - converts x to in lower/uppercase, eg. \"$upper(%title%)\"\n"
    "* $num(x,y) - displays x number and pads with zeros up to y characters (useful for track numbers), eg. "
    "$num(%tracknumber%,2)\n"
    "* $caps(x) - converts first letter in every word of x to uppercase, and all other letters to lowercase, eg. "
    "\"blah BLAH\" -> \"Blah Blah\"\n"
    "* $caps2(x) - similar to $caps, but leaves uppercase letters as they are, eg. \"blah BLAH\" -> \"Blah BLAH\"\n"
    "* $if(A,B,C) - if A contains at least one valid tag, displays B, otherwise displays C; eg. "
    "\"$if(%artist%,%artist%,unknown artist)\" will display artist name if present; otherwise will display "
    "\"unknown artist\"; note that \"$if(A,A,)\" is equivalent to \"[A]\" (see below)\n"
    "* $longest(A,B,C,....) - compares lengths of output strings produced by A,B,C... and displays the longest one, "
    "eg. \"$longest(%title%,%comment%)\" will display either title if it's longer than comment; otherwise it will "
    "display comment\n"
    "* $pad(x,y) - pads x with spaces up to y characters\n"
    "* $cut(x,y) - truncates x to y characters\n"
    "* $padcut(x,y) - pads x to y characters and truncates to y if longer\n"
    "* [ .... ] - displays contents of brackets only if at least one of fields referenced inside has been found, eg. "
    "\"%artist% - [%album% / ]%title%\" will hide [] block if album field is not present\n"
    "* ' (single quotation mark) - outputs raw text without parsing, eg, 'blah$blah%blah[][]' will output the "
    "contained string and ignore all reserved characters (%,$,[,]) in it; you can use this feature to insert square "
    "brackets for an example.\n"
    "\n"
    "eg. \"[%artist% - ][$abbr(%album%,10)[ %tracknumber%] / ]%title%[ %streamtitle%]\"\n";

// Only one of the two notices is shown, chosen by unicodeEnabled when the display page loads.
const char kNoticeNt[] = "You appear to be running a Windows NT based OS, unicode features are enabled.";
const char kNotice9x[] = "You appear to be running a Windows 9x based OS, unicode features are disabled.";

// The open dialog's result buffer, in characters. Explorer-style multiple selection puts every
// chosen name into it; a few dozen long names already fill 4096, so it is generous.
constexpr DWORD kChosenFilesCapacity = 65536;

// The page last shown, for the next opening while the plug-in stays loaded.
int rememberedTab = 0;

// The control's text is read through a wide buffer whatever the platform, so every caller gets
// UTF-16.
std::u16string controlText(HWND dialog, int id) {
    WideTextBuffer text;
    text.assignFromWindow(GetDlgItem(dialog, id));
    return std::u16string(text.data(), text.length());
}

void setControlText(HWND dialog, int id, const char16_t* text) {
    WideTextBuffer(text).setWindowText(GetDlgItem(dialog, id));
}

// Any nonzero value checks the box.
void setChecked(HWND dialog, int id, int32_t value) {
    CheckDlgButton(dialog, id, value ? BST_CHECKED : BST_UNCHECKED);
}

// Only BST_CHECKED counts as 1; an indeterminate box reads as 0.
int32_t checked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
}

// Items are added in order, so an item's index is the setting value it stands for. If selected is
// outside the list, CB_SETCURSEL selects nothing, and storeSelection later leaves the setting as
// it was.
void fillList(HWND dialog, int id, const char* const* items, size_t count, int32_t selected) {
    const HWND list = GetDlgItem(dialog, id);
    for (size_t i = 0; i < count; ++i) {
        SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(items[i]));
    }
    SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

// The list's selection as the setting's value; a list with nothing selected keeps the value.
void storeSelection(HWND dialog, int id, IntSetting& setting) {
    // CB_ERR means no item is selected.
    const LRESULT index = SendDlgItemMessageA(dialog, id, CB_GETCURSEL, 0, 0);
    if (index != CB_ERR) setting.set(setting.clamp(static_cast<int32_t>(index)));
}

void setupSlider(HWND dialog, int id, int low, int high, int32_t position) {
    // MAKELPARAM packs both ends into 16 bits each. The range is set without a redraw, because the
    // position set next redraws the slider.
    SendDlgItemMessageA(dialog, id, TBM_SETRANGE, FALSE, MAKELPARAM(low, high));
    SendDlgItemMessageA(dialog, id, TBM_SETPOS, TRUE, position);
}

int sliderPosition(HWND dialog, int id) {
    return static_cast<int>(SendDlgItemMessageA(dialog, id, TBM_GETPOS, 0, 0));
}

// A text setting from its field; an empty field puts the default back where an empty value would
// leave the feature with nothing to work with.
void storeText(HWND dialog, int id, TextSetting& setting, bool emptyMeansDefault) {
    // Blank means the field holds only spaces and tabs; for example "  \t" restores the default of
    // the title format, while the separator field keeps such a value as typed.
    std::u16string text = controlText(dialog, id);
    if (emptyMeansDefault && text.find_first_not_of(u" \t") == std::u16string::npos) {
        setting.resetToDefault();
        return;
    }
    setting.set(text.c_str());
}

// Shows a warning box in whichever character set the platform supports. On the ANSI path the wide
// text goes through a TextBuffer conversion first.
void warn(HWND owner, const WideTextBuffer& text, const char* caption) {
    if (unicodeEnabled) {
        WideTextBuffer wideCaption;
        wideCaption.assignFromAnsi(caption);
        MessageBoxW(owner, reinterpret_cast<const wchar_t*>(text.data()),
                    reinterpret_cast<const wchar_t*>(wideCaption.data()), MB_ICONWARNING);
    } else {
        MessageBoxA(owner, TextBuffer(text).data(), caption, MB_ICONWARNING);
    }
}

// "bps_faqd": whether the 24-bit warning has been shown. It registers only when first needed,
// after the settings were loaded, so it starts at 0 in every run of the player.
IntSetting& bitsWarningShown() {
    // A function-local static, so the setting object is built on the first call and lives for the
    // rest of the run.
    static IntSetting setting("bps_faqd", 0, 0, 1);
    return setting;
}

// A page of the dialog. The frame sends it WM_COMMAND with IDOK (store the controls in the
// settings) or IDCANCEL (undo what acted at once).
class ConfigPage : public DialogWindow {
public:
    // Routes dialog messages to the page's hooks. An IDOK or IDCANCEL that comes with lParam 0 is
    // the frame's request, because a button's own notification carries the button's handle in
    // lParam. Every other command goes to command().
    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case WM_INITDIALOG:
            load();
            // FALSE leaves the focus alone, so the frame decides which control gets it.
            return FALSE;
        case WM_COMMAND:
            if (lParam == 0 && LOWORD(wParam) == IDOK) {
                store();
                answered_ = true;
                return TRUE;
            }
            if (lParam == 0 && LOWORD(wParam) == IDCANCEL) {
                cancel();
                answered_ = true;
                return TRUE;
            }
            return command(LOWORD(wParam), HIWORD(wParam));
        case WM_HSCROLL:
            // The page receives each slider's moves as WM_HSCROLL, with the slider's handle in
            // lParam; the control ID picks which one moved.
            if (lParam) sliderMoved(GetDlgCtrlID(reinterpret_cast<HWND>(lParam)));
            return TRUE;
        case WM_DESTROY:
            // Gone without OK or Cancel (the player quit while the dialog was open): what acted at
            // once is undone, as Cancel would.
            if (!answered_) cancel();
            return FALSE;
        default:
            return FALSE;
        }
    }

protected:
    virtual void load() = 0;
    virtual void store() = 0;
    virtual void cancel() {}
    virtual INT_PTR command(int, int) { return FALSE; }
    virtual void sliderMoved(int) {}

private:
    // Set once the frame has sent OK or Cancel, so that WM_DESTROY does not undo a second time.
    bool answered_ = false;
};

// Declared here because the decoding page uses it before its definition further down.
std::vector<std::u16string> chooseOggFiles(HWND page, const char* title, const char* patterns);

class DecodingPage final : public ConfigPage {
    // Fills the decoding controls. The preamp slider runs from 0 to 240 and stands for -120 to
    // +120 tenths of a decibel, so a stored 0 sits at position 120.
    void load() override {
        setupSlider(hwnd, IDC_PRIORITY, 0, 6, settingPriority.value());
        SetDlgItemTextA(hwnd, IDC_PRIORITY_NAME, priorityName(settingPriority.value()));
        static const char* const bits[] = {"8", "16", "24"};
        fillList(hwnd, IDC_BITS_PER_SAMPLE, bits, 3, settingBps.value());
        setChecked(hwnd, IDC_DITHER, settingDither.value());
        setChecked(hwnd, IDC_USE_RG, settingRg.value());
        static const char* const modes[] = {"Radio / Track", "Audiophile / Album"};
        fillList(hwnd, IDC_RG_MODE, modes, 2, settingRgMode.value());
        setChecked(hwnd, IDC_RG_NOCLIP, settingRgNoclip.value());
        setChecked(hwnd, IDC_HARD_LIMIT, settingHardLimit.value());
        setChecked(hwnd, IDC_PREAMP_RG, settingPreampRg.value());
        setChecked(hwnd, IDC_FULL_BUFFER, settingFullBuffer.value());
        setupSlider(hwnd, IDC_PREAMP, 0, 240, settingPreamp.value() + 120);
        // Kept so that Cancel can put back the preamp value, which moving the slider already
        // changed.
        preampAtOpen_ = settingPreamp.value();
        // Fills the preamp label. It also writes the position back into the setting, which leaves
        // the setting unchanged when its value is within range.
        sliderMoved(IDC_PREAMP);
    }

    void store() override {
        settingDither.set(checked(hwnd, IDC_DITHER));
        // The slider position is the priority itself, 0 to 6, clamped to what the setting allows.
        settingPriority.set(settingPriority.clamp(sliderPosition(hwnd, IDC_PRIORITY)));
        storeSelection(hwnd, IDC_BITS_PER_SAMPLE, settingBps);
        settingRg.set(checked(hwnd, IDC_USE_RG));
        storeSelection(hwnd, IDC_RG_MODE, settingRgMode);
        settingRgNoclip.set(checked(hwnd, IDC_RG_NOCLIP));
        // Takes away the 120 offset again; for example, position 95 stores -25.
        settingPreamp.set(settingPreamp.clamp(sliderPosition(hwnd, IDC_PREAMP) - 120));
        settingHardLimit.set(checked(hwnd, IDC_HARD_LIMIT));
        settingPreampRg.set(checked(hwnd, IDC_PREAMP_RG));
        settingFullBuffer.set(checked(hwnd, IDC_FULL_BUFFER));
    }

    // The setting goes back to its value at opening, and the playing stream follows.
    void cancel() override { settingPreamp.set(preampAtOpen_); }

    void sliderMoved(int id) override {
        if (id == IDC_PRIORITY) {
            SetDlgItemTextA(hwnd, IDC_PRIORITY_NAME, priorityName(sliderPosition(hwnd, IDC_PRIORITY)));
        } else if (id == IDC_PREAMP) {
            // The playing stream follows at its next block.
            const int position = sliderPosition(hwnd, IDC_PREAMP);
            // The setting changes on every move, not on OK, so the change can be heard while the
            // slider is dragged.
            settingPreamp.set(settingPreamp.clamp(position - 120));
            SetDlgItemTextA(hwnd, IDC_PREAMP_TEXT, preampText(position).c_str());
        }
    }

    INT_PTR command(int id, int code) override {
        if (id == IDC_SCAN_ALBUM && code == BN_CLICKED) {
            // A cancelled file choice hands on an empty list.
            scanAlbumAndOfferTags(hwnd, chooseOggFiles(hwnd, "Select Ogg files to scan as one album", "*.ogg;*.opus"));
            return TRUE;
        }
        if (id != IDC_BITS_PER_SAMPLE || code != CBN_SELCHANGE) return FALSE;
        IntSetting& shown = bitsWarningShown();
        // Index 2 is "24". The warning appears only the first time in a run that 24 is picked, and
        // the list is put back to 16 (index 1). After that the user can pick 24 again without the
        // warning.
        if (shown.value() == 0 && SendDlgItemMessageA(hwnd, id, CB_GETCURSEL, 0, 0) == 2) {
            shown.set(1);
            MessageBoxA(hwnd, kBitsWarning, "One-time FAQ reminder / config kiddie alert", MB_ICONWARNING);
            SendDlgItemMessageA(hwnd, id, CB_SETCURSEL, 1, 0);
        }
        return TRUE;
    }

    int32_t preampAtOpen_ = 0;
};

class DisplayPage final : public ConfigPage {
    // Changes on this page reach the settings only on OK. Cancel has nothing to undo, so the page
    // keeps the default empty cancel().
    void load() override {
        setControlText(hwnd, IDC_TITLE_FORMAT, settingFormat.copy().data());
        setControlText(hwnd, IDC_SEPARATOR, settingSeparate.copy().data());
        setChecked(hwnd, IDC_MODELESS, settingModeless.value());
        setChecked(hwnd, IDC_AVERAGE_BITRATE, settingAbr.value());
        setChecked(hwnd, IDC_REMEMBER_SIZE, settingRememberInfoSize.value());
        // The font is edited in this copy and stored only on OK.
        font_ = settingFont.value();
        SetDlgItemTextA(hwnd, IDC_FONT_NAME, font_.lfFaceName);
        SetDlgItemTextA(hwnd, IDC_PLATFORM_NOTICE, unicodeEnabled ? kNoticeNt : kNotice9x);
    }

    void store() override {
        // An empty title format is replaced by the default, while an empty separator is kept as it
        // is.
        storeText(hwnd, IDC_TITLE_FORMAT, settingFormat, true);
        storeText(hwnd, IDC_SEPARATOR, settingSeparate, false);
        settingAbr.set(checked(hwnd, IDC_AVERAGE_BITRATE));
        settingModeless.set(checked(hwnd, IDC_MODELESS));
        settingRememberInfoSize.set(checked(hwnd, IDC_REMEMBER_SIZE));
        settingFont.set(font_);
    }

    INT_PTR command(int id, int code) override {
        if (code != BN_CLICKED) return FALSE;
        switch (id) {
        case IDC_DEFAULT_FORMAT:
            // Only the field changes; the setting takes the default when OK is pressed.
            setControlText(hwnd, IDC_TITLE_FORMAT, settingFormat.defaultValue().data());
            return TRUE;
        case IDC_FORMAT_HELP:
            MessageBoxA(hwnd, kSyntaxReference, "Help", MB_OK);
            return TRUE;
        case IDC_CHOOSE_FONT: {
            LOGFONTA chosen = font_;
            CHOOSEFONTA choose{};
            choose.lStructSize = sizeof choose;
            choose.hwndOwner = hwnd;
            choose.lpLogFont = &chosen;
            // The chooser starts from the current font because of CF_INITTOLOGFONTSTRUCT. A
            // cancelled chooser leaves font_ as it was.
            choose.Flags = CF_SCREENFONTS | CF_INITTOLOGFONTSTRUCT | CF_FORCEFONTEXIST;
            if (ChooseFontA(&choose)) {
                font_ = chosen;
                SetDlgItemTextA(hwnd, IDC_FONT_NAME, font_.lfFaceName);
            }
            return TRUE;
        }
        default:
            return FALSE;
        }
    }

    LOGFONTA font_{};
};

// The folder browser's start: the folder it was given, selected.
int CALLBACK selectStartFolder(HWND browser, UINT message, LPARAM, LPARAM start) {
    // The wParam of TRUE says the start is a path string, so the message must match the string's
    // width: wide in Unicode mode, ANSI otherwise.
    if (message == BFFM_INITIALIZED) {
        SendMessageW(browser, unicodeEnabled ? BFFM_SETSELECTIONW : BFFM_SETSELECTIONA, TRUE, start);
    }
    return 0;
}

// Lets the user pick a folder for the button's caption; nothing happens when the shell's browser
// is not there.
void browseForFolder(HWND page, HWND button, const char* title) {
    // The shell's allocator frees the item list that the browser returns; without it, the function
    // gives up before showing anything.
    IMalloc* allocator = nullptr;
    if (FAILED(SHGetMalloc(&allocator)) || !allocator) return;
    if (unicodeEnabled) {
        using Browse = LPITEMIDLIST(WINAPI*)(BROWSEINFOW*);
        using PathOf = BOOL(WINAPI*)(LPCITEMIDLIST, LPWSTR);
        // The wide entry points are looked up in shell32 as it is already loaded. If either is
        // missing, the Unicode branch shows nothing.
        const HMODULE shell = GetModuleHandleA("shell32");
        const auto browse = shell ? reinterpret_cast<Browse>(reinterpret_cast<void*>(GetProcAddress(shell, "SHBrowseForFolderW"))) : nullptr;
        const auto pathOf = shell ? reinterpret_cast<PathOf>(reinterpret_cast<void*>(GetProcAddress(shell, "SHGetPathFromIDListW"))) : nullptr;
        if (browse && pathOf) {
            wchar_t start[MAX_PATH + 1] = {};
            // The button's caption is the current folder. The callback receives it through
            // info.lParam and selects it.
            GetWindowTextW(button, start, MAX_PATH + 1);
            WideTextBuffer wideTitle;
            wideTitle.assignFromAnsi(title);
            BROWSEINFOW info{};
            info.hwndOwner = page;
            info.lpszTitle = reinterpret_cast<const wchar_t*>(wideTitle.data());
            info.ulFlags = BIF_RETURNONLYFSDIRS;
            info.lpfn = selectStartFolder;
            info.lParam = reinterpret_cast<LPARAM>(start);
            if (const LPITEMIDLIST item = browse(&info)) {
                wchar_t path[MAX_PATH + 1] = {};
                // The caption is replaced only when the chosen item maps to a file-system path.
                if (pathOf(item, path)) SetWindowTextW(button, path);
                allocator->Free(item);
            }
        }
    } else {
        char start[MAX_PATH + 1] = {};
        GetWindowTextA(button, start, MAX_PATH + 1);
        BROWSEINFOA info{};
        info.hwndOwner = page;
        info.lpszTitle = title;
        info.ulFlags = BIF_RETURNONLYFSDIRS;
        info.lpfn = selectStartFolder;
        info.lParam = reinterpret_cast<LPARAM>(start);
        if (const LPITEMIDLIST item = SHBrowseForFolderA(&info)) {
            char path[MAX_PATH + 1] = {};
            if (SHGetPathFromIDListA(item, path)) SetWindowTextA(button, path);
            allocator->Free(item);
        }
    }
    // Released on every path that got the allocator.
    allocator->Release();
}

// The open dialog for several Ogg files, with the title given and the files it lists by default
// (ASCII; patterns as the dialog takes them, "*.ogg;*.opus"); an empty list when the user
// cancelled.
std::vector<std::u16string> chooseOggFiles(HWND page, const char* title, const char* patterns) {
    // Explorer-style multiple selection gives back the folder followed by each file name,
    // NUL-separated. chosenFilePaths turns that into full paths.
    const DWORD flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    WideTextBuffer wideTitle;
    wideTitle.assignFromAnsi(title);
    // One filter: its name, its patterns, each ended by a NUL, and a NUL after the last.
    const std::string filter = std::string("Ogg Files") + '\0' + patterns + '\0';
    // Widened one char at a time, which is correct only because title and patterns are ASCII.
    const std::wstring wideFilter(filter.begin(), filter.end());
    std::vector<std::u16string> paths;
    BOOL chosen = FALSE;
    if (unicodeEnabled) {
        // The buffer starts zeroed, so the returned list always ends in NULs inside the capacity.
        std::vector<wchar_t> buffer(kChosenFilesCapacity, L'\0');
        OPENFILENAMEW open{};
        open.lStructSize = sizeof open;
        open.hwndOwner = page;
        open.lpstrFilter = wideFilter.c_str();
        open.lpstrFile = buffer.data();
        open.nMaxFile = kChosenFilesCapacity;
        open.lpstrTitle = reinterpret_cast<const wchar_t*>(wideTitle.data());
        open.lpstrDefExt = L"ogg";
        open.Flags = flags;
        chosen = GetOpenFileNameW(&open);
        if (chosen) paths = chosenFilePaths(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size());
    } else {
        std::vector<char> buffer(kChosenFilesCapacity, '\0');
        OPENFILENAMEA open{};
        open.lStructSize = sizeof open;
        open.hwndOwner = page;
        open.lpstrFilter = filter.c_str();
        open.lpstrFile = buffer.data();
        open.nMaxFile = kChosenFilesCapacity;
        open.lpstrTitle = title;
        open.lpstrDefExt = "ogg";
        open.Flags = flags;
        chosen = GetOpenFileNameA(&open);
        if (chosen) {
            // The list converted whole: its NULs stay where they are.
            std::vector<char16_t> wide(buffer.size(), u'\0');
            const int units = MultiByteToWideChar(CP_ACP, 0, buffer.data(), static_cast<int>(buffer.size()),
                                                  reinterpret_cast<wchar_t*>(wide.data()), static_cast<int>(wide.size()));
            if (units > 0) paths = chosenFilePaths(wide.data(), static_cast<size_t>(units));
        }
    }
    // A cancelled dialog reports error 0 and shows no message; only a list too long for the buffer
    // warns the user.
    if (!chosen && CommDlgExtendedError() == FNERR_BUFFERTOOSMALL) {
        MessageBoxA(page, "Too many files were chosen at once. Please fix them in smaller groups.", "Warning",
                    MB_ICONWARNING);
    }
    return paths;
}

// The three time limits of a stream, each an edit with an up-down control.
struct TimeLimitField {
    // An edit control's ID, its up-down control's ID and the setting the pair stands for.
    int edit;
    int spin;
    IntSetting* setting;
};
// load and store walk this table, so adding a limit here gives it both its range and its storage.
const TimeLimitField kTimeLimitFields[] = {
    {IDC_CONNECT_LIMIT, IDC_CONNECT_LIMIT_SPIN, &settingTimeoutConnect},
    {IDC_ANSWER_LIMIT, IDC_ANSWER_LIMIT_SPIN, &settingTimeoutAnswer},
    {IDC_STALL_LIMIT, IDC_STALL_LIMIT_SPIN, &settingTimeoutStall},
};

class StreamingPage final : public ConfigPage {
    void load() override {
        // The setting holds bytes; the field shows whole kilobytes, rounded down.
        SetDlgItemInt(hwnd, IDC_BUFFER_SIZE, static_cast<UINT>(settingHttpBufferSize.value() / 1024), FALSE);
        setChecked(hwnd, IDC_SAVE_STREAMS, settingFsave.value());
        setChecked(hwnd, IDC_FIX_WHILE_SAVING, settingFixSaved.value());
        setChecked(hwnd, IDC_SAVE_SONGS, settingSsaveSongs.value());
        // Called after the save checkboxes are set, so the per-song box is enabled only if saving
        // is on.
        followSaving();
        setControlText(hwnd, IDC_SAVE_FOLDER, settingDumpDir.copy().data());
        static const char* const modes[] = {"never", "port 80 only", "always"};
        fillList(hwnd, IDC_PROXY_MODE, modes, 3, settingProxyMode.value());
        setupSlider(hwnd, IDC_PREBUFFER_START, 1, 100, settingPrebuf1.value());
        setupSlider(hwnd, IDC_PREBUFFER_UNDERRUN, 1, 100, settingPrebuf2.value());
        // The spin range 0 to 999 and the three-character limit agree with retriesFromField's cap
        // of 999.
        SendDlgItemMessageA(hwnd, IDC_RETRIES_SPIN, UDM_SETRANGE32, 0, 999);
        SendDlgItemMessageA(hwnd, IDC_RETRIES, EM_LIMITTEXT, 3, 0);
        SetDlgItemInt(hwnd, IDC_RETRIES, static_cast<UINT>(settingRetries.value()), FALSE);
        for (const TimeLimitField& field : kTimeLimitFields) {
            // Clamping the extremes of int32 yields the setting's own bounds, so the spin control
            // cannot leave them.
            SendDlgItemMessageA(hwnd, field.spin, UDM_SETRANGE32, field.setting->clamp(INT32_MIN),
                                field.setting->clamp(INT32_MAX));
            SendDlgItemMessageA(hwnd, field.edit, EM_LIMITTEXT, 3, 0);
            SetDlgItemInt(hwnd, field.edit, static_cast<UINT>(field.setting->value()), FALSE);
        }
        setControlText(hwnd, IDC_SAVE_FORMAT, settingSsaveFormat.copy().data());
    }

    void store() override {
        // The save folder is shown as the caption of a button, so its text is the path.
        settingDumpDir.set(controlText(hwnd, IDC_SAVE_FOLDER).c_str());
        // A field that does not parse as a number is stored as 0.
        settingHttpBufferSize.set(bufferSizeFromField(controlText(hwnd, IDC_BUFFER_SIZE)));
        settingFsave.set(checked(hwnd, IDC_SAVE_STREAMS));
        settingFixSaved.set(checked(hwnd, IDC_FIX_WHILE_SAVING));
        settingSsaveSongs.set(checked(hwnd, IDC_SAVE_SONGS));
        storeSelection(hwnd, IDC_PROXY_MODE, settingProxyMode);
        settingPrebuf1.set(settingPrebuf1.clamp(sliderPosition(hwnd, IDC_PREBUFFER_START)));
        settingPrebuf2.set(settingPrebuf2.clamp(sliderPosition(hwnd, IDC_PREBUFFER_UNDERRUN)));
        settingRetries.set(retriesFromField(controlText(hwnd, IDC_RETRIES)));
        for (const TimeLimitField& field : kTimeLimitFields) {
            // Each limit keeps its old value when its field is blank or invalid; see
            // timeLimitFromField.
            field.setting->set(timeLimitFromField(controlText(hwnd, field.edit), *field.setting));
        }
        storeText(hwnd, IDC_SAVE_FORMAT, settingSsaveFormat, true);
    }

    INT_PTR command(int id, int code) override {
        if (code != BN_CLICKED) return FALSE;
        switch (id) {
        case IDC_SAVE_STREAMS:
            // The per-song box follows the save box each time the save box is clicked.
            followSaving();
            return TRUE;
        case IDC_SAVE_FOLDER:
            browseForFolder(hwnd, GetDlgItem(hwnd, IDC_SAVE_FOLDER), "select output directory:");
            return TRUE;
        case IDC_DEFAULT_SAVE_FORMAT:
            setControlText(hwnd, IDC_SAVE_FORMAT, settingSsaveFormat.defaultValue().data());
            return TRUE;
        case IDC_FIX_SAVED_FILES: {
            // Saved streams are Ogg Vorbis (".ogg") and Ogg Opus (".opus") files; the rewriter
            // repairs both.
            const std::vector<std::u16string> paths =
                chooseOggFiles(hwnd, "Select Ogg files to fix seeking info", "*.ogg;*.opus");
            // Each file that fails gets its own warning.
            fixSavedFiles(hwnd, paths);
            return TRUE;
        }
        default:
            return FALSE;
        }
    }

    // A file per song is a way of saving: it can be chosen only while saving is on. Its box
    // keeps its state meanwhile, so that saving turned on again brings the choice back.
    void followSaving() {
        EnableWindow(GetDlgItem(hwnd, IDC_SAVE_SONGS), checked(hwnd, IDC_SAVE_STREAMS) ? TRUE : FALSE);
    }
};

class MultichannelPage final : public ConfigPage {
    void load() override {
        static const char* const conversions[] = {"leave as is",
                                                  "remap 6 channels",
                                                  "downmix to 4 channels",
                                                  "downmix to 2 channels (DS)",
                                                  "downmix to 2 channels (DS2)",
                                                  "downmix to mono"};
        // The list's index is the conversion's value in settingMc6Downmix.
        fillList(hwnd, IDC_MC6_CONVERSION, conversions, 6, settingMc6Downmix.value());
        static const char* const orders[] = {"correct (FL FC FR BL BR LFE)", "broken (FL FR FC BL BR LFE)"};
        // Index 0 is the correct channel order and index 1 the broken one, as stored in
        // settingMc6Map.
        fillList(hwnd, IDC_MC6_ORDER, orders, 2, settingMc6Map.value());
        setChecked(hwnd, IDC_MONO, settingMono.value());
    }

    void store() override {
        storeSelection(hwnd, IDC_MC6_CONVERSION, settingMc6Downmix);
        storeSelection(hwnd, IDC_MC6_ORDER, settingMc6Map);
        settingMono.set(checked(hwnd, IDC_MONO));
    }
};

// One tab: its caption, the dialog template of its page, and the control ID the page window gets.
struct PageEntry {
    const char* tabText;
    int templateId;
    int pageId;
};

// The order must match pages_ in ConfigFrame's constructor, because the same index picks both the
// template and the page object.
constexpr PageEntry kPages[] = {
    {"Decoding", IDD_DECODING_PAGE, IDC_DECODING_PAGE},
    {"Display", IDD_DISPLAY_PAGE, IDC_DISPLAY_PAGE},
    {"Streaming", IDD_STREAMING_PAGE, IDC_STREAMING_PAGE},
    {"Multichannel", IDD_MULTICHANNEL_PAGE, IDC_MULTICHANNEL_PAGE},
};
constexpr int kPageCount = static_cast<int>(sizeof kPages / sizeof kPages[0]);

class ConfigFrame;

// The frame of the dialog that runs now: the keyboard filter below switches its pages.
ConfigFrame* runningFrame = nullptr;
// Kept so the filter can hand unhandled messages on with CallNextHookEx.
HHOOK keyFilter = nullptr;

LRESULT CALLBACK filterDialogKeys(int code, WPARAM wParam, LPARAM lParam);

class ConfigFrame final : public DialogWindow {
public:
    // The page objects live as long as the frame; their windows are created later in initialise.
    ConfigFrame() {
        pages_[0] = std::make_unique<DecodingPage>();
        pages_[1] = std::make_unique<DisplayPage>();
        pages_[2] = std::make_unique<StreamingPage>();
        pages_[3] = std::make_unique<MultichannelPage>();
    }

    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case WM_INITDIALOG:
            initialise();
            return TRUE;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            // Only the tab control's change of selection shows another page.
            if (header->idFrom == IDC_CONFIG_TABS && header->code == TCN_SELCHANGE) {
                showPage(static_cast<int>(SendMessageA(header->hwndFrom, TCM_GETCURSEL, 0, 0)));
                return TRUE;
            }
            return FALSE;
        }
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                // OK and Cancel both reach every page before the dialog closes.
                finish(LOWORD(wParam) == IDOK);
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
            // The close box counts as Cancel.
            finish(false);
            return TRUE;
        default:
            return FALSE;
        }
    }

private:
    void initialise() {
        SetWindowTextA(hwnd, kCaption);
        const HWND tabs = GetDlgItem(hwnd, IDC_CONFIG_TABS);
        for (int i = 0; i < kPageCount; ++i) {
            TCITEMA item{};
            item.mask = TCIF_TEXT;
            item.pszText = const_cast<char*>(kPages[i].tabText);
            SendMessageA(tabs, TCM_INSERTITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        }
        // Guards the index saved from an earlier opening against the current number of pages.
        if (rememberedTab < 0 || rememberedTab >= kPageCount) rememberedTab = 0;
        SendMessageA(tabs, TCM_SETCURSEL, static_cast<WPARAM>(rememberedTab), 0);
        RECT area;
        GetClientRect(tabs, &area);
        // With FALSE, TCM_ADJUSTRECT shrinks the tab control's rectangle to its display area,
        // below the tabs, where each page is placed.
        SendMessageA(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
        for (int i = 0; i < kPageCount; ++i) {
            DialogWindow& page = *pages_[i];
            // The pages are children of the tab control. A page whose window fails to be created
            // is skipped, and later loops check its handle before using it.
            if (!createDialogWideOrAnsi(kPages[i].templateId, tabs, dialogRouter, reinterpret_cast<LPARAM>(&page))) {
                continue;
            }
            SetWindowLongPtrW(page.hwnd, GWLP_ID, kPages[i].pageId);
            SetWindowPos(page.hwnd, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            ShowWindow(page.hwnd, i == rememberedTab ? SW_SHOW : SW_HIDE);
        }
    }

    void showPage(int index) {
        // Out-of-range indexes, such as -1 when the tab control has no selection, are ignored.
        if (index < 0 || index >= kPageCount) return;
        rememberedTab = index;
        const HWND focus = GetFocus();
        bool focusHidden = false;
        for (int i = 0; i < kPageCount; ++i) {
            if (!pages_[i]->hwnd) continue;
            ShowWindow(pages_[i]->hwnd, i == index ? SW_SHOW : SW_HIDE);
            // Notes whether the focused control sits on a page that is being hidden.
            focusHidden = focusHidden || (i != index && IsChild(pages_[i]->hwnd, focus));
        }
        // Keys must not go on to a control that can no longer be seen.
        if (focusHidden) focusPage(index);
    }

    // Gives the focus to the first control of a page; false when it has none.
    bool focusPage(int index) {
        if (index < 0 || index >= kPageCount || !pages_[index]->hwnd) return false;
        // Passing nullptr as the start control returns the page's first tab stop.
        const HWND first = GetNextDlgTabItem(pages_[index]->hwnd, nullptr, FALSE);
        if (!first) return false;
        // Moving the focus through WM_NEXTDLGCTL lets the dialog manager update the default
        // button, which SetFocus would not do.
        SendMessageW(hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(first), TRUE);
        return true;
    }

public:
    // Keys of a tabbed dialog that the dialog manager does not know: Ctrl+Tab and Ctrl+Page Down
    // show the next page, with Shift or Page Up the one before; Tab on the tabs (which a click
    // gives the focus) goes into the page shown, which as the tabs' child would be passed over.
    // True when the key was one of them.
    bool filterKey(const MSG& message) {
        if (message.message != WM_KEYDOWN) return false;
        // Only keys that go to the frame or to one of its descendants are handled.
        if (message.hwnd != hwnd && !IsChild(hwnd, message.hwnd)) return false;
        const HWND tabs = GetDlgItem(hwnd, IDC_CONFIG_TABS);
        // The high bit of GetKeyState means the key is down now.
        const bool control = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
        const bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
        if (!control) {
            if (message.wParam != VK_TAB || shift || message.hwnd != tabs) return false;
            return focusPage(static_cast<int>(SendMessageA(tabs, TCM_GETCURSEL, 0, 0)));
        }
        int step = 0;
        if (message.wParam == VK_TAB) step = shift ? -1 : 1;
        if (message.wParam == VK_NEXT) step = 1;
        if (message.wParam == VK_PRIOR) step = -1;
        if (step == 0) return false;
        // Adding kPageCount before taking the remainder keeps the index non-negative. For example,
        // from page 0 with step -1 it gives (0 - 1 + 4) % 4 = 3, the last page.
        const int index = (static_cast<int>(SendMessageA(tabs, TCM_GETCURSEL, 0, 0)) + step + kPageCount) % kPageCount;
        // TCM_SETCURSEL does not send TCN_SELCHANGE, so the page is shown directly afterwards.
        SendMessageA(tabs, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
        showPage(index);
        return true;
    }

private:

    void finish(bool accepted) {
        const WPARAM command = accepted ? IDOK : IDCANCEL;
        for (const auto& page : pages_) {
            // lParam 0 marks the frame's request to the page, as opposed to a button's
            // notification.
            if (page->hwnd) SendMessageW(page->hwnd, WM_COMMAND, command, 0);
        }
        // The dialog's result is 1 on OK, which showConfigDialog tests.
        closeDialog(accepted ? 1 : 0);
    }

    std::unique_ptr<DialogWindow> pages_[kPageCount];
};

// In a WH_MSGFILTER hook, a nonzero result means the message was handled, so the dialog does not
// process a key that switched the page. Everything else goes on to the next hook.
LRESULT CALLBACK filterDialogKeys(int code, WPARAM wParam, LPARAM lParam) {
    if (code == MSGF_DIALOGBOX && runningFrame && runningFrame->hwnd &&
        runningFrame->filterKey(*reinterpret_cast<const MSG*>(lParam))) {
        return TRUE;
    }
    return CallNextHookEx(keyFilter, code, wParam, lParam);
}

}  // namespace

// Any position outside 0 to 6 gives an empty name.
const char* priorityName(int position) {
    return position >= 0 && position < 7 ? kPriorityNames[position] : "";
}

std::string preampText(int position) {
    // The position is turned into signed tenths of a decibel. For example, position 95 gives -25,
    // shown as "-2.5 dB", and 120 gives "+0.0 dB".
    const int tenths = position - 120;
    const unsigned magnitude = static_cast<unsigned>(tenths < 0 ? -tenths : tenths);
    char text[32];
    std::snprintf(text, sizeof text, "%s%u.%u dB", tenths < 0 ? "-" : "+", magnitude / 10, magnitude % 10);
    return text;
}

bool parseFieldNumber(const std::u16string& text, int64_t limit, int64_t& value) {
    // Leading and trailing spaces and tabs are ignored. A blank text, a sign or any other
    // character makes the parse fail, and value is then left untouched.
    size_t at = text.find_first_not_of(u" \t");
    if (at == std::u16string::npos) return false;
    const size_t end = text.find_last_not_of(u" \t") + 1;
    int64_t number = 0;
    for (; at < end; ++at) {
        const char16_t c = text[at];
        if (c < u'0' || c > u'9') return false;
        number = number * 10 + (c - u'0');
        // Capping after every digit keeps the number from overflowing. For example, "123456" with
        // a limit of 999 gives 999.
        if (number > limit) number = limit;
    }
    value = number;
    return true;
}

int32_t bufferSizeFromField(const std::u16string& text) {
    const int32_t largest = settingHttpBufferSize.clamp(INT32_MAX);
    int64_t kilobytes = 0;
    // The limit is the largest size in whole kilobytes. A valid number such as "64" becomes 65,536
    // bytes, clamped to the setting's range, while an invalid one gives 0.
    if (!parseFieldNumber(text, largest / 1024, kilobytes)) return 0;
    return settingHttpBufferSize.clamp(static_cast<int32_t>(kilobytes * 1024));
}

int32_t retriesFromField(const std::u16string& text) {
    int64_t count = 0;
    // Any count above 999 is cut to 999 before the setting's own clamp is applied.
    if (!parseFieldNumber(text, 999, count)) return 0;
    return settingRetries.clamp(static_cast<int32_t>(count));
}

int32_t timeLimitFromField(const std::u16string& text, const IntSetting& setting) {
    int64_t seconds = 0;
    // An empty field keeps what the setting says: no limit can be 0, and a cleared field is
    // more likely a slip than a wish for the smallest one.
    if (text.empty()) return setting.value();
    // Invalid text, including text of only blanks, also keeps the setting's value.
    if (!parseFieldNumber(text, setting.clamp(INT32_MAX), seconds)) return setting.value();
    return setting.clamp(static_cast<int32_t>(seconds));
}

// Splits a NUL-separated list that ends at a double NUL or at capacity. Only one part means a
// single full path, which is returned as it is. More parts mean a folder followed by names:
// "C:\music", "a.ogg", "b.ogg" gives "C:\music\a.ogg" and "C:\music\b.ogg". An empty buffer gives
// an empty list.
std::vector<std::u16string> chosenFilePaths(const char16_t* buffer, size_t capacity) {
    std::vector<std::u16string> parts;
    size_t at = 0;
    while (at < capacity && buffer[at] != u'\0') {
        size_t end = at;
        while (end < capacity && buffer[end] != u'\0') ++end;
        parts.emplace_back(buffer + at, end - at);
        at = end + 1;
    }
    if (parts.size() <= 1) return parts;
    std::u16string folder = parts.front();
    // Parts are never empty, so back() is valid here. A root such as "C:\" already ends in a
    // backslash and gets no second one.
    if (folder.back() != u'\\') folder += u'\\';
    std::vector<std::u16string> paths;
    for (size_t i = 1; i < parts.size(); ++i) paths.push_back(folder + parts[i]);
    return paths;
}

int fixSavedFiles(HWND owner, const std::vector<std::u16string>& paths) {
    int failures = 0;
    for (const std::u16string& path : paths) {
        // Each file is rewritten on its own, so one failure does not stop the rest.
        const ReplaceResult fixed = rewriteOggFile(path.c_str(), nullptr, 0);
        if (fixed.ok) continue;
        ++failures;
        WideTextBuffer text(u"Unable to write to file:\r\n");
        text.append(path.c_str());
        if (!fixed.message.empty()) {
            text.append(u"\r\n\r\n");
            text.appendFromAnsi(fixed.message.data());
        }
        warn(owner, text, "Warning");
    }
    // The count of failed files; an empty list returns 0 and shows no messages.
    return failures;
}

int showConfigDialog(HWND parent) {
    // The common control classes are registered once per load, and registration is tried again on
    // the next call only if it failed.
    static bool controlsReady = false;
    if (!controlsReady) {
        INITCOMMONCONTROLSEX classes{sizeof classes, ICC_TAB_CLASSES | ICC_BAR_CLASSES | ICC_UPDOWN_CLASS};
        controlsReady = InitCommonControlsEx(&classes) != FALSE;
    }
    ConfigFrame frame;
    // The dialog's own loop hands its messages to a message filter before it handles them.
    ConfigFrame* const outerFrame = runningFrame;
    // The frame and hook that were in place before are saved and restored afterwards, so a nested
    // call leaves the outer dialog's key filter working.
    const HHOOK outerFilter = keyFilter;
    runningFrame = &frame;
    // The hook is set for this thread only, where the dialog's modal loop runs.
    keyFilter = SetWindowsHookExW(WH_MSGFILTER, filterDialogKeys, nullptr, GetCurrentThreadId());
    const INT_PTR result = runDialogWideOrAnsi(IDD_CONFIG, parent, dialogRouter, reinterpret_cast<LPARAM>(&frame));
    if (keyFilter) UnhookWindowsHookEx(keyFilter);
    keyFilter = outerFilter;
    runningFrame = outerFrame;
    // Anything but 1, the result of OK, counts as cancelled and returns 0.
    if (result != 1) return 0;
    // A changed title format shows on the playing item at once.
    if (decodeThread) postToHost(WM_USER, 0, kTitleRefreshParam);
    return 1;
}
