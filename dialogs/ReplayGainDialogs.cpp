/*
 * Runs a ReplayGain scan behind a modal progress window, then shows an album scan's results in a
 * list-view table whose Write button writes the tags. ScanProgress polls the scanner on a timer,
 * updates two progress bars and the file name, and closes itself once the scanner reports
 * finished; runScanWithProgress then waits for the workers. ScanResults adds one row per track, or
 * one per file that could not be measured, and records each row's file index in rowFiles_ so that
 * write() can set a status on every row of a file. Both windows and the message boxes are owned by
 * the top-level ancestor of the caller's window. Text goes through the Unicode or the ANSI calls,
 * depending on unicodeEnabled.
 */
#include "dialogs/ReplayGainDialogs.h"

#include <commctrl.h>

#include <cstdio>

#include "dialogs/DialogWindow.h"
#include "res/resource.h"
#include "util/TextBuffer.h"

namespace {

// How often the progress window reads the workers' counters, in ms.
constexpr UINT kRefreshMs = 50;
// The id of the progress window's only timer; SetTimer and KillTimer must use the same value.
constexpr UINT_PTR kRefreshTimer = 1;

// Registers the progress-bar and list-view classes once per process; ready is set only when
// registration succeeded, so a failed registration is tried again on the next call.
void initControls() {
    static bool ready = false;
    if (ready) return;
    INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES};
    ready = InitCommonControlsEx(&classes) != FALSE;
}

// Each byte becomes the UTF-16 code unit of the same value; the cast through unsigned char keeps
// bytes above 127 from turning negative. Its inputs are snprintf output and the formatted tag
// strings.
std::u16string fromAscii(const char* text) {
    std::u16string result;
    for (; *text != 0; ++text) result.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return result;
}

// Goes through WideTextBuffer, so the result ends at the first zero unit in that buffer.
std::u16string fromUtf8(const std::string& text) {
    WideTextBuffer buffer;
    buffer.assignFromUtf8(text.c_str());
    return std::u16string(buffer.data());
}

// Counts are passed in as doubles with "%.0f", so 3 gives "3"; the text is cut to 63 characters.
std::u16string number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return fromAscii(text);
}

// The name part of a path.
std::u16string baseName(const std::u16string& path) {
    // Both separators count: "C:\music/a.ogg" gives "a.ogg". A path with no separator is returned
    // whole.
    const size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The modal progress window. It holds the scanner only by reference, and the scanner must outlive
// the window.
class ScanProgress final : public DialogWindow {
public:
    explicit ScanProgress(ReplayGainScanner& scanner) : scanner_(scanner) {}

    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM) override {
        switch (message) {
        case WM_INITDIALOG:
            // Both bars run from 0 to 1000, so the scanner's permille values can be set as they
            // are.
            for (int id : {IDC_RG_FILE_PROGRESS, IDC_RG_ALL_PROGRESS}) {
                SendDlgItemMessageA(hwnd, id, PBM_SETRANGE32, 0, 1000);
            }
            // Shows the current state at once instead of only after the first 50 ms tick.
            refresh();
            SetTimer(hwnd, kRefreshTimer, kRefreshMs, nullptr);
            return TRUE;
        case WM_TIMER:
            refresh();
            // The dialog's result is 1 when the scan ran to its end and 0 when it was cancelled;
            // the window closes only here, after the workers have finished.
            if (scanner_.finished()) {
                KillTimer(hwnd, kRefreshTimer);
                closeDialog(scanner_.cancelled() ? 0 : 1);
            }
            return TRUE;
        case WM_COMMAND:
            // Only the Cancel button is handled; other commands go to default processing.
            if (LOWORD(wParam) != IDCANCEL) return FALSE;
            cancel();
            return TRUE;
        case WM_CLOSE:
            // Closing from the title bar cancels like the button, and the window stays open until
            // the timer sees the workers finished.
            cancel();
            return TRUE;
        default:
            return FALSE;
        }
    }

private:
    // The workers stop after the block each decodes; the timer closes the window once they have.
    void cancel() {
        scanner_.cancel();
        // Disabling the button stops repeated cancels. refresh() no longer rewrites this line once
        // the scan is cancelled, so "Cancelling..." stays.
        EnableWindow(GetDlgItem(hwnd, IDCANCEL), FALSE);
        SetDlgItemTextA(hwnd, IDC_RG_COUNT, "Cancelling...");
    }

    void refresh() {
        // Until a worker has taken one, the first file is the one about to be scanned.
        const int latest = scanner_.latestFile() >= 0 ? scanner_.latestFile() : 0;
        // The name is set only when the file changes, not on every tick; the bound check keeps the
        // index inside files().
        if (latest < scanner_.fileCount() && latest != shownFile_) {
            shownFile_ = latest;
            const std::u16string& name = scanner_.files()[static_cast<size_t>(latest)].name;
            setDlgItemTextWide(hwnd, IDC_RG_FILE, (u"Scanning " + name).c_str());
        }
        SendDlgItemMessageA(hwnd, IDC_RG_FILE_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(scanner_.filePermille(latest)), 0);
        SendDlgItemMessageA(hwnd, IDC_RG_ALL_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(scanner_.overallPermille()), 0);
        if (!scanner_.cancelled()) {
            char text[64];
            std::snprintf(text, sizeof text, "%d of %d files done", scanner_.filesDone(), scanner_.fileCount());
            SetDlgItemTextA(hwnd, IDC_RG_COUNT, text);
        }
    }

    ReplayGainScanner& scanner_;
    int shownFile_ = -1;
};

