/*
 * Drives the plug-in's dialogs from a script of steps while the host window's message loop runs.
 * open only queues a call and posts a message; onPosted takes the call from the queue and calls
 * the plug-in. A modal dialog keeps that call open, and its own loop then runs the later steps. On
 * each tick, steps run in order until one is pending. Waits find top-level windows by caption
 * prefix and make them current. Actions find controls by id in the current dialog and send what
 * user input would. After an action that is only posted, the driver waits for a numbered mark
 * message to come back through the queue. DialogSession ends the loop on a failure, a quit step,
 * the deadline, or when no step, call or extra window is left.
 */
#include "host/DialogDriver.h"

#include <commctrl.h>

#include <cstdio>
#include <utility>

#include "host/DialogProbe.h"
#include "host/PngWriter.h"

namespace {

// Period in milliseconds of the ticks that reach DialogSession::onTick; each tick runs as many
// steps as can finish.
constexpr unsigned kTickMs = 10;
// A window's pixels reach the screen some time after it painted (Wine copies them to the X
// server in batches), so a screenshot waits this long after asking for a repaint.
constexpr auto kShotSettle = std::chrono::milliseconds(250);

// Converts in two passes, the first for the size and the second to fill; a failed size query gives
// an empty string.
std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(text.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
    }
    return out;
}

// The same two-pass conversion in the other direction; a failed conversion gives an empty string.
std::wstring wide(const std::string& text, UINT codePage = CP_UTF8) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(codePage, 0, text.data(), size, out.data(), length);
    }
    return out;
}

// The ANSI form of a UTF-8 name, as the player hands names to the plug-in.
std::string ansiFromUtf8(const std::string& text) {
    // Goes through UTF-16, because Windows converts between two multi-byte code pages only by way
    // of wide text.
    const std::wstring w = wide(text);
    if (w.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(w.size());
    const int bytes = WideCharToMultiByte(CP_ACP, 0, w.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_ACP, 0, w.data(), size, out.data(), bytes, nullptr, nullptr);
    }
    return out;
}

// The class name is read into a 256-character buffer; a failed read gives an empty name, which
// matches no class.
std::wstring className(HWND window) {
    wchar_t name[256] = {};
    const int length = GetClassNameW(window, name, 256);
    return std::wstring(name, length > 0 ? static_cast<std::size_t>(length) : 0);
}

bool isClass(HWND window, const wchar_t* name) {
    // Compared without regard to case, so "listbox" and "ListBox" both match.
    return lstrcmpiW(className(window).c_str(), name) == 0;
}

std::string rectText(const RECT& rect) {
    // Both corners, not a size: for example "10,20,310,220" means left 10, top 20, right 310,
    // bottom 220.
    return std::to_string(rect.left) + "," + std::to_string(rect.top) + "," + std::to_string(rect.right) + "," +
           std::to_string(rect.bottom);
}

// A visible top-level window of this process other than the main window, optionally one whose
// caption starts with prefix. EnumWindows goes from the top of the Z order down, so of several
// that match the one in front is taken: a dialog just opened over another.
struct TopLevelSearch {
    // Left out of the search, so only windows the plug-in opened are found.
    HWND mainWindow;
    const std::wstring* prefix;  // null: any window
    // Stays null when no window matches.
    HWND found = nullptr;
};

BOOL CALLBACK matchTopLevel(HWND window, LPARAM param) {
    auto& search = *reinterpret_cast<TopLevelSearch*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    // Windows of other processes, the main window and hidden windows are passed over.
    if (process != GetCurrentProcessId() || window == search.mainWindow || !IsWindowVisible(window)) {
        return TRUE;
    }
    // Only the prefix's length of the caption is compared, so "Setup" matches "Setup - Advanced",
    // and an empty prefix matches every caption.
    if (search.prefix != nullptr && windowText(window).compare(0, search.prefix->size(), *search.prefix) != 0) {
        return TRUE;
    }
    search.found = window;
    // FALSE stops EnumWindows at the first match; TRUE above goes on to the next window.
    return FALSE;
}

