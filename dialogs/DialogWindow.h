// The small framework the plug-in's dialogs share: an object that owns a dialog window and gets
// its messages through one dialog procedure, a modal loop of its own for a dialog created
// modeless, the rule that keeps a resizable dialog at least as large as its template, control
// rectangles for re-laying out controls on resize, and wrappers that pick the wide or the ANSI
// dialog functions. All of it runs on the player's window thread.
#pragma once

#include <windows.h>

struct ControlRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

class DialogWindow {
public:
    DialogWindow() = default;
    // Destroys the window, if there still is one, without deleting the object a second time.
    virtual ~DialogWindow();
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;

    // The dialog's messages; what it returns is the dialog procedure's result.
    virtual INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // One message of runModal's loop.
    virtual void routeMessage(MSG& message);

    // Ends the dialog with `value`, the way it was started.
    void closeDialog(INT_PTR value);
    // Creates the dialog modeless and runs a loop of its own until it closes; the parent is
    // disabled meanwhile. Returns the value it closed with, -1 when it could not be created.
    INT_PTR runModal(int templateId, HWND parent);
    // WM_SIZING: moves the dragged edge back so that the window stays at least as large as it
    // was created.
    void minimumSize(WPARAM edge, RECT& dragged) const;
    // A control's rectangle in the dialog's client coordinates.
    ControlRect captureControlRect(int controlId) const;
    static void placeControl(HWND control, const ControlRect& rect);

    HWND hwnd = nullptr;
    bool deleteOnDestroy = false;
    bool isModeless = false;
    bool ownModalLoop = false;
    bool loopDone = false;
    INT_PTR result = -1;
    int initialClientWidth = 0;
    int initialClientHeight = 0;
    int minWindowWidth = 0;
    int minWindowHeight = 0;
};

// IsDialogMessage of the family's form; false for no dialog.
bool dialogMessage(HWND dialog, MSG& message);
// TranslateMessage and DispatchMessage of the family's form.
void dispatchMessage(MSG& message);

// The dialog procedure of every DialogWindow; the object is the creation parameter.
INT_PTR CALLBACK dialogRouter(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// CreateDialogParamW on the NT family, CreateDialogParamA otherwise; templates come from the
// plug-in's module.
HWND createDialogWideOrAnsi(int templateId, HWND parent, DLGPROC procedure, LPARAM parameter);
// DialogBoxParamW or DialogBoxParamA the same way.
INT_PTR runDialogWideOrAnsi(int templateId, HWND parent, DLGPROC procedure, LPARAM parameter);
