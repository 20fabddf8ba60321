/*
 * Implements the shared dialog object. dialogRouter finds the DialogWindow stored in the window's
 * DWLP_USER slot and hands each message to its handleMessage; on WM_DESTROY it detaches the
 * object, and deletes it when deleteOnDestroy is set. runModal creates the dialog modeless and
 * pumps messages itself through routeMessage until closeDialog sets loopDone. The wide or the ANSI
 * API form is chosen throughout by unicodeEnabled. The sizes recorded at WM_INITDIALOG feed
 * minimumSize and the subclasses' layout code.
 */
#include "dialogs/DialogWindow.h"

#include "plugin/Playback.h"
#include "util/TextBuffer.h"

DialogWindow::~DialogWindow() {
    // The WM_DESTROY this causes must not delete the object again.
    deleteOnDestroy = false;
    if (hwnd) DestroyWindow(hwnd);
}

// Returning 0 leaves every message to the system's default dialog handling; subclasses override
// this.
INT_PTR DialogWindow::handleMessage(UINT, WPARAM, LPARAM) {
    return 0;
}

bool dialogMessage(HWND dialog, MSG& message) {
    if (!dialog) return false;
    return unicodeEnabled ? IsDialogMessageW(dialog, &message) != 0 : IsDialogMessageA(dialog, &message) != 0;
}

void dispatchMessage(MSG& message) {
    TranslateMessage(&message);
    if (unicodeEnabled) {
        DispatchMessageW(&message);
    } else {
        DispatchMessageA(&message);
    }
}

// The dialog gets the first chance, so that Tab, Enter and Escape move focus or press buttons;
// only the messages it does not take are translated and dispatched.
void DialogWindow::routeMessage(MSG& message) {
    if (!dialogMessage(hwnd, message)) dispatchMessage(message);
}

// ownModalLoop is checked first, because a runModal dialog is also created modeless and only
// loopDone and result hand the value back to runModal. Any other non-modeless dialog is ended with
// EndDialog.
void DialogWindow::closeDialog(INT_PTR value) {
    if (ownModalLoop) {
        loopDone = true;
        result = value;
        if (hwnd) DestroyWindow(hwnd);
    } else if (isModeless) {
        if (hwnd) DestroyWindow(hwnd);
    } else if (hwnd) {
        EndDialog(hwnd, value);
    }
}

// The caller keeps ownership, so deleteOnDestroy is cleared. result stays -1 when creation fails
// or when the loop ends without closeDialog, as on a quit message.
INT_PTR DialogWindow::runModal(int templateId, HWND parent) {
    result = -1;
    deleteOnDestroy = false;
    isModeless = false;
    loopDone = false;
    ownModalLoop = true;
    if (!createDialogWideOrAnsi(templateId, parent, dialogRouter, reinterpret_cast<LPARAM>(this))) return result;
    const bool parentWasEnabled = parent && IsWindowEnabled(parent);
    if (parentWasEnabled) EnableWindow(parent, FALSE);
    MSG message;
    while (!loopDone) {
        // On the NT family the wide form, so that typed characters outside the ANSI code page
        // reach the dialog's wide controls whole.
        const BOOL got = unicodeEnabled ? GetMessageW(&message, nullptr, 0, 0) : GetMessageA(&message, nullptr, 0, 0);
        if (got == 0) {
            // The player is quitting: its own loop must see the quit message too.
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        // A GetMessage error (-1) also ends the loop instead of repeating the failing call.
        if (got < 0) break;
        routeMessage(message);
    }
    // The window can still exist when the loop ended on quit or error, so it is destroyed before
    // the parent is enabled again.
    if (hwnd) {
        DestroyWindow(hwnd);
        hwnd = nullptr;
    }
    // The parent is re-enabled only if this call disabled it, so a parent that was already
    // disabled stays that way; activation then goes back to the parent.
    if (parentWasEnabled) EnableWindow(parent, TRUE);
    if (parent) SetActiveWindow(parent);
    return result;
}

void DialogWindow::minimumSize(WPARAM edge, RECT& dragged) const {
    // Example: with minWindowWidth 400, dragging the left edge until the width is 350 moves left
    // back to right - 400, and the right edge stays where it is.
    if (dragged.right - dragged.left < minWindowWidth) {
        if (edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT) {
            dragged.left = dragged.right - minWindowWidth;
        } else if (edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT) {
            dragged.right = dragged.left + minWindowWidth;
        }
    }
    // A pure left or right drag cannot change the height, so the height is left alone for it.
    // Otherwise the top-side edges move top, and every other edge moves bottom.
    if (dragged.bottom - dragged.top < minWindowHeight && edge != WMSZ_LEFT && edge != WMSZ_RIGHT) {
        if (edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT) {
            dragged.top = dragged.bottom - minWindowHeight;
        } else {
            dragged.bottom = dragged.top + minWindowHeight;
        }
    }
}

ControlRect DialogWindow::captureControlRect(int controlId) const {
    ControlRect rect;
    const HWND control = GetDlgItem(hwnd, controlId);
    // A missing control gives an all-zero rectangle.
    if (!control) return rect;
    RECT r;
    GetWindowRect(control, &r);
    // Mapped through the dialog's client origin, whatever its frame and caption measure.
    MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&r), 2);
    rect.left = r.left;
    rect.top = r.top;
    rect.right = r.right;
    rect.bottom = r.bottom;
    return rect;
}