HWND findTopLevel(HWND mainWindow, const std::wstring* prefix) {
    TopLevelSearch search{mainWindow, prefix};
    EnumWindows(&matchTopLevel, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Calls visit(control, depth) for every descendant of parent, depth first in the order of the
// dialog's children (its tab order). The edit and list inside a combo box are parts of it, not
// controls of the dialog (the edit's id, 1001, would also shadow a control of that id), so
// combo boxes are not entered. visit returns false to stop.
template <typename Visit>
bool forEachControl(HWND parent, int depth, Visit& visit) {
    for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if (!visit(child, depth)) {
            return false;
        }
        // A false from the nested call is passed up, so a stop at any depth ends the whole walk.
        if (!isClass(child, L"ComboBox") && !forEachControl(child, depth + 1, visit)) {
            return false;
        }
    }
    return true;
}

// The control with this id: the first visible one depth first, else the first hidden one. Pages
// of a dialog that show one at a time hold controls of one id; a step means the one on screen.
HWND findControl(HWND dialog, int id) {
    HWND hidden = nullptr;
    HWND visible = nullptr;
    // A visible match ends the walk at once; a hidden match only remembers the first one found and
    // keeps looking.
    auto visit = [&](HWND control, int) {
        if (GetDlgCtrlID(control) != id) {
            return true;
        }
        if (IsWindowVisible(control)) {
            visible = control;
            return false;
        }
        if (hidden == nullptr) {
            hidden = control;
        }
        return true;
    };
    // Direct children of the dialog count as depth 1, as in dump's output.
    forEachControl(dialog, 1, visit);
    return visible != nullptr ? visible : hidden;
}

// The texts of a list box's or combo box's items; empty for other controls and for owner-drawn
// lists without strings.
std::vector<std::wstring> itemTexts(HWND control) {
    // The messages are chosen by class. Tab and list-view controls are read in their own branches
    // and return there; list boxes and combo boxes share the code after the chain.
    UINT countMessage = 0;
    UINT lengthMessage = 0;
    UINT textMessage = 0;
    DWORD stringsStyle = 0;
    DWORD ownerDrawStyle = 0;
    if (isClass(control, L"ListBox")) {
        countMessage = LB_GETCOUNT;
        lengthMessage = LB_GETTEXTLEN;
        textMessage = LB_GETTEXT;
        stringsStyle = LBS_HASSTRINGS;
        ownerDrawStyle = LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE;
    } else if (isClass(control, L"ComboBox")) {
        countMessage = CB_GETCOUNT;
        lengthMessage = CB_GETLBTEXTLEN;
        textMessage = CB_GETLBTEXT;
        stringsStyle = CBS_HASSTRINGS;
        ownerDrawStyle = CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE;
    } else if (isClass(control, WC_TABCONTROLW)) {
        std::vector<std::wstring> tabs;
        // Each tab's text goes into a 256-character buffer, so longer texts come back cut.
        const auto count = SendMessageW(control, TCM_GETITEMCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            wchar_t text[256] = {};
            TCITEMW item{};
            item.mask = TCIF_TEXT;
            item.pszText = text;
            item.cchTextMax = 256;
            SendMessageW(control, TCM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
            tabs.emplace_back(text);
        }
        return tabs;
    } else if (isClass(control, WC_LISTVIEWW)) {
        // Each row's columns, joined by tabs.
        std::vector<std::wstring> rows;
        const HWND header = reinterpret_cast<HWND>(SendMessageW(control, LVM_GETHEADER, 0, 0));
        // Without a header, the list view is read as a single column.
        const auto columns = header != nullptr ? SendMessageW(header, HDM_GETITEMCOUNT, 0, 0) : 1;
        const auto count = SendMessageW(control, LVM_GETITEMCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            std::wstring row;
            for (LRESULT c = 0; c < columns; ++c) {
                wchar_t text[512] = {};
                LVITEMW item{};
                item.iSubItem = static_cast<int>(c);
                item.pszText = text;
                item.cchTextMax = 512;
                SendMessageW(control, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
                // Example: a row with columns "a" and "b" becomes "a\tb".
                row += (c > 0 ? L"\t" : L"") + std::wstring(text);
            }
            rows.push_back(row);
        }
        return rows;
    } else {
        return {};
    }
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE));
    // In an owner-drawn list without the has-strings style, the text messages give the items' data
    // rather than text, so no text is read.
    if ((style & ownerDrawStyle) != 0 && (style & stringsStyle) == 0) {
        return {};
    }
    std::vector<std::wstring> items;
    const auto count = SendMessageW(control, countMessage, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const auto length = SendMessageW(control, lengthMessage, static_cast<WPARAM>(i), 0);
        // One extra character for the terminating null the text message writes. The string is then
        // cut to the length actually returned, or to empty on an error result.
        std::wstring text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
        const auto got = SendMessageW(control, textMessage, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        items.push_back(std::move(text));
    }
    return items;
}

bool isCheckable(HWND control) {
    if (!isClass(control, L"Button")) {
        return false;
    }
    const auto type = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE)) & BS_TYPEMASK;
    // Only these six button types hold a checked state; push buttons and group boxes are not
    // checkable.
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE ||
           type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

// Whether a click of the button changes its state by itself; the others leave it to the dialog.
bool checksItself(HWND control) {
    const auto type = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE)) & BS_TYPEMASK;
    return type == BS_AUTOCHECKBOX || type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

void notifyParent(HWND control, int code) {
    // The WM_COMMAND a control sends its parent: the id in the low word, the notification code in
    // the high word, and the control's handle in lParam.
    SendMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code),
                 reinterpret_cast<LPARAM>(control));
}

// What a tab control tells its parent when a user clicks a tab: first that the selection is
// about to change, then that it did.
void notifyTabChange(HWND tabs, UINT code) {
    // Only the NMHDR header is filled, since that is all TCN_SELCHANGING and TCN_SELCHANGE carry.
    NMHDR header{};
    header.hwndFrom = tabs;
    header.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(tabs));
    header.code = code;
    // Sent, not posted, because the header lives in this stack frame and must outlive its
    // handling.
    SendMessageW(GetParent(tabs), WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
}

// Owners of the GDI objects of a screenshot.
struct ScreenDc {
    // The whole screen's device context, released in the destructor if it was obtained.
    HDC dc = GetDC(nullptr);
    ~ScreenDc() {
        if (dc != nullptr) {
            ReleaseDC(nullptr, dc);
        }
    }
};

