// Calls from the plug-in into the host (output device, visualisation, effects) cross a C
// boundary: an exception must not travel back into the plug-in. These wrappers record it as an
// error event and return a harmless value instead.
#pragma once

#include "host/EventLog.h"

template <typename Result, typename Body>
Result guarded(EventLog* log, const char* where, Result fallback, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        try {
            if (log != nullptr) {
                log->error("exception", where);
            }
        } catch (...) {
        }
        return fallback;
    }
}

template <typename Body>
void guardedVoid(EventLog* log, const char* where, Body body) noexcept {
    guarded(log, where, 0, [&] {
        body();
        return 0;
    });
}
