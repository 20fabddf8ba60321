// tarvoxhost dialogs-check: the layout of every dialog template of a DLL. The DLL is loaded as
// data, so none of its code runs; each template is created twice by the system's dialog manager,
// once with the wide and once with the ANSI call (the plug-in uses the latter on Windows 9x), and
// each dialog is checked for controls outside its client area, controls that overlap (a control
// wholly inside a group box is fine), texts wider than their controls in the dialog's font, and
// control ids used twice. Every fault is printed as one line; a clean dialog gets a summary line.
#pragma once

#include <string>
#include <vector>

namespace exitcode {
// dialogs-check found at least one fault in the layout of a dialog (or the DLL has no dialog).
constexpr int kLayoutFaults = 10;
}  // namespace exitcode

// Runs the command with the arguments that follow "dialogs-check" ("--dll PATH" or
// "--dll=PATH"; the default is corvalen.dll beside the executable) and returns the exit status.
int runDialogsCheck(const std::vector<std::wstring>& args);