struct MemoryDc {
    HDC dc;
    // A memory context compatible with the screen, deleted when it goes out of scope.
    explicit MemoryDc(HDC like) : dc(CreateCompatibleDC(like)) {}
    ~MemoryDc() {
        if (dc != nullptr) {
            DeleteDC(dc);
        }
    }
};

struct Bitmap {
    HBITMAP bitmap = nullptr;
    // Points into the DIB section's own memory and is valid only while bitmap lives; DeleteObject
    // frees both.
    void* bits = nullptr;
    ~Bitmap() {
        if (bitmap != nullptr) {
            DeleteObject(bitmap);
        }
    }
};

// The pixels of a rectangle of the screen as it is now, as RGB rows top first.
bool captureScreen(const RECT& rect, std::vector<std::uint8_t>& rgb, std::string& error) {
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    ScreenDc screen;
    // Built before the check, so both handles are tested together just below.
    MemoryDc memory(screen.dc);
    if (screen.dc == nullptr || memory.dc == nullptr) {
        error = "no device context for the screen";
        return false;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    // At 32 bits per pixel each pixel is 4 bytes and rows need no padding, which the index
    // arithmetic below relies on.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    Bitmap bitmap;
    bitmap.bitmap = CreateDIBSection(screen.dc, &info, DIB_RGB_COLORS, &bitmap.bits, nullptr, 0);
    if (bitmap.bitmap == nullptr || bitmap.bits == nullptr) {
        error = "cannot make a " + std::to_string(width) + "x" + std::to_string(height) + " bitmap";
        return false;
    }
    const HGDIOBJ old = SelectObject(memory.dc, bitmap.bitmap);
    // CAPTUREBLT also copies layered windows drawn over the area. Whatever covers the rectangle on
    // screen is captured along with it.
    const BOOL copied = BitBlt(memory.dc, 0, 0, width, height, screen.dc, rect.left, rect.top, SRCCOPY | CAPTUREBLT);
    // Makes sure the batched blit has reached the DIB's memory before the CPU reads it.
    GdiFlush();
    // Deselected here so that the DeleteObject in Bitmap's destructor acts on a bitmap that no
    // context holds.
    SelectObject(memory.dc, old);
    if (!copied) {
        error = "copying from the screen failed (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    const auto* pixels = static_cast<const std::uint8_t*>(bitmap.bits);
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    rgb.resize(count * 3);
    // The DIB stores blue, green, red and an unused byte per pixel; this puts them in red, green,
    // blue order and drops the fourth byte. Example: a 100x50 capture is 5000 pixels, 20000 bytes
    // in and 15000 out.
    for (std::size_t i = 0; i < count; ++i) {
        rgb[i * 3] = pixels[i * 4 + 2];
        rgb[i * 3 + 1] = pixels[i * 4 + 1];
        rgb[i * 3 + 2] = pixels[i * 4];
    }
    return true;
}

bool writeFile(const std::string& utf8Name, const std::vector<std::uint8_t>& bytes) {
    // Opened through the UTF-16 form of the name, so names outside the ANSI code page still open.
    std::FILE* file = _wfopen(wide(utf8Name).c_str(), L"wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Fails if the write fell short or closing failed; fclose flushes the buffered bytes, so its
    // result matters too.
    return std::fclose(file) == 0 && written;
}

void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Flushed on every line, so a process reading the output sees each line while a dialog is
    // still open.
    std::fflush(stdout);
}

}  // namespace

std::wstring windowText(HWND window) {
    // Asks for the length first and leaves room for the null. The result is cut to what
    // GetWindowTextW copied, which may be shorter.
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
    const int got = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// Quotes the UTF-8 form of text in C style. Quote, backslash, newline, return and tab become
// two-character escapes, other control bytes and DEL become \xHH, and all other bytes pass through
// unchanged, those above 0x7F included.
std::string quotedText(const std::wstring& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : utf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += "\\x";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Holds references only, so the record, window, log and options must outlive the driver. probe may
// be null, and then a Probe call does nothing.
DialogDriver::DialogDriver(PluginRecord& record, HostWindow& window, EventLog& log, const Options& options,
                           DialogProbe* probe)
    : record_(record), window_(window), log_(log), options_(options), probe_(probe) {}

void DialogDriver::open(DialogCall call, const std::string& file) {
    // Runs nothing now: the call waits until kMsgOpenDialog comes out of the loop. This lets open
    // be used before the loop starts and from inside a step.
    opens_.push_back({call, file});
    PostMessageW(window_.handle(), kMsgOpenDialog, 0, 0);
}

bool DialogDriver::onPosted(UINT message, WPARAM wParam, LPARAM) {
    if (message == kMsgStepMark) {
        // The flag stays set once seen, and only a mark carrying the latest number counts, so a
        // late mark from an earlier step cannot end the current wait.
        markSeen_ = markSeen_ || wParam == mark_;
        return true;
    }
    if (message != kMsgOpenDialog) {
        return false;
    }
    if (!opens_.empty()) {
        // Takes one queued call per message; each open posted one message, so the queue and the
        // messages stay in step.
        const PendingOpen pending = std::move(opens_.front());
        opens_.pop_front();
        // May not return for as long as a modal dialog is up; meanwhile the steps run from ticks
        // inside that dialog's loop.
        callSlot(pending);
    }
    return true;
}

void DialogDriver::callSlot(const PendingOpen& pending) {
    // Counted while under way: a modal dialog keeps the call open, and the run is not over until
    // it has come back.
    ++callsUnderWay_;
    // The destructor lowers the count on every way out of the function.
    struct UnderWay {
        int& count;
        ~UnderWay() { --count; }
    } underWay{callsUnderWay_};
    // The Time step measures from here, the start of the latest call.
    callStartedAt_ = Clock::now();
    const HWND owner = window_.handle();
    switch (pending.call) {
    case DialogCall::Info: {
        log_.write("call infodlg");
        const int result = record_.showInfoDialog(pending.file.c_str(), owner);
        log_.write(eventText("infodlg", result));
        printLine("infodlg_result: " + std::to_string(result));
        break;
    }
    case DialogCall::Config:
        log_.write("call config");
        record_.config(owner);
        printLine("config: returned");
        break;
    case DialogCall::About:
        log_.write("call about");
        record_.about(owner);
        printLine("about: returned");
        break;
    case DialogCall::Probe:
        // A false return from show is reported together with the system's last error code.
        if (probe_ != nullptr && !probe_->show(owner, options_.modalProbe)) {
            printLine("probe: cannot be created (error " + std::to_string(GetLastError()) + ")");
        }
        break;
    }
}

bool DialogDriver::finished() const {
    // All four must hold: every step has run, no call is queued, none is still inside the plug-in,
    // and no other visible top-level window of this process is open. So a dialog still closing
    // after the last step is waited for.
    return next_ >= options_.steps.size() && opens_.empty() && callsUnderWay_ == 0 &&
           findTopLevel(window_.handle(), nullptr) == nullptr;
}

void DialogDriver::onTick() {
    // Stops a tick that arrives during a step, inside a sent message or a nested loop, from
    // running steps again. The Leave guard clears the flag on every return.
    if (inTick_) {
        return;
    }
    inTick_ = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{inTick_};
    // Several quick steps can finish in one tick. A Pending or Failed step returns, and a Pending
    // one is tried again on a later tick, with started_ and awaitingMark_ keeping where it was.
    while (!quitAsked_ && !failed_ && next_ < options_.steps.size()) {
        const DialogStep& step = options_.steps[next_];
        // Logged once, on the step's first attempt, not on each retry.
        if (!started_ && !awaitingMark_) {
            log_.write("step " + step.source);
        }
        const Progress progress = awaitingMark_ ? waitForMark() : runStep(step);
        if (progress != Progress::Done) {
            return;
        }
        // Moving to the next step clears the per-step state, so its wait starts fresh.
        ++next_;
        started_ = false;
        awaitingMark_ = false;
    }
}

DialogDriver::Progress DialogDriver::fail(const std::string& reason) {
    failed_ = true;
    // next_ counts from 0, so the message numbers steps from 1.
    failure_ = {exitcode::kHostFailure, "step " + std::to_string(next_ + 1) + " \"" +
                                            options_.steps[next_].source + "\": " + reason};
    log_.write("step failed " + reason);
    return Progress::Failed;
}

// Posts a numbered mark behind an action that was itself only posted. Once the mark comes out of
// the queue, the message posted before it has been taken, either handled or pumped by a modal loop
// it opened. The wait for the mark is limited to stepWaitMs.
DialogDriver::Progress DialogDriver::postMark() {
    ++mark_;
    markSeen_ = false;
    PostMessageW(window_.handle(), kMsgStepMark, mark_, 0);
    awaitingMark_ = true;
    waitUntil_ = Clock::now() + std::chrono::milliseconds(options_.stepWaitMs);
    return Progress::Pending;
}

bool DialogDriver::startWait(std::chrono::milliseconds length) {
    // Sets the deadline only on a step's first attempt and reports whether this was that attempt;
    // retries keep the first deadline. Example: a Wait step first tried at time t fails on the
    // first tick at or after t plus stepWaitMs.
    if (started_) {
        return false;
    }
    started_ = true;
    waitUntil_ = Clock::now() + length;
    return true;
}

DialogDriver::Progress DialogDriver::waitForMark() {
    if (markSeen_) {
        return Progress::Done;
    }
    if (Clock::now() >= waitUntil_) {
        return fail("what it posted was not handled within " + std::to_string(options_.stepWaitMs) + " ms");
    }
    return Progress::Pending;
}

HWND DialogDriver::needDialog() {
    // Fails the step when no dialog was made current or it has since been destroyed; callers then
    // just return Failed.
    if (current_ == nullptr) {
        fail("no current dialog (a wait or current step makes one)");
        return nullptr;
    }
    if (!IsWindow(current_)) {
        fail("the current dialog \"" + currentCaption_ + "\" is gone");
        return nullptr;
    }
    return current_;
}

HWND DialogDriver::needControl(int id, ControlUse use) {
    const HWND dialog = needDialog();
    if (dialog == nullptr) {
        return nullptr;
    }
    const HWND control = findControl(dialog, id);
    if (control == nullptr) {
        fail("no control with id " + std::to_string(id) + " in \"" + currentCaption_ + "\"");
        return nullptr;
    }
    // A person can neither see nor use such a control; acting on it would prove nothing.
    if (use == ControlUse::Act && (!IsWindowVisible(control) || !IsWindowEnabled(control))) {
        fail("control " + std::to_string(id) + " is " + (IsWindowVisible(control) ? "disabled" : "hidden"));
        return nullptr;
    }
    return control;
}

void DialogDriver::makeCurrent(HWND dialog) {
    // The previous dialog is kept so that WaitGone can return to it once this one closes. Making
    // the same dialog current again keeps nothing.
    if (current_ != nullptr && current_ != dialog) {
        earlier_.push_back(current_);
    }
    current_ = dialog;
    currentCaption_ = utf8(windowText(dialog));
}

// One attempt at a step: Done moves on, Pending is tried again next tick, and Failed ends the run.
DialogDriver::Progress DialogDriver::runStep(const DialogStep& step) {
    const std::chrono::milliseconds stepWait(options_.stepWaitMs);
    switch (step.kind) {
    case StepKind::Wait:
    case StepKind::Current: {
        // The deadline matters only for Wait; a Current step fails on its first miss.
        startWait(stepWait);
        const std::wstring prefix = wide(step.text);
        const HWND found = findTopLevel(window_.handle(), &prefix);
        if (found != nullptr) {
            makeCurrent(found);
            return Progress::Done;
        }
        if (step.kind == StepKind::Current || Clock::now() >= waitUntil_) {
            return fail("no visible window whose caption starts with \"" + step.text + "\"" +
                        (step.kind == StepKind::Wait ? " within " + std::to_string(options_.stepWaitMs) + " ms"
                                                     : std::string()));
        }
        return Progress::Pending;
    }
    case StepKind::WaitEnabled: {
        startWait(stepWait);
        const HWND dialog = needDialog();
        if (dialog == nullptr) {
            return Progress::Failed;
        }
        const HWND control = findControl(dialog, step.id);
        if (control == nullptr) {
            return fail("no control with id " + std::to_string(step.id) + " in \"" + currentCaption_ + "\"");
        }
        // The dialog must be enabled too, because while a modal dialog it opened is up, it is
        // disabled and its controls cannot be used.
        if (IsWindowEnabled(dialog) && IsWindowEnabled(control)) {
            return Progress::Done;
        }
        if (Clock::now() >= waitUntil_) {
            return fail("control " + std::to_string(step.id) + " of \"" + currentCaption_ + "\" could not be used within " +
                        std::to_string(options_.stepWaitMs) + " ms");
        }
        return Progress::Pending;
    }
    case StepKind::WaitGone: {
        startWait(stepWait);
        if (current_ == nullptr) {
            return fail("no current dialog (a wait or current step makes one)");
        }
        if (!IsWindow(current_)) {
            // The dialog made current before this one, if it is still there, is current again.
            current_ = nullptr;
            // Earlier dialogs that are gone as well are dropped in turn; if none is left, current_
            // stays null.
            while (current_ == nullptr && !earlier_.empty()) {
                const HWND earlier = earlier_.back();
                earlier_.pop_back();
                if (IsWindow(earlier)) {
                    current_ = earlier;
                    currentCaption_ = utf8(windowText(earlier));
                }
            }
            return Progress::Done;
        }
        if (Clock::now() >= waitUntil_) {
            return fail("\"" + currentCaption_ + "\" was still open after " + std::to_string(options_.stepWaitMs) +
                        " ms");
        }
        return Progress::Pending;
    }
    case StepKind::Set: {
        const HWND control = needControl(step.id, ControlUse::Act);
        if (control == nullptr) {
            return Progress::Failed;
        }
        SetWindowTextW(control, wide(step.text).c_str());
        // A single-line edit tells its parent of the new text itself. A multi-line edit and a
        // combo box do not for WM_SETTEXT, where a user's typing would have.
        if (isClass(control, L"ComboBox")) {
            notifyParent(control, CBN_EDITCHANGE);
        } else if (isClass(control, L"Edit") && (GetWindowLongPtrW(control, GWL_STYLE) & ES_MULTILINE) != 0) {
            notifyParent(control, EN_CHANGE);
        }
        return Progress::Done;
    }
    case StepKind::Click: {
        const HWND control = needControl(step.id, ControlUse::Act);
        if (control == nullptr) {
            return Progress::Failed;
        }
        // Posted, not sent, so a click that opens a modal dialog does not block this tick.
        PostMessageW(control, BM_CLICK, 0, 0);
        return postMark();
    }
    case StepKind::Check: {
        const HWND control = needControl(step.id, ControlUse::Act);
        if (control == nullptr) {
            return Progress::Failed;
        }
        if (!isCheckable(control)) {
            return fail("control " + std::to_string(step.id) + " is not a check box or radio button");
        }
        const bool checked = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
        // numbers[0] of 1 means checked and any other value means cleared. A box already in that
        // state is left alone. A three-state box in its indeterminate state counts as not checked.
        if (checked == (step.numbers[0] == 1)) {
            return Progress::Done;
        }
        // As a user's click: the box changes and its dialog hears of it.
        if (checksItself(control)) {
            PostMessageW(control, BM_CLICK, 0, 0);
        } else {
            // For buttons that do not check themselves, the state is set directly, and then the
            // parent gets the BN_CLICKED a click would send.
            SendMessageW(control, BM_SETCHECK, step.numbers[0] == 1 ? BST_CHECKED : BST_UNCHECKED, 0);
            PostMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(step.id, BN_CLICKED),
                         reinterpret_cast<LPARAM>(control));
        }
        return postMark();
    }
    case StepKind::Select:
    case StepKind::DoubleClick: {
        const HWND control = needControl(step.id, ControlUse::Act);
        if (control == nullptr) {
            return Progress::Failed;
        }
        const int index = step.numbers[0];
        if (step.kind == StepKind::Select && isClass(control, WC_TABCONTROLW)) {
            const auto count = SendMessageW(control, TCM_GETITEMCOUNT, 0, 0);
            // An index past the last tab fails before any notification is sent.
            if (index >= count) {
                return fail("tab " + std::to_string(index) + " asked for, the control holds " + std::to_string(count));
            }
            notifyTabChange(control, static_cast<UINT>(TCN_SELCHANGING));
            SendMessageW(control, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
            notifyTabChange(control, static_cast<UINT>(TCN_SELCHANGE));
            return Progress::Done;
        }
        const bool list = isClass(control, L"ListBox");
        // A double click needs a list box, while Select takes a list box or a combo box; tab
        // controls were handled above.
        if (!list && (step.kind == StepKind::DoubleClick || !isClass(control, L"ComboBox"))) {
            return fail("control " + std::to_string(step.id) + " is a " + utf8(className(control)) + ", not a " +
                        (step.kind == StepKind::DoubleClick ? "list box" : "list box or combo box"));
        }
        const auto count = SendMessageW(control, list ? LB_GETCOUNT : CB_GETCOUNT, 0, 0);
        if (index >= count) {
            return fail("item " + std::to_string(index) + " asked for, the control holds " + std::to_string(count));
        }
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE));
        if (!list) {
            SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
            // Posted: the change may open a message box, whose loop then runs the next steps.
            PostMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(step.id, CBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(control));
            return postMark();
        }
        if ((style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0) {
            // A multi-selection list has no single current item, so every item is cleared first
            // (index -1 means all) and then the one item is selected.
            SendMessageW(control, LB_SETSEL, FALSE, -1);
            SendMessageW(control, LB_SETSEL, TRUE, index);
        } else {
            SendMessageW(control, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
        }
        // A list box tells its parent of a user's selection only with LBS_NOTIFY.
        const bool notifies = (style & LBS_NOTIFY) != 0;
        if (notifies) {
            notifyParent(control, LBN_SELCHANGE);
        }
        if (step.kind == StepKind::Select) {
            return Progress::Done;
        }
        if (!notifies) {
            return fail("list box " + std::to_string(step.id) + " has no LBS_NOTIFY: a double click tells nobody");
        }
        // A double click commonly opens an editor, a modal dialog: posted, so that its loop runs
        // the next steps while this one is done.
        PostMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(step.id, LBN_DBLCLK), reinterpret_cast<LPARAM>(control));
        return postMark();
    }
    case StepKind::Slide: {
        const HWND control = needControl(step.id, ControlUse::Act);
        if (control == nullptr) {
            return Progress::Failed;
        }
        if (!isClass(control, TRACKBAR_CLASSW)) {
            return fail("control " + std::to_string(step.id) + " is a " + utf8(className(control)) + ", not a slider");
        }
        // TBM_SETPOS clamps to the slider's range, so the position read back goes into the scroll
        // messages rather than the one asked for. Example: asking 150 of a 0 to 100 slider sends
        // 100.
        SendMessageW(control, TBM_SETPOS, TRUE, step.numbers[0]);
        const auto position = static_cast<WORD>(SendMessageW(control, TBM_GETPOS, 0, 0));
        const UINT scroll = (GetWindowLongPtrW(control, GWL_STYLE) & TBS_VERT) != 0 ? WM_VSCROLL : WM_HSCROLL;
        // A drag that ends at the position: the thumb's last place, then the end of the move.
        SendMessageW(GetParent(control), scroll, MAKEWPARAM(TB_THUMBPOSITION, position), reinterpret_cast<LPARAM>(control));
        SendMessageW(GetParent(control), scroll, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(control));
        return Progress::Done;
    }
    case StepKind::Close: {
        const HWND dialog = needDialog();
        if (dialog == nullptr) {
            return Progress::Failed;
        }
        // WM_CLOSE leaves the decision to the dialog, which may close, ask or refuse; a later
        // WaitGone step checks what happened.
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        return postMark();
    }
    case StepKind::Focus: {
        const HWND control = needControl(step.id, ControlUse::Act);
        if (control == nullptr) {
            return Progress::Failed;
        }
        // Through the dialog, which also moves the default button's frame as Tab would.
        SendMessageW(current_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
        // Focus on a child of the control, such as the edit inside a combo box, also counts.
        if (GetFocus() != control && !IsChild(control, GetFocus())) {
            return fail("control " + std::to_string(step.id) + " did not take the focus");
        }
        return Progress::Done;
    }
    case StepKind::Dump:
        if (needDialog() == nullptr) {
            return Progress::Failed;
        }
        dump();
        return Progress::Done;
    case StepKind::Expect: {
        // Read rather than Act, so the text of a hidden or disabled control can still be checked.
        const HWND control = needControl(step.id, ControlUse::Read);
        if (control == nullptr) {
            return Progress::Failed;
        }
        const std::wstring text = windowText(control);
        // An exact comparison, with case and whitespace included.
        if (text != wide(step.text)) {
            return fail("control " + std::to_string(step.id) + " holds " + quotedText(text) + ", not " +
                        quotedText(wide(step.text)));
        }
        return Progress::Done;
    }
    case StepKind::Shot:
        return shot(step);
    case StepKind::Resize:
    case StepKind::Move: {
        const HWND dialog = needDialog();
        if (dialog == nullptr) {
            return Progress::Failed;
        }
        // Move keeps the size and Resize keeps the position. numbers holds x and y for Move, width
        // and height for Resize, and the unused pair is passed as zero and ignored through the
        // flag.
        const UINT keep = step.kind == StepKind::Resize ? SWP_NOMOVE : SWP_NOSIZE;
        const int x = step.kind == StepKind::Move ? step.numbers[0] : 0;
        const int y = step.kind == StepKind::Move ? step.numbers[1] : 0;
        const int cx = step.kind == StepKind::Resize ? step.numbers[0] : 0;
        const int cy = step.kind == StepKind::Resize ? step.numbers[1] : 0;
        SetWindowPos(dialog, nullptr, x, y, cx, cy, keep | SWP_NOZORDER | SWP_NOACTIVATE);
        return Progress::Done;
    }
    case StepKind::Sizing: {
        const HWND dialog = needDialog();
        if (dialog == nullptr) {
            return Progress::Failed;
        }
        RECT rect{step.numbers[1], step.numbers[2], step.numbers[3], step.numbers[4]};
        // numbers[0] is the edge being dragged and numbers[1] to numbers[4] the proposed
        // rectangle. The dialog may change the rectangle in place, and whatever it leaves is
        // printed.
        SendMessageW(dialog, WM_SIZING, static_cast<WPARAM>(step.numbers[0]), reinterpret_cast<LPARAM>(&rect));
        printLine("sizing_rect: " + rectText(rect));
        return Progress::Done;
    }
    case StepKind::Time: {
        // Milliseconds since the latest plug-in call began, whether or not that call has returned.
        const auto since = Clock::now() - callStartedAt_;
        printLine("time_ms: " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
        return Progress::Done;
    }
    case StepKind::PrintRect: {
        const HWND dialog = needDialog();
        if (dialog == nullptr) {
            return Progress::Failed;
        }
        RECT rect{};
        GetWindowRect(dialog, &rect);
        printLine("window_rect: " + rectText(rect));
        return Progress::Done;
    }
    case StepKind::InfoDialog:
        // With no text, the command line's file is used as given. A name in the step is UTF-8 and
        // is converted to ANSI, the form names reach the plug-in in.
        open(DialogCall::Info, step.text.empty() ? options_.file : ansiFromUtf8(step.text));
        return postMark();
    case StepKind::Config:
        open(DialogCall::Config);
        return postMark();
    case StepKind::Sleep:
        // Uses the same one-time deadline, so the sleep lasts numbers[0] ms from its first
        // attempt, checked once per tick.
        startWait(std::chrono::milliseconds(step.numbers[0]));
        return Clock::now() >= waitUntil_ ? Progress::Done : Progress::Pending;
    case StepKind::Quit:
        // The loop in onTick stops at once, and the session then ends the run with an empty result
        // even if steps are left.
        quitAsked_ = true;
        return Progress::Done;
    }
    return fail("unknown step");
}

// Prints the current dialog's client and window sizes, class and caption. Then it prints one line
// per control in walk order, with its rectangle, state and text, and one line per item of lists,
// combos, tabs and list views. A dump-end line closes the output.
void DialogDriver::dump() {
    RECT client{};
    RECT frame{};
    GetClientRect(current_, &client);
    GetWindowRect(current_, &frame);
    printLine("dialog client=" + std::to_string(client.right) + "," + std::to_string(client.bottom) +
              " window=" + std::to_string(frame.right - frame.left) + "," + std::to_string(frame.bottom - frame.top) +
              " class=" + quotedText(className(current_)) + " caption=" + quotedText(windowText(current_)));
    const HWND focus = GetFocus();
    auto visit = [&](HWND control, int depth) {
        RECT rect{};
        GetWindowRect(control, &rect);
        // Converts screen coordinates to the dialog's client coordinates; with two points, both
        // corners of the rectangle are mapped.
        MapWindowPoints(nullptr, current_, reinterpret_cast<POINT*>(&rect), 2);
        const int id = GetDlgCtrlID(control);
        std::string line = "control id=" + std::to_string(id) + " depth=" + std::to_string(depth) +
                           " class=" + quotedText(className(control)) + " rect=" + rectText(rect) +
                           " visible=" + (IsWindowVisible(control) ? "1" : "0") +
                           " enabled=" + (IsWindowEnabled(control) ? "1" : "0") +
                           " focused=" + (focus == control || IsChild(control, focus) ? "1" : "0");
        const std::vector<std::wstring> items = itemTexts(control);
        if (isClass(control, L"ListBox")) {
            line += " selected=" + std::to_string(SendMessageW(control, LB_GETCURSEL, 0, 0));
        } else if (isClass(control, L"ComboBox")) {
            line += " selected=" + std::to_string(SendMessageW(control, CB_GETCURSEL, 0, 0));
        } else if (isClass(control, WC_TABCONTROLW)) {
            line += " selected=" + std::to_string(SendMessageW(control, TCM_GETCURSEL, 0, 0));
        } else if (isClass(control, TRACKBAR_CLASSW)) {
            line += " position=" + std::to_string(SendMessageW(control, TBM_GETPOS, 0, 0));
        } else if (isClass(control, PROGRESS_CLASSW)) {
            line += " position=" + std::to_string(SendMessageW(control, PBM_GETPOS, 0, 0));
        } else if (isCheckable(control)) {
            line += " checked=" + std::to_string(SendMessageW(control, BM_GETCHECK, 0, 0));
        }
        printLine(line + " text=" + quotedText(windowText(control)));
        for (std::size_t i = 0; i < items.size(); ++i) {
            printLine("item id=" + std::to_string(id) + " index=" + std::to_string(i) + " text=" + quotedText(items[i]));
        }
        return true;
    };
    forEachControl(current_, 1, visit);
    printLine("dump-end");
}

DialogDriver::Progress DialogDriver::shot(const DialogStep& step) {
    // Takes at least two attempts. The first asks for a full repaint and returns Pending; later
    // attempts wait out kShotSettle, then copy the window's screen rectangle and write it as a
    // PNG.
    const HWND dialog = needDialog();
    if (dialog == nullptr) {
        return Progress::Failed;
    }
    if (startWait(kShotSettle)) {
        // RDW_UPDATENOW paints before returning, and the flags include the frame and all child
        // windows.
        RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
        return Progress::Pending;
    }
    if (Clock::now() < waitUntil_) {
        return Progress::Pending;
    }
    RECT rect{};
    GetWindowRect(dialog, &rect);
    std::vector<std::uint8_t> rgb;
    std::string error;
    if (!captureScreen(rect, rgb, error)) {
        return fail(error);
    }
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    // The step's name is UTF-8; writeFile opens it through its UTF-16 form.
    if (!writeFile(step.text, encodePng(width, height, rgb))) {
        return fail("cannot write " + step.text);
    }
    printLine("shot: " + std::to_string(width) + "x" + std::to_string(height) + " " + step.text);
    return Progress::Done;
}

namespace {

// The main window's handler while a dialog command runs: it opens the dialog once the loop runs,
// hands the driver its messages and ticks, and ends the loop when the driver is through or the
// time is up.
class DialogSession final : public WindowHandler {
public:
    DialogSession(DialogDriver& driver, HostWindow& window, const Options& options)
        : driver_(driver), window_(window), options_(options) {}

    RunResult run(DialogCall call) {
        // The deadline is set before the dialog opens, so the limit covers the whole command. A
        // false return from run reports the host window's own failure instead of the stored
        // result.
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(options_.timeoutSeconds);
        driver_.open(call, options_.file);
        const bool clean = window_.run(*this, kTickMs);
        if (!clean) {
            return {exitcode::kHostFailure, "host failure: " + window_.failure()};
        }
        return result_;
    }

private:
    // Every posted message is handed on; the driver ignores those that are not its own.
    void onPosted(UINT message, WPARAM wParam, LPARAM lParam) override { driver_.onPosted(message, wParam, lParam); }

    void onTick() override {
        // Keeps ticks that still arrive after the loop was asked to end from finishing a second
        // time.
        if (finished_) {
            return;
        }
        // Checked before each round of steps, so a step left Pending cannot outlast
        // timeoutSeconds.
        if (std::chrono::steady_clock::now() >= deadline_) {
            finish({exitcode::kTimeout, "timeout after " + std::to_string(options_.timeoutSeconds) + " s"});
            return;
        }
        driver_.onTick();
        if (driver_.failed()) {
            finish(driver_.failure());
        } else if (driver_.quitAsked() || driver_.finished()) {
            finish({});
        }
    }

    void finish(RunResult result) {
        // The result is stored before the loop is asked to end, so run returns it.
        finished_ = true;
        result_ = std::move(result);
        window_.quit();
    }

    DialogDriver& driver_;
    HostWindow& window_;
    const Options& options_;
    std::chrono::steady_clock::time_point deadline_;
    bool finished_ = false;
    RunResult result_;
};

}  // namespace

// Chooses the dialog call from the command; any command other than Config, About and DialogProbe
// opens the info dialog for options.file. The probe lives in this stack frame for the whole
// session.
RunResult runDialogCommand(PluginRecord& record, HostWindow& window, EventLog& log, const Options& options) {
    DialogProbe probe;
    DialogDriver driver(record, window, log, options, &probe);
    DialogSession session(driver, window, options);
    switch (options.command) {
    case Command::Config:
        return session.run(DialogCall::Config);
    case Command::About:
        return session.run(DialogCall::About);
    case Command::DialogProbe:
        return session.run(DialogCall::Probe);
    default:
        return session.run(DialogCall::Info);
    }
}