// The enum values are also the list view's subitem indices, and kColumns is their count.
enum Column { kFile, kLoudness, kTrackGain, kTrackPeak, kAlbumGain, kAlbumPeak, kStatus, kColumns };

// The results table. Its dialog result is 1 when Write put tags into at least one file.
class ScanResults final : public DialogWindow {
public:
    explicit ScanResults(const ReplayGainScanner& scanner) : scanner_(scanner) {}

    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM) override {
        switch (message) {
        case WM_INITDIALOG:
            fill();
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
            case IDC_RG_WRITE:
                write();
                return TRUE;
            case IDCANCEL:
                closeDialog(written_ ? 1 : 0);
                return TRUE;
            default:
                return FALSE;
            }
        case WM_CLOSE:
            closeDialog(written_ ? 1 : 0);
            return TRUE;
        default:
            return FALSE;
        }
    }

private:
    HWND table() const { return GetDlgItem(hwnd, IDC_RG_TABLE); }

    void setCell(int row, int column, const std::u16string& text) {
        // Column 0 inserts a new item at `row`, and the other columns set text on an existing one.
        // A row's kFile cell must therefore come first, which addRow does.
        if (unicodeEnabled) {
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = row;
            item.iSubItem = column;
            item.pszText = const_cast<wchar_t*>(reinterpret_cast<const wchar_t*>(text.c_str()));
            SendMessageW(table(), column == 0 ? LVM_INSERTITEMW : LVM_SETITEMTEXTW, column == 0 ? 0 : row,
                         reinterpret_cast<LPARAM>(&item));
        } else {
            // The converted buffer lives until SendMessageA returns, so pszText stays valid for
            // the whole call.
            const TextBuffer ansi(WideTextBuffer(text.c_str()));
            LVITEMA item{};
            item.mask = LVIF_TEXT;
            item.iItem = row;
            item.iSubItem = column;
            item.pszText = const_cast<char*>(ansi.data());
            SendMessageA(table(), column == 0 ? LVM_INSERTITEMA : LVM_SETITEMTEXTA, column == 0 ? 0 : row,
                         reinterpret_cast<LPARAM>(&item));
        }
    }

    void fill() {
        static const char* const headings[kColumns] = {"File",       "Loudness",   "Track gain", "Track peak",
                                                       "Album gain", "Album peak", "Status"};
        // Shares of the table's width, in percent, so that the columns fill it at any font size.
        static const int shares[kColumns] = {12, 12, 12, 13, 12, 13, 26};
        RECT client{};
        GetClientRect(table(), &client);
        // The scrollbar's width is taken off so the columns still fit once rows overflow. The
        // shares add up to 100: with a width of 583, File gets 583*12/100 = 69.
        const int width = client.right - GetSystemMetrics(SM_CXVSCROLL);
        SendMessageA(table(), LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
        for (int c = 0; c < kColumns; ++c) {
            LVCOLUMNA column{};
            column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
            column.pszText = const_cast<char*>(headings[c]);
            column.cx = width * shares[c] / 100;
            column.iSubItem = c;
            SendMessageA(table(), LVM_INSERTCOLUMNA, static_cast<WPARAM>(c), reinterpret_cast<LPARAM>(&column));
        }
        const AlbumScan& album = scanner_.album();
        for (size_t f = 0; f < scanner_.files().size(); ++f) {
            const FileScan& file = scanner_.files()[f];
            const std::u16string name = baseName(file.name);
            // A file that was not measured gets a single row with its name and its error as the
            // status.
            if (!file.measured()) {
                const int row = addRow(f, name);
                setCell(row, kStatus, fromUtf8(file.error));
                continue;
            }
            // writable_ counts the files that write() will touch, using the same test it uses:
            // measured and not silent.
            if (!file.silent()) {
                ++writable_;
                if (file.r128) opusWritable_ = true;
            }
            for (const TrackScan& track : file.tracks) {
                // track.link counts from zero: in a two-track chain, link 0 shows as "name #1" and
                // link 1 as "name #2".
                const bool chained = file.tracks.size() > 1 || track.link > 0;
                const int row = addRow(f, chained ? name + u" #" + number("%.0f", track.link + 1.0) : name);
                if (track.silent()) {
                    setCell(row, kStatus, u"silent");
                    continue;
                }
                setCell(row, kLoudness, number("%.2f LUFS", track.loudness));
                setCell(row, kTrackGain, fromAscii(formatGainTag(track.gain()).c_str()));
                setCell(row, kTrackPeak, fromAscii(formatPeakTag(track.peak).c_str()));
                // The album values are the same on every row and are left empty when the album was
                // not measured.
                if (album.measured) {
                    setCell(row, kAlbumGain, fromAscii(formatGainTag(album.gain()).c_str()));
                    setCell(row, kAlbumPeak, fromAscii(formatPeakTag(album.peak).c_str()));
                }
                setCell(row, kStatus, u"measured");
            }
        }
        // When the album was not measured, zero measured tracks gives "nothing was measured";
        // otherwise every file was silent.
        std::u16string summary = album.measured ? u"Album: " + number("%.2f LUFS", album.loudness) + u", gain " +
                                                      fromAscii(formatGainTag(album.gain()).c_str()) + u", peak " +
                                                      fromAscii(formatPeakTag(album.peak).c_str()) + u"."
                                : album.tracks == 0 ? std::u16string(u"Album: nothing was measured.")
                                                    : std::u16string(u"Album: every file is silent.");
        summary += writable_ > 0 ? u" Write tags puts the values into " + number("%.0f", writable_) +
                                       (writable_ == 1 ? u" file." : u" files.")
                                 : std::u16string(u" There is nothing to write.");
        // The table shows every gain at the player's reference; what an Opus file gets differs.
        if (opusWritable_) summary += u" Opus files store their gains as R128 tags, at -23 LUFS: 5 dB less than shown.";
        setDlgItemTextWide(hwnd, IDC_RG_SUMMARY, summary.c_str());
        EnableWindow(GetDlgItem(hwnd, IDC_RG_WRITE), writable_ > 0);
        // With nothing to write, Enter triggers Close instead of the disabled Write button.
        if (writable_ == 0) SendMessageA(hwnd, DM_SETDEFID, IDCANCEL, 0);
    }

    int addRow(size_t file, const std::u16string& name) {
        // Rows are only appended, so a new row's index is rowFiles_'s size before the push.
        const int row = static_cast<int>(rowFiles_.size());
        rowFiles_.push_back(file);
        setCell(row, kFile, name);
        return row;
    }

    void write() {
        // Write is disabled for the rest of the dialog, so each file is written at most once. The
        // default button and the focus move to Cancel because the focused button was just
        // disabled.
        EnableWindow(GetDlgItem(hwnd, IDC_RG_WRITE), FALSE);
        SendMessageA(hwnd, DM_SETDEFID, IDCANCEL, 0);
        SetFocus(GetDlgItem(hwnd, IDCANCEL));
        // The writing runs on the window thread, so the wait cursor is shown until it ends and the
        // earlier cursor is put back.
        const HCURSOR before = SetCursor(LoadCursor(nullptr, IDC_WAIT));
        std::u16string failures;
        int written = 0;
        for (size_t f = 0; f < scanner_.files().size(); ++f) {
            const FileScan& file = scanner_.files()[f];
            if (!file.measured() || file.silent()) continue;
            // An empty outcome means the tags were written; otherwise it holds the reason.
            const std::string outcome = writeReplayGainTags(file, &scanner_.album());
            const std::u16string status = outcome.empty() ? u"written" : u"not written: " + fromUtf8(outcome);
            if (outcome.empty()) {
                ++written;
            } else {
                failures += u"\r\n" + file.name + u": " + fromUtf8(outcome);
            }
            // Each row of this file, one per chained track, gets the same status.
            for (size_t row = 0; row < rowFiles_.size(); ++row) {
                if (rowFiles_[row] == f) setCell(static_cast<int>(row), kStatus, status);
            }
        }
        SetCursor(before);
        // Only this run counts, since write() can run just once per dialog.
        written_ = written > 0;
        const std::u16string summary = u"Tags written into " + number("%.0f", written) + u" of " +
                                       number("%.0f", writable_) + (writable_ == 1 ? u" file." : u" files.");
        setDlgItemTextWide(hwnd, IDC_RG_SUMMARY, summary.c_str());
        if (!failures.empty()) {
            showScanMessage(hwnd, u"These files could not be written; they are as they were:\r\n" + failures,
                            "Not written", MB_ICONWARNING);
        }
    }

    const ReplayGainScanner& scanner_;
    std::vector<size_t> rowFiles_;  // the file of each row
    bool opusWritable_ = false;     // an Opus file among those Write tags writes
    int writable_ = 0;
    bool written_ = false;
};

