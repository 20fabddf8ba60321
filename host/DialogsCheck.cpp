#include "host/DialogsCheck.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "res/resource.h"

#include "host/Player.h"
#include "host/PluginLibrary.h"

namespace {

enum class Mode { Wide, Ansi };

const char* modeName(Mode mode) {
    return mode == Mode::Wide ? "wide" : "ANSI";
}

// Two controls that may overlap on purpose, with the reason. Candidates are controls that are
// drawn as one, or of which only one is ever shown at a time; every other overlap hides part of
// a control behind another.
struct AllowedOverlap {
    int dialogId;
    int firstControlId;
    int secondControlId;
    const char* reason;
};
constexpr const char* kUpDownJoinsEdit =
    "an up-down control that aligns itself to its buddy edit joins the edit's right edge";
constexpr std::array<AllowedOverlap, 4> kAllowedOverlaps{{
    {IDD_STREAMING_PAGE, IDC_RETRIES, IDC_RETRIES_SPIN, kUpDownJoinsEdit},
    {IDD_STREAMING_PAGE, IDC_CONNECT_LIMIT, IDC_CONNECT_LIMIT_SPIN, kUpDownJoinsEdit},
    {IDD_STREAMING_PAGE, IDC_ANSWER_LIMIT, IDC_ANSWER_LIMIT_SPIN, kUpDownJoinsEdit},
    {IDD_STREAMING_PAGE, IDC_STALL_LIMIT, IDC_STALL_LIMIT_SPIN, kUpDownJoinsEdit},
}};

// How the system's controls place their labels, in pixels at 96 dpi (the check box's square
// scales with the dpi, as the system draws it):
// - a push button draws a frame of SM_CXEDGE, the default button a one-pixel black frame around
//   that, and the focus rectangle just within; the label must stay inside that rectangle. Any
//   push button can become the default one while the dialog runs, so all are measured as such.
constexpr int kPushButtonFrameAndFocus = 2;
// - a check box or radio button draws its square, then half the width of a "0" as the gap, and
//   the focus rectangle one pixel outside the label on either side.
constexpr int kCheckLabelFocus = 2;
// - a group box draws its caption 7 pixels in from its sides and clears one pixel around it, so
//   that the frame line stops short of the text.
constexpr int kGroupCaptionInset = 7;
constexpr int kGroupCaptionGap = 1;

std::string utf8(std::wstring_view text) {
    if (text.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(text.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::wstring fromAnsi(std::string_view text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    const int chars = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(chars), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, out.data(), chars);
    return out;
}

// RT_DIALOG in its wide form: the build does not define UNICODE, so RT_DIALOG itself is narrow.
LPCWSTR dialogResourceType() {
    return MAKEINTRESOURCEW(5);
}

// "1 fault", "2 faults".
std::string counted(std::size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string rectText(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top) + " px";
}

bool inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

bool intersects(const RECT& a, const RECT& b) {
    RECT common;
    return IntersectRect(&common, &a, &b) != FALSE;
}

// The text a control draws for its label: "&x" underlines x and "&&" is one ampersand.
template <class Char>
std::basic_string<Char> withoutPrefixes(const std::basic_string<Char>& text) {
    std::basic_string<Char> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == Char('&')) {
            if (++i == text.size()) {
                break;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

SIZE extentOf(HDC dc, const std::wstring& text) {
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size;
}

SIZE extentOf(HDC dc, const std::string& text) {
    SIZE size{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size;
}

void drawText(HDC dc, const std::wstring& text, RECT& r, UINT flags) {
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
}

void drawText(HDC dc, const std::string& text, RECT& r, UINT flags) {
    DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
}

// The size of the rectangle DrawText lays text out in with these flags within width.
template <class Text>
SIZE layoutSizeOf(HDC dc, const Text& text, int width, UINT flags) {
    RECT r{0, 0, width, 0};
    drawText(dc, text, r, flags | DT_CALCRECT);
    return {r.right - r.left, r.bottom - r.top};
}

// The size text takes when the system wraps it at word breaks within width, as a static control
// and a multi-line button draw it.
template <class Text>
SIZE wrappedSizeOf(HDC dc, const Text& text, int width, UINT flags) {
    return layoutSizeOf(dc, text, width, flags | DT_WORDBREAK);
}

// A name of a resource: a number, or a string when the template has one.
struct ResourceName {
    WORD id = 0;
    std::wstring text;

    LPCWSTR key() const { return text.empty() ? MAKEINTRESOURCEW(id) : text.c_str(); }
    int number() const { return text.empty() ? id : -1; }
    std::string label() const { return text.empty() ? std::to_string(id) : "\"" + utf8(text) + "\""; }
};

BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
    try {
        auto& names = *reinterpret_cast<std::vector<ResourceName>*>(param);
        ResourceName entry;
        if (IS_INTRESOURCE(name)) {
            entry.id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
        } else {
            entry.text = name;
        }
        names.push_back(std::move(entry));
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

// The DLL mapped as data: its resources can be read, none of its code runs.
class DataModule {
public:
    explicit DataModule(const std::wstring& path)
        : module_(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~DataModule() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    DataModule(const DataModule&) = delete;
    DataModule& operator=(const DataModule&) = delete;

    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

class Window {
public:
    explicit Window(HWND window) : window_(window) {}
    ~Window() {
        if (window_ != nullptr) {
            DestroyWindow(window_);
        }
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    HWND get() const { return window_; }

private:
    HWND window_;
};

// A popup window of the host's own, the parent that child templates (pages of another dialog)
// need before the dialog manager creates them.
class ParentWindow {
public:
    ParentWindow() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClassName;
        registered_ = RegisterClassW(&windowClass) != 0;
        if (registered_) {
            window_ = CreateWindowExW(0, kClassName, L"dialogs-check", WS_POPUP, 0, 0, 800, 600, nullptr, nullptr,
                                      windowClass.hInstance, nullptr);
        }
    }
    ~ParentWindow() {
        if (window_ != nullptr) {
            DestroyWindow(window_);
        }
        if (registered_) {
            UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
        }
    }
    ParentWindow(const ParentWindow&) = delete;
    ParentWindow& operator=(const ParentWindow&) = delete;

    HWND get() const { return window_; }

private:
    static constexpr wchar_t kClassName[] = L"TarvoxDialogsCheckParent";
    bool registered_ = false;
    HWND window_ = nullptr;
};

// A device context of the screen with a font selected, for measuring text as a control draws it.
class MeasuringDC {
public:
    explicit MeasuringDC(HFONT font) : dc_(CreateCompatibleDC(nullptr)) {
        previous_ = SelectObject(dc_, font != nullptr ? font : static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
        GetTextMetricsW(dc_, &metrics_);
    }
    ~MeasuringDC() {
        SelectObject(dc_, previous_);
        DeleteDC(dc_);
    }
    MeasuringDC(const MeasuringDC&) = delete;
    MeasuringDC& operator=(const MeasuringDC&) = delete;

    HDC get() const { return dc_; }
    int lineHeight() const { return metrics_.tmHeight; }

private:
    HDC dc_;
    HGDIOBJ previous_ = nullptr;
    TEXTMETRICW metrics_{};
};

// A white monochrome bitmap of its own with the font of another device context selected, on
// which text is drawn in black: the way the system draws a disabled button's label (DrawState
// renders it as a mask in a bitmap like this one, then paints the mask in grey).
class MonochromeCanvas {
public:
    MonochromeCanvas(int width, int height, HDC fontSource) : width_(width), height_(height) {
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colours[2];
        } info{};
        info.header.biSize = sizeof info.header;
        info.header.biWidth = width;
        info.header.biHeight = -height;  // rows from the top down
        info.header.biPlanes = 1;
        info.header.biBitCount = 1;
        info.colours[1] = {255, 255, 255, 0};
        dc_ = CreateCompatibleDC(nullptr);
        bitmap_ = CreateDIBSection(dc_, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits_, nullptr, 0);
        if (dc_ == nullptr || bitmap_ == nullptr) {
            release();
            throw std::runtime_error("cannot make a monochrome bitmap of " + std::to_string(width) + "x" +
                                     std::to_string(height) + " px");
        }
        previousBitmap_ = SelectObject(dc_, bitmap_);
        previousFont_ = SelectObject(dc_, GetCurrentObject(fontSource, OBJ_FONT));
        std::memset(bits_, 0xFF, stride() * static_cast<std::size_t>(height_));
        SetTextColor(dc_, RGB(0, 0, 0));
        SetBkMode(dc_, TRANSPARENT);
    }
    ~MonochromeCanvas() { release(); }
    MonochromeCanvas(const MonochromeCanvas&) = delete;
    MonochromeCanvas& operator=(const MonochromeCanvas&) = delete;

    HDC get() const { return dc_; }

    // The smallest rectangle that holds every black pixel; empty when nothing was drawn.
    RECT inkBox() const {
        GdiFlush();
        RECT box{width_, height_, 0, 0};
        const auto* bytes = static_cast<const unsigned char*>(bits_);
        for (int y = 0; y < height_; ++y) {
            const unsigned char* row = bytes + static_cast<std::size_t>(y) * stride();
            for (int x = 0; x < width_; ++x) {
                if ((row[x / 8] & (0x80 >> (x % 8))) == 0) {
                    box.left = std::min<LONG>(box.left, x);
                    box.top = std::min<LONG>(box.top, y);
                    box.right = std::max<LONG>(box.right, x + 1);
                    box.bottom = std::max<LONG>(box.bottom, y + 1);
                }
            }
        }
        return box.right > box.left ? box : RECT{};
    }

private:
    // Rows of a DIB start on 32-bit boundaries.
    std::size_t stride() const { return static_cast<std::size_t>((width_ + 31) / 32) * 4; }

    void release() {
        if (previousFont_ != nullptr) {
            SelectObject(dc_, previousFont_);
        }
        if (previousBitmap_ != nullptr) {
            SelectObject(dc_, previousBitmap_);
        }
        if (bitmap_ != nullptr) {
            DeleteObject(bitmap_);
        }
        if (dc_ != nullptr) {
            DeleteDC(dc_);
        }
    }

    int width_;
    int height_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    void* bits_ = nullptr;
    HGDIOBJ previousBitmap_ = nullptr;
    HGDIOBJ previousFont_ = nullptr;
};

// The dialog procedure of every dialog of the check: no code of the plug-in runs, and the
// dialog manager does everything else. TRUE for WM_INITDIALOG lets it set the focus.
INT_PTR CALLBACK inertDialogProc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

struct DialogTemplate {
    ResourceName name;
    const DLGTEMPLATE* data = nullptr;
    DWORD size = 0;
};

// The style of a template in either of its forms: DLGTEMPLATEEX starts with version 1 and the
// signature 0xFFFF and keeps its style at byte 12, DLGTEMPLATE starts with its style.
bool templateStyle(const DialogTemplate& dialog, DWORD& style) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(dialog.data);
    WORD head[2] = {};
    if (dialog.size < 16) {
        return false;
    }
    std::memcpy(head, bytes, sizeof head);
    std::memcpy(&style, bytes + (head[0] == 1 && head[1] == 0xFFFF ? 12 : 0), sizeof style);
    return true;
}

enum class Kind {
    Text,        // a static control that shows its text
    PushButton,  // also a check box or radio button drawn like a push button
    CheckBox,    // check boxes and radio buttons: a square or circle beside the label
    GroupBox,
    Other,       // edits, lists, pictures, owner-drawn controls: no label to measure
};

Kind kindOf(const std::string& className, LONG style) {
    if (lstrcmpiA(className.c_str(), "Static") == 0) {
        switch (style & SS_TYPEMASK) {
        case SS_LEFT:
        case SS_CENTER:
        case SS_RIGHT:
        case SS_SIMPLE:
        case SS_LEFTNOWORDWRAP:
            return Kind::Text;
        default:
            return Kind::Other;
        }
    }
    if (lstrcmpiA(className.c_str(), "Button") != 0 || (style & (BS_ICON | BS_BITMAP)) != 0) {
        return Kind::Other;
    }
    switch (style & BS_TYPEMASK) {
    case BS_PUSHBUTTON:
    case BS_DEFPUSHBUTTON:
        return Kind::PushButton;
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
        return (style & BS_PUSHLIKE) != 0 ? Kind::PushButton : Kind::CheckBox;
    case BS_GROUPBOX:
        return Kind::GroupBox;
    default:
        return Kind::Other;
    }
}

const char* kindName(Kind kind, LONG style) {
    switch (kind) {
    case Kind::PushButton:
        return "push button";
    case Kind::CheckBox:
        return (style & BS_TYPEMASK) == BS_RADIOBUTTON || (style & BS_TYPEMASK) == BS_AUTORADIOBUTTON
                   ? "radio button"
                   : "check box";
    case Kind::GroupBox:
        return "group box";
    default:
        return nullptr;
    }
}

bool isStaticId(int id) {
    return id == -1 || id == 0xFFFF;
}

struct Control {
    HWND window = nullptr;
    int id = 0;
    std::string className;
    LONG style = 0;
    Kind kind = Kind::Other;
    RECT rect{};  // in the dialog's client coordinates
    int clientWidth = 0;
    int clientHeight = 0;
    std::wstring wideText;  // the text, read as the mode reads it
    std::string ansiText;
    std::string label;  // how the report names the control
};

// The checks of one dialog created in one mode.
class LayoutCheck {
public:
    LayoutCheck(HWND dialog, Mode mode, int dialogId) : dialog_(dialog), mode_(mode), dialogId_(dialogId) {
        font_ = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
        RECT base{0, 0, 4, 8};
        MapDialogRect(dialog, &base);
        baseX_ = base.right > 0 ? base.right : 1;
        GetClientRect(dialog, &client_);
        readControls();
    }

    std::vector<std::string> run() {
        checkBounds();
        checkOverlaps();
        checkTexts();
        checkIds();
        return std::move(faults_);
    }

    std::size_t controlCount() const { return controls_.size(); }

    // The face and height of the dialog's font, which a text check depends on.
    std::string fontText() const {
        MeasuringDC dc(font_);
        wchar_t face[LF_FACESIZE] = {};
        GetTextFaceW(dc.get(), LF_FACESIZE, face);
        return "font " + utf8(face) + " " + std::to_string(dc.lineHeight()) + " px";
    }

private:
    // The direct children in the template's order; a combo box's own edit is its child, not the
    // dialog's, and stays out.
    void readControls() {
        for (HWND child = GetWindow(dialog_, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
            Control c;
            c.window = child;
            c.id = GetDlgCtrlID(child);
            char className[64] = {};
            GetClassNameA(child, className, sizeof className);
            c.className = className;
            c.style = GetWindowLongW(child, GWL_STYLE);
            c.kind = kindOf(c.className, c.style);
            GetWindowRect(child, &c.rect);
            MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&c.rect), 2);
            RECT client{};
            GetClientRect(child, &client);
            c.clientWidth = client.right;
            c.clientHeight = client.bottom;
            std::string shown;
            if (mode_ == Mode::Wide) {
                c.wideText.resize(static_cast<std::size_t>(GetWindowTextLengthW(child)) + 1);
                c.wideText.resize(static_cast<std::size_t>(
                    GetWindowTextW(child, c.wideText.data(), static_cast<int>(c.wideText.size()))));
                shown = utf8(c.wideText);
            } else {
                c.ansiText.resize(static_cast<std::size_t>(GetWindowTextLengthA(child)) + 1);
                c.ansiText.resize(static_cast<std::size_t>(
                    GetWindowTextA(child, c.ansiText.data(), static_cast<int>(c.ansiText.size()))));
                shown = utf8(fromAnsi(c.ansiText));
            }
            c.label = "control " + std::to_string(c.id) + " " + c.className;
            if (const char* kind = kindName(c.kind, c.style)) {
                c.label += std::string(" (") + kind + ")";
            }
            if (!shown.empty() && c.kind != Kind::Other) {
                c.label += " \"" + shown + "\"";
            }
            controls_.push_back(std::move(c));
        }
    }

    void fault(const Control& c, const std::string& what) { faults_.push_back(c.label + ": " + what); }

    // The smallest width in dialog units that gives at least px pixels.
    int dluFor(int px) const {
        int dlu = (px * 4 + baseX_ - 1) / baseX_;
        while (dlu > 0 && MulDiv(dlu - 1, baseX_, 4) >= px) {
            --dlu;
        }
        while (MulDiv(dlu, baseX_, 4) < px) {
            ++dlu;
        }
        return dlu;
    }

    void checkBounds() {
        for (const Control& c : controls_) {
            if (!inside(c.rect, client_)) {
                fault(c, "outside the dialog's client area: control " + rectText(c.rect) + ", client " +
                             rectText(client_));
            }
        }
    }

    // Where a group box draws its frame and its caption, in the dialog's client coordinates.
    struct GroupFrame {
        RECT interior{};  // inside the etched frame lines
        RECT caption{};   // the caption and the gap cleared around it; empty when it has none
    };

    GroupFrame frameOf(const Control& box) const {
        MeasuringDC dc(font_);
        const int edgeX = GetSystemMetrics(SM_CXEDGE);
        const int edgeY = GetSystemMetrics(SM_CYEDGE);
        const int frameTop = box.rect.top + dc.lineHeight() / 2 - 1;
        GroupFrame frame;
        frame.interior = {box.rect.left + edgeX, frameTop + edgeY, box.rect.right - edgeX, box.rect.bottom - edgeY};
        const int textWidth = textExtent(dc.get(), box, true).cx;
        if (textWidth > 0) {
            const int left = box.rect.left + kGroupCaptionInset;
            frame.caption = {left, box.rect.top, left + textWidth + 2 * kGroupCaptionGap,
                             box.rect.top + dc.lineHeight()};
        }
        return frame;
    }

    bool allowedOverlap(const Control& a, const Control& b) const {
        for (const AllowedOverlap& allowed : kAllowedOverlaps) {
            const bool pair = (allowed.firstControlId == a.id && allowed.secondControlId == b.id) ||
                              (allowed.firstControlId == b.id && allowed.secondControlId == a.id);
            if (allowed.dialogId == dialogId_ && pair) {
                return true;
            }
        }
        return false;
    }

    // A control that overlaps a group box must lie within its frame and clear of its caption.
    void judgeInGroup(const Control& member, const Control& box) {
        const GroupFrame frame = frameOf(box);
        if (!inside(member.rect, frame.interior)) {
            fault(member, "straddles the frame of group box " + std::to_string(box.id) + ": control " +
                              rectText(member.rect) + ", inside of the frame " + rectText(frame.interior));
        } else if (intersects(member.rect, frame.caption)) {
            fault(member, "covers the caption of group box " + std::to_string(box.id) + ": control " +
                              rectText(member.rect) + ", caption " + rectText(frame.caption));
        }
    }

    void checkOverlaps() {
        for (std::size_t i = 0; i < controls_.size(); ++i) {
            for (std::size_t j = i + 1; j < controls_.size(); ++j) {
                const Control& a = controls_[i];
                const Control& b = controls_[j];
                if (!intersects(a.rect, b.rect) || allowedOverlap(a, b)) {
                    continue;
                }
                const bool aBox = a.kind == Kind::GroupBox;
                const bool bBox = b.kind == Kind::GroupBox;
                if (aBox && (!bBox || inside(b.rect, a.rect))) {
                    judgeInGroup(b, a);
                } else if (bBox) {
                    judgeInGroup(a, b);
                } else {
                    fault(b, "overlaps " + a.label + ": " + rectText(b.rect) + " and " + rectText(a.rect));
                }
            }
        }
    }

    // The width and height of the control's label on one line, with its prefixes drawn as the
    // control draws them.
    SIZE textExtent(HDC dc, const Control& c, bool prefixes) const {
        if (mode_ == Mode::Wide) {
            return extentOf(dc, prefixes ? withoutPrefixes(c.wideText) : c.wideText);
        }
        return extentOf(dc, prefixes ? withoutPrefixes(c.ansiText) : c.ansiText);
    }

    SIZE wrappedSize(HDC dc, const Control& c, int width, UINT flags) const {
        return mode_ == Mode::Wide ? wrappedSizeOf(dc, c.wideText, width, flags)
                                   : wrappedSizeOf(dc, c.ansiText, width, flags);
    }

    SIZE layoutSize(HDC dc, const Control& c, int width, UINT flags) const {
        return mode_ == Mode::Wide ? layoutSizeOf(dc, c.wideText, width, flags)
                                   : layoutSizeOf(dc, c.ansiText, width, flags);
    }

    void drawLabel(HDC dc, const Control& c, RECT& r, UINT flags) const {
        if (mode_ == Mode::Wide) {
            drawText(dc, c.wideText, r, flags);
        } else {
            drawText(dc, c.ansiText, r, flags);
        }
    }

    // room: the pixels of the control's width the label may take; needed: what it takes.
    void tooWide(const Control& c, int room, int needed) {
        const int width = c.rect.right - c.rect.left;
        fault(c, "text is " + std::to_string(needed) + " px wide, the control has room for " + std::to_string(room) +
                     " px (" + std::to_string(dluFor(width)) + " dlu wide, " +
                     std::to_string(dluFor(width + needed - room)) + " dlu needed)");
    }

    // Whether the text fits when wrapped within width; a fault when it does not.
    bool checkWrapped(HDC dc, const Control& c, int width, int height, UINT flags) {
        const SIZE need = wrappedSize(dc, c, width, flags);
        if (need.cx > width || need.cy > height) {
            fault(c, "text needs " + std::to_string(need.cx) + "x" + std::to_string(need.cy) + " px wrapped, " +
                         "the control has room for " + std::to_string(width) + "x" + std::to_string(height) + " px");
            return false;
        }
        return true;
    }

    // A button draws a disabled label in two steps: the text in black on a monochrome bitmap
    // exactly as large as the text's layout (DrawText's DT_CALCRECT within the label's room),
    // then that bitmap as a mask in grey. Whatever a letter draws outside that rectangle is cut
    // off, however wide the control is, and the monochrome rendering takes some letters a pixel
    // or more past their advance width (at 13 px the dialogs' font does so with many a last
    // letter), so a label whose width the control has room for can still lose part of its last
    // letter. Any control may be disabled while the dialog runs, so every button's label is
    // drawn here as a disabled one is, with the control's font. A label that does not fit its
    // control has its fault already and is not drawn.
    void checkDisabledLabel(const MeasuringDC& dc, const Control& c, int room, UINT flags) {
        const SIZE layout = layoutSize(dc.get(), c, room, flags);
        // Room around the layout for letters that reach out of it, even by a whole line.
        const int margin = dc.lineHeight();
        MonochromeCanvas canvas(layout.cx + 2 * margin, layout.cy + 2 * margin, dc.get());
        RECT r{margin, margin, margin + layout.cx, margin + layout.cy};
        const RECT label = r;
        drawLabel(canvas.get(), c, r, flags | DT_NOCLIP);
        const RECT ink = canvas.inkBox();
        if (IsRectEmpty(&ink)) {
            return;
        }
        std::string past;
        const std::pair<LONG, const char*> sides[] = {{label.left - ink.left, "left"},
                                                      {ink.right - label.right, "right"},
                                                      {label.top - ink.top, "top"},
                                                      {ink.bottom - label.bottom, "bottom"}};
        for (const auto& [pixels, side] : sides) {
            if (pixels > 0) {
                past += (past.empty() ? "" : " and ") + std::to_string(pixels) + " px past its " + side;
            }
        }
        if (!past.empty()) {
            fault(c, "text is cut off while the control is disabled: the system draws a disabled label only as large "
                     "as its text, " + std::to_string(layout.cx) + "x" + std::to_string(layout.cy) +
                         " px whatever the control's size, and the letters reach " + past + " edge");
        }
    }

    void checkText(const Control& c) {
        const bool empty = mode_ == Mode::Wide ? c.wideText.empty() : c.ansiText.empty();
        if (c.kind == Kind::Other || empty) {
            return;
        }
        HFONT font = reinterpret_cast<HFONT>(SendMessageW(c.window, WM_GETFONT, 0, 0));
        MeasuringDC dc(font != nullptr ? font : font_);
        const int line = dc.lineHeight();
        switch (c.kind) {
        case Kind::Text: {
            // Ellipsis styles shorten a long text on purpose.
            if ((c.style & SS_ELLIPSISMASK) != 0) {
                return;
            }
            const bool prefixes = (c.style & SS_NOPREFIX) == 0;
            const LONG type = c.style & SS_TYPEMASK;
            const bool singleLine = type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP ||
                                    (c.style & SS_CENTERIMAGE) != 0 || c.clientHeight < 2 * line;
            if (!singleLine) {
                checkWrapped(dc.get(), c, c.clientWidth, c.clientHeight,
                             DT_EXPANDTABS | (prefixes ? 0 : DT_NOPREFIX));
                return;
            }
            const SIZE text = textExtent(dc.get(), c, prefixes);
            if (text.cx > c.clientWidth) {
                tooWide(c, c.clientWidth, text.cx);
            }
            if (text.cy > c.clientHeight) {
                fault(c, "text is " + std::to_string(text.cy) + " px high, the control has room for " +
                             std::to_string(c.clientHeight) + " px");
            }
            return;
        }
        case Kind::PushButton: {
            const int margin = GetSystemMetrics(SM_CXEDGE) + kPushButtonFrameAndFocus;
            const int room = c.clientWidth - 2 * margin;
            if ((c.style & BS_MULTILINE) != 0) {
                if (checkWrapped(dc.get(), c, room, c.clientHeight - 2 * margin, 0)) {
                    checkDisabledLabel(dc, c, room, DT_WORDBREAK);
                }
                return;
            }
            const SIZE text = textExtent(dc.get(), c, true);
            if (text.cx > room) {
                tooWide(c, room, text.cx);
                return;
            }
            checkDisabledLabel(dc, c, room, DT_SINGLELINE);
            return;
        }
        case Kind::CheckBox: {
            const int box = 12 * GetDeviceCaps(dc.get(), LOGPIXELSX) / 96 + 1;
            INT zero = 0;
            GetCharWidth32W(dc.get(), L'0', L'0', &zero);
            const int room = c.clientWidth - box - zero / 2 - kCheckLabelFocus;
            if ((c.style & BS_MULTILINE) != 0) {
                if (checkWrapped(dc.get(), c, room, c.clientHeight, 0)) {
                    checkDisabledLabel(dc, c, room, DT_WORDBREAK);
                }
                return;
            }
            const SIZE text = textExtent(dc.get(), c, true);
            const bool fits = text.cx <= room && text.cy <= c.clientHeight;
            if (text.cx > room) {
                tooWide(c, room, text.cx);
            }
            if (text.cy > c.clientHeight) {
                fault(c, "text is " + std::to_string(text.cy) + " px high, the control has room for " +
                             std::to_string(c.clientHeight) + " px");
            }
            if (fits) {
                checkDisabledLabel(dc, c, room, DT_SINGLELINE);
            }
            return;
        }
        case Kind::GroupBox: {
            const int room = c.clientWidth - 2 * (kGroupCaptionInset + kGroupCaptionGap);
            const SIZE text = textExtent(dc.get(), c, true);
            if (text.cx > room) {
                tooWide(c, room, text.cx);
                return;
            }
            checkDisabledLabel(dc, c, room, DT_SINGLELINE);
            return;
        }
        case Kind::Other:
            return;
        }
    }

    void checkTexts() {
        for (const Control& c : controls_) {
            checkText(c);
        }
    }

    void checkIds() {
        std::map<int, const Control*> seen;
        for (const Control& c : controls_) {
            if (isStaticId(c.id)) {
                continue;
            }
            const auto [first, added] = seen.emplace(c.id, &c);
            if (!added) {
                fault(c, "id " + std::to_string(c.id) + " is taken by an earlier " + first->second->label);
            }
        }
    }

    HWND dialog_;
    Mode mode_;
    int dialogId_;
    HFONT font_ = nullptr;
    int baseX_ = 1;
    RECT client_{};
    std::vector<Control> controls_;
    std::vector<std::string> faults_;
};

// Creates one template in one mode, checks it and prints its lines; returns the faults found.
std::size_t checkDialog(HMODULE module, const DialogTemplate& dialog, HWND parent, Mode mode) {
    const std::string name = "dialog " + dialog.name.label() + " " + modeName(mode);
    DWORD style = 0;
    if (!templateStyle(dialog, style)) {
        std::printf("%s: the template is too short to be one (%lu bytes)\n", name.c_str(),
                    static_cast<unsigned long>(dialog.size));
        return 1;
    }
    // The dialog manager reads the template's own class names and images from this instance.
    const HINSTANCE instance = module;
    const HWND owner = (style & WS_CHILD) != 0 ? parent : nullptr;
    Window window(mode == Mode::Wide ? CreateDialogIndirectParamW(instance, dialog.data, owner, inertDialogProc, 0)
                                     : CreateDialogIndirectParamA(instance, dialog.data, owner, inertDialogProc, 0));
    if (window.get() == nullptr) {
        std::printf("%s: cannot be created (error %lu)\n", name.c_str(), static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    LayoutCheck check(window.get(), mode, dialog.name.number());
    std::vector<std::string> faults = check.run();
    // A dialog in the other form would pass its checks for the wrong mode.
    if ((IsWindowUnicode(window.get()) != FALSE) != (mode == Mode::Wide)) {
        faults.push_back(std::string("the dialog window is not ") + (mode == Mode::Wide ? "a wide" : "an ANSI") +
                         " window");
    }
    for (const std::string& line : faults) {
        std::printf("%s: %s\n", name.c_str(), line.c_str());
    }
    const std::string verdict = faults.empty() ? std::string("clean") : counted(faults.size(), "fault");
    std::printf("%s: %s, %s, %s\n", name.c_str(), counted(check.controlCount(), "control").c_str(),
                check.fontText().c_str(), verdict.c_str());
    return faults.size();
}

int checkAll(const std::wstring& dllPath) {
    DataModule module(dllPath);
    if (module.get() == nullptr) {
        std::fprintf(stderr, "tarvoxhost: cannot load %s as data (error %lu)\n", utf8(dllPath).c_str(),
                     static_cast<unsigned long>(GetLastError()));
        return exitcode::kNoPlugin;
    }
    std::vector<ResourceName> names;
    EnumResourceNamesW(module.get(), dialogResourceType(), collectName, reinterpret_cast<LONG_PTR>(&names));
    if (names.empty()) {
        std::printf("dialogs-check: %s holds no dialog template\n", utf8(dllPath).c_str());
        return exitcode::kLayoutFaults;
    }
    ParentWindow parent;
    if (parent.get() == nullptr) {
        std::fprintf(stderr, "tarvoxhost: cannot create a window (error %lu); is an X display set?\n",
                     static_cast<unsigned long>(GetLastError()));
        return exitcode::kHostFailure;
    }
    std::size_t faults = 0;
    for (const ResourceName& name : names) {
        DialogTemplate dialog;
        dialog.name = name;
        const HRSRC found = FindResourceW(module.get(), name.key(), dialogResourceType());
        const HGLOBAL loaded = found != nullptr ? LoadResource(module.get(), found) : nullptr;
        dialog.data = static_cast<const DLGTEMPLATE*>(loaded != nullptr ? LockResource(loaded) : nullptr);
        dialog.size = found != nullptr ? SizeofResource(module.get(), found) : 0;
        for (Mode mode : {Mode::Wide, Mode::Ansi}) {
            if (dialog.data == nullptr) {
                std::printf("dialog %s %s: the template cannot be read\n", name.label().c_str(), modeName(mode));
                ++faults;
                continue;
            }
            faults += checkDialog(module.get(), dialog, parent.get(), mode);
        }
    }
    std::printf("dialogs-check: %s, %s\n", counted(names.size(), "dialog").c_str(), counted(faults, "fault").c_str());
    return faults == 0 ? exitcode::kOk : exitcode::kLayoutFaults;
}

}  // namespace

int runDialogsCheck(const std::vector<std::wstring>& args) {
    try {
        std::wstring dllPath = fromAnsi(defaultPluginPath());
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::wstring& arg = args[i];
            if (arg == L"--dll" && i + 1 < args.size()) {
                dllPath = args[++i];
            } else if (arg.rfind(L"--dll=", 0) == 0 && arg.size() > 6) {
                dllPath = arg.substr(6);
            } else {
                std::fprintf(stderr, "tarvoxhost: dialogs-check takes only --dll PATH, not %s\n", utf8(arg).c_str());
                return exitcode::kUsage;
            }
        }
        // The plug-in's own control classes are registered by its code, which does not run here:
        // stand-ins of the same names let the dialog manager create those controls.
        for (const wchar_t* name : {L"XIPH_CLASS"}) {
            WNDCLASSW standIn{};
            standIn.style = CS_GLOBALCLASS;
            standIn.lpfnWndProc = DefWindowProcW;
            standIn.hInstance = GetModuleHandleW(nullptr);
            standIn.lpszClassName = name;
            RegisterClassW(&standIn);
        }
        const int status = checkAll(dllPath);
        std::fflush(stdout);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvoxhost: host failure: %s\n", e.what());
    }
    return exitcode::kHostFailure;
}
