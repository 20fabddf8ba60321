// The probe of `tarvoxhost dlgprobe`: a dialog of the host's own, built from a template in
// memory, with the controls the plug-in's dialogs use (an edit, a multi-line edit, a list box, a
// drop-down combo box, a check box, OK and Cancel). It prints what happens to it as "probe: ..."
// lines on stdout, so that a test sees what the dialog driver, or a person at the keyboard, did
// without the plug-in's dialogs.
#pragma once

#include <windows.h>

// Control ids of the probe.
constexpr int kProbeName = 101;      // edit
constexpr int kProbeNotes = 102;     // multi-line edit
constexpr int kProbeList = 103;      // list box: alpha, beta, gamma
constexpr int kProbeColour = 104;    // drop-down combo box: red, green, blue
constexpr int kProbeRemember = 105;  // auto check box

class DialogProbe {
public:
    DialogProbe() = default;
    // Destroys the modeless probe if it is still open.
    ~DialogProbe();
    DialogProbe(const DialogProbe&) = delete;
    DialogProbe& operator=(const DialogProbe&) = delete;

    // Shows the probe, owned by owner. Modal: returns when it closes and prints
    // "probe_result: N" (1 for OK, 2 for Cancel). Modeless: returns once it is shown; the owner's
    // loop then runs it. False when the dialog cannot be created.
    bool show(HWND owner, bool modal);

private:
    static INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void initialise(HWND dialog);
    void command(HWND dialog, int id, int code, HWND control);
    void printFinalTexts(HWND dialog);
    void end(HWND dialog, int result);
    // Keeps the dialog at least as large as it opened, as the plug-in's resizable dialogs do.
    void limitSizing(WPARAM edge, RECT& proposed) const;

    HWND window_ = nullptr;  // the modeless probe while it exists
    bool modal_ = false;
    SIZE minimum_{};
};