// The window the scan's windows belong to: the whole dialog, when a page of it asks, so that
// none of its buttons can be used while they are open.
HWND topLevelOf(HWND window) {
    // GA_ROOT gives the top-level window. A null window, or one with no ancestor found, is
    // returned as given.
    const HWND root = window != nullptr ? GetAncestor(window, GA_ROOT) : nullptr;
    return root != nullptr ? root : window;
}

}  // namespace

// The caption is ASCII: it is widened for MessageBoxW and passed as it is to MessageBoxA.
void showScanMessage(HWND owner, const std::u16string& text, const char* caption, UINT icon) {
    if (unicodeEnabled) {
        MessageBoxW(owner, reinterpret_cast<const wchar_t*>(text.c_str()),
                    reinterpret_cast<const wchar_t*>(fromAscii(caption).c_str()), icon);
    } else {
        MessageBoxA(owner, TextBuffer(WideTextBuffer(text.c_str())).data(), caption, icon);
    }
}

bool runScanWithProgress(HWND owner, ReplayGainScanner& scanner) {
    // The progress window and any message are owned by the top-level window, which stays disabled
    // while they are open.
    owner = topLevelOf(owner);
    initControls();
    // A start failure is reported here, and the caller gets the same false as for a cancelled
    // scan.
    if (!scanner.start()) {
        showScanMessage(owner, u"The scan could not start: no worker thread could be made.", "ReplayGain scan",
                        MB_ICONERROR);
        return false;
    }
    ScanProgress progress(scanner);
    // The workers have ended when the window closes; without a window (it could not be made)
    // the scan is waited for here.
    progress.runModal(IDD_RG_PROGRESS, owner);
    scanner.wait();
    // True only when the scan was not cancelled. By this point every worker has ended.
    return !scanner.cancelled();
}

void scanAlbumAndOfferTags(HWND owner, const std::vector<std::u16string>& files) {
    // An empty list returns before any scanner is made.
    if (files.empty()) return;
    ReplayGainScanner scanner(files, ReplayGainScanner::Mode::Album);
    // A cancelled scan, or one that could not start, shows no results table.
    if (!runScanWithProgress(owner, scanner)) return;
    ScanResults results(scanner);
    results.runModal(IDD_RG_RESULTS, topLevelOf(owner));
}
