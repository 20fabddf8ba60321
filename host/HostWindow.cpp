/*
 * Owns the hidden main window and the main thread's message loop. create registers the class and
 * passes this object as the creation parameter; windowProc stores it in GWLP_USERDATA at
 * WM_NCCREATE and reads it back for every message. run installs the handler and a timer and pumps
 * messages until quit; timer ticks, WM_COMMAND and the WM_USER to 0xBFFF range go through dispatch
 * to the handler. quit stamps the time of the first request, so that each later tick, even one
 * pumped by a nested loop inside the plug-in, can end the process if the loop ignores it. create
 * must succeed before run.
 */
#include "host/HostWindow.h"

#include <cstdio>
#include <exception>

#include "host/Player.h"

namespace {

const wchar_t kClassName[] = L"TarvoxHostMainWindow";
// dispatch forwards only ticks with this id, so any other timer on the window is ignored.
constexpr UINT_PTR kTimerId = 1;
// How long a nested loop may go on after quit before the process gives up on it.
constexpr DWORD kQuitGraceMs = 5000;

}  // namespace

HostWindow::~HostWindow() {
    if (window_ != nullptr) {
        // The window procedure must not reach this object while the window is torn down.
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    if (classRegistered_) {
        UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
    }
}

bool HostWindow::create(std::string& error) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &HostWindow::windowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kClassName;
    if (RegisterClassW(&windowClass) == 0) {
        error = "cannot register the window class (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    classRegistered_ = true;
    // this travels as lpCreateParams and is picked up by windowProc at WM_NCCREATE.
    window_ = CreateWindowExW(0, kClassName, L"Tarvox host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              400, 120, nullptr, nullptr, instance, this);
    if (window_ == nullptr) {
        error = "cannot create the main window (error " + std::to_string(GetLastError()) +
                "); is an X display set?";
        return false;
    }
    return true;
}

// All state is reset first, so run can be called again after an earlier loop ended.
bool HostWindow::run(WindowHandler& handler, unsigned intervalMs) {
    handler_ = &handler;
    failed_ = false;
    failure_.clear();
    quitAsked_ = false;
    SetTimer(window_, kTimerId, intervalMs, nullptr);
    MSG message;
    // The loop ends on WM_QUIT (0) and also on a GetMessage error (-1).
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!takenByDialog(message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // A nested loop that ended on the quit should have passed it on; one that did not
        // would leave this loop waiting for ever.
        if (quitAsked_ && !PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) {
            // The quit was asked and no WM_QUIT is waiting, so it was taken by a nested loop;
            // leave without waiting for one.
            break;
        }
    }
    KillTimer(window_, kTimerId);
    handler_ = nullptr;
    return !failed_;
}

void HostWindow::quit() {
    // Only the first call sets the grace start; later calls post another WM_QUIT but do not extend
    // the grace.
    if (!quitAsked_) {
        quitAsked_ = true;
        quitAskedAt_ = GetTickCount();
    }
    PostQuitMessage(0);
}

// Only a standard dialog ("#32770") that is active and is not the main window gets the message;
// when IsDialogMessage takes it, run must not dispatch it again.
bool HostWindow::takenByDialog(MSG& message) const {
    const HWND active = GetActiveWindow();
    if (active == nullptr || active == window_) {
        return false;
    }
    wchar_t name[16] = {};
    GetClassNameW(active, name, 16);
    return lstrcmpW(name, L"#32770") == 0 && IsDialogMessageW(active, &message);
}

void HostWindow::checkQuitHonoured() const {
    // Unsigned DWORD subtraction keeps the elapsed time right across a GetTickCount wrap.
    if (quitAsked_ && GetTickCount() - quitAskedAt_ > kQuitGraceMs) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "tarvoxhost: a message loop inside the plug-in went on for %lu ms after the host's quit; "
                     "exiting without calling quit\n",
                     static_cast<unsigned long>(kQuitGraceMs));
        std::fflush(stderr);
        // ExitProcess skips all destructors and the plug-in's quit, which the message states.
        ExitProcess(exitcode::kHostFailure);
    }
}

LRESULT CALLBACK HostWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages sent before WM_NCCREATE find no pointer and go to DefWindowProc.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_TIMER) {
        // Checked before the handler test, so the grace limit applies even while a nested loop
        // inside the plug-in pumps the ticks.
        self->checkQuitHonoured();
    }
    // The range from WM_USER to 0xBFFF covers both the plug-in's WM_USER messages and the host's
    // WM_APP ones.
    const bool forHandler = message == WM_TIMER || message == WM_COMMAND || (message >= WM_USER && message <= 0xBFFF);
    if (self == nullptr || self->handler_ == nullptr || !forHandler) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // No exception may leave the window procedure: a failing handler ends the loop instead.
    try {
        self->dispatch(message, wParam, lParam);
    } catch (const std::exception& e) {
        self->failed_ = true;
        self->failure_ = e.what();
        PostQuitMessage(1);
    } catch (...) {
        self->failed_ = true;
        self->failure_ = "unknown exception in the message loop";
        PostQuitMessage(1);
    }
    // Messages given to the handler are reported as handled and never reach DefWindowProc.
    return 0;
}

void HostWindow::dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER) {
        if (wParam == kTimerId) {
            handler_->onTick();
        }
        return;
    }
    handler_->onPosted(message, wParam, lParam);
}