void DialogWindow::placeControl(HWND control, const ControlRect& rect) {
    if (!control) return;
    // SWP_NOCOPYBITS makes the control repaint at its new place instead of having its old pixels
    // copied there.
    SetWindowPos(control, nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOZORDER | SWP_NOCOPYBITS);
}

INT_PTR CALLBACK dialogRouter(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DialogWindow* dialog;
    // The object pointer arrives only with WM_INITDIALOG and is kept in DWLP_USER for later
    // messages. The client size at creation becomes the base for layout deltas, and the frame size
    // becomes the minimum window size.
    if (message == WM_INITDIALOG) {
        dialog = reinterpret_cast<DialogWindow*>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        dialog->hwnd = window;
        RECT client;
        GetClientRect(window, &client);
        dialog->initialClientWidth = client.right;
        dialog->initialClientHeight = client.bottom;
        RECT frame;
        GetWindowRect(window, &frame);
        dialog->minWindowWidth = frame.right - frame.left;
        dialog->minWindowHeight = frame.bottom - frame.top;
    } else {
        dialog = reinterpret_cast<DialogWindow*>(GetWindowLongPtrW(window, DWLP_USER));
        // Messages that arrive before WM_INITDIALOG, or after WM_DESTROY cleared the slot, get
        // default handling.
        if (!dialog) return 0;
    }
    INT_PTR handled = 0;
    // Nothing may unwind into the system's dialog code: a failure inside a handler (memory
    // ran out) leaves the message unhandled.
    try {
        handled = dialog->handleMessage(message, wParam, lParam);
    } catch (...) {
        handled = 0;
    }
    // This runs after the handler, so the handler can still use hwnd. Clearing the slot keeps
    // later messages from reaching a deleted object.
    if (message == WM_DESTROY) {
        dialog->hwnd = nullptr;
        SetWindowLongPtrW(window, DWLP_USER, 0);
        if (dialog->deleteOnDestroy) {
            dialog->deleteOnDestroy = false;
            delete dialog;
        }
    }
    return handled;
}

// The function that creates the dialog decides whether it is a Unicode or an ANSI window.
HWND createDialogWideOrAnsi(int templateId, HWND parent, DLGPROC procedure, LPARAM parameter) {
    if (unicodeEnabled) {
        return CreateDialogParamW(moduleInstance, MAKEINTRESOURCEW(templateId), parent, procedure, parameter);
    }
    return CreateDialogParamA(moduleInstance, MAKEINTRESOURCEA(templateId), parent, procedure, parameter);
}

INT_PTR runDialogWideOrAnsi(int templateId, HWND parent, DLGPROC procedure, LPARAM parameter) {
    if (unicodeEnabled) {
        return DialogBoxParamW(moduleInstance, MAKEINTRESOURCEW(templateId), parent, procedure, parameter);
    }
    return DialogBoxParamA(moduleInstance, MAKEINTRESOURCEA(templateId), parent, procedure, parameter);
}
