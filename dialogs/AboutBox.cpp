/*
 * Shows the About dialog and runs the spinning logo inside it. The logo is a window class of its
 * own whose procedure drives one file-level LogoMotion. Mouse buttons kick the speed. A 10 ms
 * timer calls step, which turns the angle, applies friction and reports which labels to set and
 * whether to repaint. paintLogo draws the frame for the current angle, loading each bitmap the
 * first time it is needed. The best speed reached is kept in settingRpm across showings, and
 * showAboutBox registers the class before it runs the dialog.
 */
#include "dialogs/AboutBox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "corvalen_version.h"
#include "dialogs/DialogWindow.h"
#include "plugin/Playback.h"
#include "res/resource.h"
#include "settings/Settings.h"

namespace {

constexpr UINT_PTR kTimerId = 666;
constexpr UINT kTimerMs = 10;
constexpr int kFrames = 12;
constexpr int kFirstFrameResource = 115;
const char kClassName[] = "XIPH_CLASS";

const char kAboutText[] =
    "Corvalen Vorbis Decoder v" CORVALEN_VERSION_TEXT "\r\n"
    "Decoding, stream client and tag editor by the Corvalen team\r\n"
    "Ogg and Vorbis by their library authors\r\n"
    "Logo drawn by our own tool\r\n"
    "\r\n"
    "\r\n"
    "Thanks to:\r\n"
    "Every tester of the betas\r\n"
    "The radio stations that stream in Ogg\r\n"
    "The translators of the notices\r\n"
    "Everyone who reported a bug\r\n"
    "\r\n"
    "Third-party notices: see NOTICES.txt in the package\r\n"
    "\r\n"
    "Build date:  " __DATE__;

// Frame bitmaps are cached here, loaded lazily by paintLogo and indexed by motion.frame(), which
// must stay below kFrames.
HBITMAP logoFrames[kFrames] = {};

// The motion of the one logo window there is at a time.
LogoMotion motion;

// The value is printed as unsigned, so the format must use %u; the label is a control of the
// logo's parent dialog.
void setLabel(HWND logo, int id, const char* format, int32_t value) {
    char text[32];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
    SetDlgItemTextA(GetParent(logo), id, text);
}

void paintLogo(HWND window) {
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    DrawEdge(dc, &client, EDGE_SUNKEN, BF_RECT);
    const int frame = motion.frame();
    if (!logoFrames[frame]) {
        // Frame n is resource kFirstFrameResource + n, so frame 3 loads resource 118.
        logoFrames[frame] = LoadBitmapA(moduleInstance, MAKEINTRESOURCEA(kFirstFrameResource + frame));
    }
    if (const HBITMAP bitmap = logoFrames[frame]) {
        BITMAP facts{};
        GetObjectW(bitmap, sizeof facts, &facts);
        // Inside the edge, never more than the picture holds.
        const int width = std::min<int>(client.right - 4, facts.bmWidth);
        const int height = std::min<int>(client.bottom - 4, facts.bmHeight);
        const HDC memory = CreateCompatibleDC(dc);
        const HGDIOBJ old = SelectObject(memory, bitmap);
        // The 2-pixel offset and the 4 taken from width and height keep the picture inside the
        // sunken edge.
        BitBlt(dc, 2, 2, width, height, memory, 0, 0, SRCCOPY);
        SelectObject(memory, old);
        DeleteDC(memory);
    }
    if (motion.tiltVisible) {
        SetTextColor(dc, RGB(255, 0, 0));
        SetBkMode(dc, TRANSPARENT);
        SetTextAlign(dc, TA_CENTER);
        TextOutA(dc, client.right / 2, client.bottom / 2, "TILT", 4);
    }
    EndPaint(window, &paint);
}

LRESULT CALLBACK logoWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE: {
        const int32_t best = settingRpm.value();
        // Each new logo window starts from rest, with the best speed carried over from the
        // setting.
        motion = LogoMotion{};
        motion.bestRpm = best;
        motion.lastTick = motion.lastRpmUpdate = GetTickCount();
        SetTimer(window, kTimerId, kTimerMs, nullptr);
        break;
    }
    case WM_DESTROY:
        KillTimer(window, kTimerId);
        break;
    case WM_LBUTTONDOWN:
        motion.kick(-1);
        break;
    case WM_RBUTTONDOWN:
        motion.kick(1);
        break;
    case WM_MBUTTONDOWN:
        motion.kick(0);
        break;
    case WM_PAINT:
        paintLogo(window);
        return 0;
    case WM_TIMER:
        if (wParam == kTimerId) {
            const LogoMotion::StepResult result = motion.step(GetTickCount());
            // Only a new best is written, so the setting is not rewritten on every tick.
            if (motion.bestRpm > settingRpm.value()) settingRpm.set(motion.bestRpm);
            if (result.showRpm) setLabel(window, IDC_RPM, "%u RPM", result.rpm);
            if (result.showBest) setLabel(window, IDC_BEST_RPM, "best: %u RPM", motion.bestRpm);
            if (result.redraw) RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE);
            // The timer is restarted so that the next 10 ms count from the end of this step.
            KillTimer(window, kTimerId);
            SetTimer(window, kTimerId, kTimerMs, nullptr);
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void registerLogoClass() {
    static bool registered = false;
    if (registered) return;
    WNDCLASSA logoClass{};
    logoClass.lpfnWndProc = logoWindowProc;
    logoClass.cbWndExtra = 12;
    logoClass.hInstance = moduleInstance;
    logoClass.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
    logoClass.lpszClassName = kClassName;
    // registered is only set on success, so a failed registration is tried again on the next
    // showing.
    registered = RegisterClassA(&logoClass) != 0;
}

class AboutDialog : public DialogWindow {
public:
    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM) override {
        if (message == WM_INITDIALOG) {
            SetWindowTextA(hwnd, "About Corvalen Vorbis Decoder v" CORVALEN_VERSION_TEXT);
            SetDlgItemTextA(hwnd, IDC_ABOUT_TEXT, kAboutText);
            return TRUE;
        }
        // wParam is compared whole, so its high word, the notification code, must be zero, as it
        // is for a button click.
        if (message == WM_COMMAND && (wParam == IDOK || wParam == IDCANCEL)) {
            closeDialog(0);
            return TRUE;
        }
        return FALSE;
    }
};

}  // namespace

void LogoMotion::kick(int direction) {
    // A left or right click adds 1000 speed units backward or forward, and the middle button stops
    // the logo at once.
    speed = direction == 0 ? 0 : speed + direction * 1000;
}

LogoMotion::StepResult LogoMotion::step(uint32_t now) {
    StepResult result;
    // Unsigned subtraction keeps elapsed right when GetTickCount wraps around.
    const uint32_t elapsed = now - lastTick;
    const uint32_t previous = lastTick;
    lastTick = now;
    const int frameBefore = frame();
    // Speed is in angle units per millisecond, so speed times 60000 over kTurn gives revolutions
    // per minute.
    const int32_t rpm = MulDiv(std::abs(speed), 60000, kTurn);
    result.rpm = rpm;
    // Once the speed passes 150 RPM the labels stay on for the rest of this motion.
    if (rpm > 150) labelsOn = true;
    if (rpm > bestRpm) bestRpm = rpm;
    if (rpm != 0) {
        if (tiltArmed) {
            // Bit 8 of the tick count flips every 256 ms, so TILT blinks with a 512 ms period. It
            // arms at 2000 RPM and starts blinking from the next step.
            const bool visible = (now & 0x100) == 0;
            if (visible != tiltVisible) {
                tiltVisible = visible;
                result.redraw = true;
            }
        } else if (rpm >= 2000) {
            tiltArmed = true;
        }
    } else {
        tiltArmed = false;
        if (tiltVisible) {
            tiltVisible = false;
            result.redraw = true;
        }
    }
    // Labels update at most once per 64 ms boundary. A rising speed shows at once, but a falling
    // one shows only 333 ms after the last shown change.
    if (labelsOn && now / 64 != previous / 64) {
        if (shownRpm < rpm || (shownRpm > rpm && now - lastRpmUpdate > 333)) {
            result.showRpm = true;
            shownRpm = rpm;
            lastRpmUpdate = now;
        }
        if (shownBest != bestRpm) {
            result.showBest = true;
            shownBest = bestRpm;
        }
    }
    // The turn, wrapped into one revolution also backward; 64 bits, since a long pause at high
    // speed would overflow 32.
    int64_t turned = (int64_t{angle} + int64_t{elapsed} * speed) % kTurn;
    if (turned < 0) turned += kTurn;
    angle = static_cast<int32_t>(turned);
    // Friction: a sixty-fourth of the speed per step, and at least one unit forward.
    const int32_t loss = speed >> 6;
    // A speed of 6400 loses 100 and drops to 6300. From 63 down the shift gives 0, and a positive
    // speed then drops by one per step.
    if (loss != 0) {
        speed -= loss;
    } else if (speed > 0) {
        speed -= 1;
    }
    if (frame() != frameBefore) result.redraw = true;
    return result;
}

void showAboutBox(HWND parent) {
    registerLogoClass();
    AboutDialog dialog;
    runDialogWideOrAnsi(IDD_ABOUT, parent, dialogRouter, reinterpret_cast<LPARAM>(&dialog));
}
