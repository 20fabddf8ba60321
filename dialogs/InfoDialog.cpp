/*
 * Runs the file information box, which shows each Ogg link's stream facts and tags and lets the
 * user edit tags, pictures and track ReplayGain values. On Update, all links are written back
 * through rewriteOggFile. showInfoDialog builds an InfoDialog from the playing source (under the
 * playback lock) or from a source opened for information only, puts it on a list of open boxes,
 * and runs it either modeless or through runModal. Every link's tags are copied into links_ at
 * construction, and a tag page edits one link at a time. takePageEdits folds the page's fields
 * back into the link before a refill, a link or mode change, a scan, a picture command or a write.
 */
#include "dialogs/InfoDialog.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "dialogs/PicturePane.h"
#include "dialogs/ReplayGainDialogs.h"
#include "dialogs/TagPages.h"
#include "oggedit/OggFileRewriter.h"
#include "plugin/Playback.h"
#include "res/resource.h"
#include "settings/Settings.h"
#include "source/Source.h"
#include "util/Utf8.h"
#include "util/WidePath.h"

namespace {

// Holds every InfoDialog that is alive, chained through nextOpen. showInfoDialog searches it for a
// box already showing the same file, and closeInfoWindows empties it.
InfoDialog* openInfoWindows = nullptr;
// Set while a modal box runs, so that another request returns 1 instead of nesting a second modal
// loop.
bool infoBoxBusy = false;

// The tags "Hide special fields" keeps out of the page (they go back unchanged).
const char16_t* const kSpecialFields[] = {
    u"RG_PEAK",
    u"RG_RADIO",
    u"RG_AUDIOPHILE",
    u"LWING_GAIN",
    u"REPLAYGAIN_ALBUM_GAIN",
    u"REPLAYGAIN_ALBUM_PEAK",
    u"REPLAYGAIN_TRACK_GAIN",
    u"REPLAYGAIN_TRACK_PEAK",
    u"R128_TRACK_GAIN",
    u"R128_ALBUM_GAIN",
};

// Names are compared with sameTagName, so a match follows that function's handling of case.
bool isSpecialField(const std::u16string& name) {
    for (const char16_t* special : kSpecialFields) {
        if (sameTagName(name, special)) return true;
    }
    return false;
}

// Walks the list by the address of each link, so the head and an inner node are removed the same
// way; a dialog that is not on the list leaves it unchanged.
void unlink(InfoDialog* dialog) {
    for (InfoDialog** at = &openInfoWindows; *at; at = &(*at)->nextOpen) {
        if (*at == dialog) {
            *at = dialog->nextOpen;
            return;
        }
    }
}

std::u16string fromAnsi(const char* text) {
    WideTextBuffer wide;
    wide.assignFromAnsi(text);
    return std::u16string(wide.data(), wide.length());
}

std::u16string fromUtf8(const char* text) {
    WideTextBuffer wide;
    wide.assignFromUtf8(text ? text : "");
    return std::u16string(wide.data(), wide.length());
}

// What a text is after being shown in a control and read back: in the ANSI mode its ANSI form.
std::u16string displayedInAnsi(const std::u16string& text) {
    TextBuffer ansi;
    ansi.appendAnsiFromWide(text.c_str());
    return fromAnsi(ansi.data());
}

// Formats into a 256-byte buffer, where vsnprintf cuts longer output short; the ANSI result is
// then widened.
void appendf(std::u16string& text, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text += fromAnsi(line);
}

}  // namespace

// link indexes the decoder's links; when linkInfo fails, the whole text is "file error".
std::u16string buildInfoText(Source& source, int link) {
    Decoder& decoder = *source.decoder;
    // A file whose links change codec is read as a stream: link by link, without length or seek.
    const bool switching = !source.isStream() && !decoder.seekable();
    static constexpr const char16_t* kSwitchingNote =
        u"\r\n\r\nThe links of this file change codec: it plays as a stream, and its tags are read-only in this version.";
    LinkInfo info;
    if (!decoder.linkInfo(link, info)) return u"file error";
    const CommentList comment = decoder.comments(link);
    std::u16string text;
    const double length = decoder.totalSeconds(link);
    // A length that is zero or unknown leaves out length, bitrate and size. Example: 3725.4
    // seconds gives hours 1, minutes trunc(62.09) mod 60 = 2 and seconds 3725 mod 60 = 5, shown as
    // 1:02:05.
    if (length > 0) {
        const auto hours = static_cast<unsigned>(length * (1.0 / 3600.0));
        const auto minutes = static_cast<unsigned>(std::fmod(std::trunc(length * (1.0 / 60.0)), 60.0));
        const auto seconds = static_cast<unsigned>(std::fmod(std::trunc(length), 60.0));
        text += u"Length : ";
        if (hours > 0) {
            appendf(text, "%u:%02u:%02u\r\n", hours, minutes, seconds);
        } else {
            appendf(text, "%u:%02u\r\n", minutes, seconds);
        }
        const uint32_t size = source.size();
        if (size > 0) {
            // Only a single-link file gets an average. Bytes / (seconds × 125) is kilobits per
            // second, so 4,000,000 bytes over 200 s shows 160 kbps.
            if (decoder.links() == 1) {
                appendf(text, "Average bitrate : %u kbps\r\n", static_cast<unsigned>(size / (length * 125.0)));
            }
            // Thousands are grouped by hand: 1234567 shows as 1,234,567 and 45678 as 45,678.
            if (size >= 1000000) {
                appendf(text, "File size : %u,%03u,%03u bytes\r\n", size / 1000000, (size / 1000) % 1000, size % 1000);
            } else if (size / 1000 > 0) {
                appendf(text, "File size : %u,%03u bytes\r\n", size / 1000, size % 1000);
            } else {
                appendf(text, "File size : %u bytes\r\n", size);
            }
        }
    }
    if (info.codec == Codec::Opus) {
        // Opus headers name no bitrates; the decoder always gives 48 kHz, and the rate the
        // encoder was given is for information. The output gain is applied in playback. The box
        // shows some fifteen lines: the facts are short, and when the tags are read-only the
        // word comes near the top and its reason at the end.
        appendf(text, "Codec : Opus\r\n%sChannels : %u (family %d)\r\nSampling rate: 48000 Hz\r\n",
                switching ? "Tags : read-only\r\n" : "", static_cast<unsigned>(info.channels),
                static_cast<int>(info.mappingFamily));
        if (info.inputRate > 0) appendf(text, "Original rate : %u Hz\r\n", static_cast<unsigned>(info.inputRate));
        // outputGainQ8 counts 1/256 dB steps, so -768 shows as -3.00 dB.
        appendf(text, "Pre-skip : %u samples\r\nOutput gain : %+.2f dB\r\n", static_cast<unsigned>(info.preSkip),
                info.outputGainQ8 / 256.0);
        appendf(text, "Serial number: %u\r\nVendor : \r\n", static_cast<unsigned>(info.serial));
        text += fromUtf8(comment.vendor ? comment.vendor : "");
        if (switching) text += kSwitchingNote;
        return text;
    }
    // Bitrates are held in bits per second and shown in truncated kbps; any that are not positive
    // are left out.
    if (info.nominalBitrate > 0) appendf(text, "Nominal bitrate : %ld kbps\r\n", static_cast<long>(info.nominalBitrate / 1000));
    if (info.lowerBitrate > 0) appendf(text, "Min bitrate : %ld kbps\r\n", static_cast<long>(info.lowerBitrate / 1000));
    if (info.upperBitrate > 0) appendf(text, "Max bitrate : %ld kbps\r\n", static_cast<long>(info.upperBitrate / 1000));
    if (switching) text += u"Tags : read-only\r\n";
    appendf(text, "Channels : %u\r\nSampling rate: %u Hz\r\nSerial number: %u\r\nVersion : %u\r\nVendor : \r\n",
            static_cast<unsigned>(info.channels), static_cast<unsigned>(info.rate), static_cast<unsigned>(info.serial),
            static_cast<unsigned>(info.version));
    // The vendor string is UTF-8 like every comment.
    text += fromUtf8(comment.vendor);
    if (switching) text += kSwitchingNote;
    return text;
}

// Keeps what follows the last backslash, slash or colon, then drops the last dot and everything
// after it: C:\music\a.b.ogg gives a.b. The dot is looked for only after the folder is cut, so a
// dot in a folder name is ignored, and a name without a dot stays whole.
std::u16string fileTitleFromPath(const char16_t* path) {
    std::u16string name(path ? path : u"");
    const size_t cut = name.find_last_of(u"\\/:");
    if (cut != std::u16string::npos) name.erase(0, cut + 1);
    const size_t dot = name.find_last_of(u'.');
    if (dot != std::u16string::npos) name.resize(dot);
    return name;
}

InfoDialog::InfoDialog(Source& source, const char16_t* fileName) : fileName_(fileName) {
    Decoder& decoder = *source.decoder;
    const int count = decoder.links();
    // A negative link count gives no links, and a current link out of range falls back to the
    // first.
    links_.resize(count > 0 ? static_cast<size_t>(count) : 0);
    const int current = decoder.currentLink();
    currentLink_ = current >= 0 && current < count ? current : 0;
    for (size_t i = 0; i < links_.size(); ++i) {
        Link& link = links_[i];
        const CommentList comment = decoder.comments(static_cast<int>(i));
        // Besides the parsed tags, each link keeps its raw comment strings with their lengths,
        // which update hands to tagListToComments as the link's record.
        if (comment.user_comments) {
            link.tags = commentToTagList(comment);
            for (int c = 0; c < comment.comments; ++c) {
                if (!comment.user_comments[c]) continue;
                link.original.emplace_back(comment.user_comments[c], static_cast<size_t>(comment.comment_lengths[c]));
            }
        }
        link.infoText = buildInfoText(source, static_cast<int>(i));
    }
    // The tags of a file whose links change codec (which opens as a stream) are shown read-only.
    editable_ = !source.isStream() && decoder.seekable();
    r128_ = decoder.codec() == Codec::Opus;
    // The font comes from the saved setting and is deleted in the destructor.
    font_ = CreateFontIndirectA(&settingFont.value());
}

InfoDialog::~InfoDialog() {
    // The mode in use is remembered for the next box.
    settingAdvancedInfo.set(advancedMode_ ? 1 : 0);
    // A page still there (its window outlived ours only while ours is torn down) goes first.
    if (page_ && hwnd) delete page_;
    page_ = nullptr;
    if (font_) DeleteObject(font_);
    unlink(this);
}

// The page is a child dialog of its own, so it gets the first IsDialogMessage chance for keyboard
// navigation among its controls.
void InfoDialog::routeMessage(MSG& message) {
    if (page_ && page_->hwnd && dialogMessage(page_->hwnd, message)) return;
    if (dialogMessage(hwnd, message)) return;
    dispatchMessage(message);
}

void InfoDialog::initialise() {
    if (links_.size() <= 1) {
        for (int id : {IDC_CHAIN_GROUP, IDC_PREVIOUS_LINK, IDC_NEXT_LINK}) ShowWindow(GetDlgItem(hwnd, id), SW_HIDE);
    }
    CheckDlgButton(hwnd, IDC_HIDE_SPECIAL, settingHideSpecialFields.value() ? BST_CHECKED : BST_UNCHECKED);
    setDlgItemTextWide(hwnd, IDC_FILE_NAME, fileName_.data());
    // All rectangles are taken at the template size, before the saved size is applied below.
    // SetWindowPos raises WM_SIZE, and layout moves these rectangles by the difference from the
    // initial client size.
    infoGroup_ = captureControlRect(IDC_INFO_GROUP);
    infoText_ = captureControlRect(IDC_INFO_TEXT);
    fileNameRect_ = captureControlRect(IDC_FILE_NAME);
    update_ = captureControlRect(IDOK);
    close_ = captureControlRect(IDCANCEL);
    mode_ = captureControlRect(IDC_MODE);
    chainGroup_ = captureControlRect(IDC_CHAIN_GROUP);
    next_ = captureControlRect(IDC_NEXT_LINK);
    previous_ = captureControlRect(IDC_PREVIOUS_LINK);
    hide_ = captureControlRect(IDC_HIDE_SPECIAL);
    scan_ = captureControlRect(IDC_SCAN_TRACK);
    pictures_.attach(hwnd, editable_);
    // Creates and fills the page for the current link, in the mode used last time.
    showPage(settingAdvancedInfo.value() != 0, 0);
    EnableWindow(GetDlgItem(hwnd, IDOK), editable_);
    EnableWindow(GetDlgItem(hwnd, IDC_SCAN_TRACK), editable_);
    const int width = settingInfoboxWidth.value();
    const int height = settingInfoboxHeight.value();
    // Example: on a screen 1024 pixels wide, a saved x of 900 with width 400 becomes 624, and a
    // negative x becomes 0. The corrected position is saved back.
    if (settingRememberInfoSize.value() && width > 0 && height > 0) {
        // The whole window on the screen, its top-left corner first.
        const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
        const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
        int x = settingInfoboxX.value();
        int y = settingInfoboxY.value();
        if (x + width > screenWidth) x = screenWidth - width;
        if (x < 0) x = 0;
        if (y + height > screenHeight) y = screenHeight - height;
        if (y < 0) y = 0;
        settingInfoboxX.set(x);
        settingInfoboxY.set(y);
        SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER);
    }
    const std::u16string title = fileTitleFromPath(fileName_.data());
    WideTextBuffer caption(u"Ogg Vorbis info - ");
    caption.append(title.c_str());
    caption.setWindowText(hwnd);
}

void InfoDialog::layout(int width, int height) {
    // dW and dH are the growth since creation. The file name stretches, the info group and its
    // text move right at constant size, the buttons follow the bottom-right corner, and the page
    // fills what is left.
    const int dW = width - initialClientWidth;
    const int dH = height - initialClientHeight;
    placeControl(GetDlgItem(hwnd, IDC_FILE_NAME),
                 {fileNameRect_.left, fileNameRect_.top, fileNameRect_.right + dW, fileNameRect_.bottom});
    for (auto [id, r] : {std::pair{IDC_INFO_GROUP, infoGroup_}, std::pair{IDC_INFO_TEXT, infoText_}}) {
        placeControl(GetDlgItem(hwnd, id), {r.left + dW, r.top, r.right + dW, r.bottom});
    }
    for (auto [id, r] : {std::pair{IDOK, update_}, std::pair{IDCANCEL, close_}, std::pair{IDC_MODE, mode_},
                         std::pair{IDC_CHAIN_GROUP, chainGroup_}, std::pair{IDC_NEXT_LINK, next_},
                         std::pair{IDC_PREVIOUS_LINK, previous_}, std::pair{IDC_HIDE_SPECIAL, hide_},
                         std::pair{IDC_SCAN_TRACK, scan_}}) {
        placeControl(GetDlgItem(hwnd, id), {r.left + dW, r.top + dH, r.right + dW, r.bottom + dH});
    }
    pictures_.layout(dW);
    layoutPage();
}

void InfoDialog::layoutPage() {
    if (!page_ || !page_->hwnd) return;
    // The page spans from one pixel below the file name to one pixel left of the info group, down
    // to the client bottom; its sizes are kept non-negative.
    const ControlRect name = captureControlRect(IDC_FILE_NAME);
    const ControlRect group = captureControlRect(IDC_INFO_GROUP);
    RECT client;
    GetClientRect(hwnd, &client);
    const int top = name.bottom + 1;
    const int right = group.left - 1;
    SetWindowPos(page_->hwnd, nullptr, 0, top, right > 0 ? right : 0, client.bottom > top ? client.bottom - top : 0,
                 SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOZORDER);
    RECT pageClient;
    GetClientRect(page_->hwnd, &pageClient);
    page_->layout(pageClient.right, pageClient.bottom);
}

void InfoDialog::takePageEdits() {
    // Only a modified page is read, so an untouched page never rewrites the link's tags.
    // arrangeTags builds the new tags from the old ones, the shown fields, the hidden fields and
    // the page's order.
    if (!page_ || !page_->modified || links_.empty()) return;
    modified_ = true;
    TagList shown;
    page_->collectFields(shown);
    Link& link = links_[static_cast<size_t>(currentLink_)];
    link.tags = arrangeTags(link.tags, shown, page_->hiddenFields, page_->shownOrder());
}

void InfoDialog::showPage(bool advanced, int step) {
    // The current link's edits are saved before the index moves. A page of the same mode is
    // emptied and reused; a page of the other mode is replaced.
    if (page_) {
        takePageEdits();
        if (advanced == advancedMode_) {
            page_->clearFields();
        } else {
            delete page_;
            page_ = nullptr;
        }
    }
    // The step is clamped to the links, so with 3 links at index 2 a step of +1 stays at 2. With
    // no links, last is -1 and the index ends at 0.
    const int last = static_cast<int>(links_.size()) - 1;
    currentLink_ += step;
    if (currentLink_ > last) currentLink_ = last;
    if (currentLink_ < 0) currentLink_ = 0;
    advancedMode_ = advanced;
    if (!page_) {
        page_ = createTagPage(advanced, hwnd, font_, editable_);
        layoutPage();
    }
    const bool hide = IsDlgButtonChecked(hwnd, IDC_HIDE_SPECIAL) == BST_CHECKED;
    if (page_ && !links_.empty()) {
        const HWND list = GetDlgItem(page_->hwnd, IDC_TAG_LIST);
        // Many tags fill the list in one go, drawn once at the end.
        SendMessageW(list, WM_SETREDRAW, FALSE, 0);
        for (const TagEntry& tag : links_[static_cast<size_t>(currentLink_)].tags) {
            // Picture tags, and the special fields when hiding is on, go to hiddenFields instead
            // of the list. takePageEdits then keeps them unchanged.
            if (isPictureTag(tag.name) || (hide && isSpecialField(tag.name))) {
                page_->hiddenFields.push_back(tag);
            } else {
                page_->addField(tag.name, tag.value);
            }
        }
        SendMessageW(list, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(list, nullptr, TRUE);
        // The fill itself counts as no edit: only later changes make takePageEdits copy the page
        // back.
        page_->modified = false;
    }
    // Pictures are redrawn only when the link changes or on first show, not on a mode switch or a
    // refill.
    if (!links_.empty() && (step != 0 || !picturesShown_)) {
        pictures_.show(links_[static_cast<size_t>(currentLink_)].tags);
        picturesShown_ = true;
    }
    SetDlgItemTextA(hwnd, IDC_MODE, advanced ? "<< to simple mode" : "to advanced mode >>");
    EnableWindow(GetDlgItem(hwnd, IDC_PREVIOUS_LINK), currentLink_ > 0);
    EnableWindow(GetDlgItem(hwnd, IDC_NEXT_LINK), currentLink_ < last);
    if (!links_.empty()) setDlgItemTextWide(hwnd, IDC_INFO_TEXT, links_[static_cast<size_t>(currentLink_)].infoText.c_str());
}

void InfoDialog::update() {
    if (!editable_) return;
    takePageEdits();
    // When nothing changed, the box closes as it would after a write, without touching the file.
    if (!modified_) {
        closeDialog(1);
        return;
    }
    // The displayed-form function passed on is the identity on the NT family and the ANSI round
    // trip otherwise, matching what the controls can hold.
    const DisplayedText displayed = unicodeEnabled ? displayedAsIs : displayedInAnsi;
    // strings, records and comments stay alive until rewriteOggFile returns, with one entry per
    // link in link order.
    std::vector<std::vector<std::string>> strings(links_.size());
    std::vector<std::unique_ptr<CommentRecord>> records;
    std::vector<vorbis_comment> comments;
    for (size_t i = 0; i < links_.size(); ++i) {
        CommentRecord original(links_[i].original);
        strings[i] = tagListToComments(links_[i].tags, &original.record, displayed);
        records.push_back(std::make_unique<CommentRecord>(strings[i]));
        comments.push_back(records.back()->record);
    }
    const ReplaceResult written = rewriteOggFile(fileName_.data(), comments.data(), static_cast<int>(comments.size()));
    if (!written.ok) {
        // The dialog stays open with the edits, so that Update can be tried again.
        WideTextBuffer text(u"write error\r\n\r\n");
        text.appendFromAnsi(written.message.data());
        if (unicodeEnabled) {
            MessageBoxW(hwnd, reinterpret_cast<const wchar_t*>(text.data()), nullptr, MB_ICONERROR);
        } else {
            MessageBoxA(hwnd, TextBuffer(text).data(), nullptr, MB_ICONERROR);
        }
        return;
    }
    closeDialog(1);
}

namespace {

// Sets the first tag of `name` to `value` and drops the others of that name; a new one goes last.
void setTag(TagList& tags, const std::u16string& name, const std::u16string& value) {
    // Example: the tags A=1, B=2, A=3 with A set to 9 become A=9, B=2. An erase does not advance
    // i, so the element that slides into place is checked too.
    bool set = false;
    for (size_t i = 0; i < tags.size();) {
        if (!sameTagName(tags[i].name, name)) {
            ++i;
        } else if (!set) {
            tags[i].value = value;
            set = true;
            ++i;
        } else {
            tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    if (!set) tags.push_back({name, value});
}

// Widens byte by byte, which keeps the text exact only when it is ASCII, as the formatted gain and
// peak values are.
std::u16string wideAscii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

void InfoDialog::scanReplayGain() {
    if (!editable_) return;
    // The page's edits go into the link first, and the page is marked unmodified. The refill at
    // the end then shows the scanned values instead of copying the older page fields over them.
    takePageEdits();
    if (page_) page_->modified = false;
    ReplayGainScanner scanner({std::u16string(fileName_.data())}, ReplayGainScanner::Mode::Tracks);
    // A false result ends here with no change. files()[0] is the only file scanned.
    if (!runScanWithProgress(hwnd, scanner)) return;
    const FileScan& file = scanner.files()[0];
    if (!file.measured()) {
        WideTextBuffer reason;
        reason.assignFromUtf8(file.error.c_str());
        showScanMessage(hwnd, u"The file could not be measured:\r\n\r\n" + std::u16string(reason.data()),
                        "ReplayGain scan", MB_ICONWARNING);
        return;
    }
    if (file.silent()) {
        showScanMessage(hwnd, u"The file is digital silence: it gets no ReplayGain values.", "ReplayGain scan",
                        MB_ICONINFORMATION);
        return;
    }
    for (const TrackScan& track : file.tracks) {
        // Silent tracks, and tracks whose link is outside links_, get no tags.
        if (track.silent() || track.link < 0 || static_cast<size_t>(track.link) >= links_.size()) continue;
        TagList& tags = links_[static_cast<size_t>(track.link)].tags;
        if (r128_) {
            // An Opus file carries one kind of gain (see withR128Tags): the ReplayGain tags go.
            std::erase_if(tags, [](const TagEntry& tag) {
                // 11 is the length of "REPLAYGAIN_", so every tag with that prefix is removed,
                // track and album ones alike.
                return tag.name.size() >= 11 && sameTagName(tag.name.substr(0, 11), u"REPLAYGAIN_");
            });
            setTag(tags, u"R128_TRACK_GAIN", wideAscii(formatR128Tag(track.gain())));
            continue;
        }
        // Other codecs get a track gain and a track peak, each replacing any earlier tags of that
        // name.
        setTag(tags, u"REPLAYGAIN_TRACK_GAIN", wideAscii(formatGainTag(track.gain())));
        setTag(tags, u"REPLAYGAIN_TRACK_PEAK", wideAscii(formatPeakTag(track.peak)));
    }
    modified_ = true;
    // The user sees the values before anything is written, so the special fields come out of
    // hiding in this window (the setting stays as it is).
    CheckDlgButton(hwnd, IDC_HIDE_SPECIAL, BST_UNCHECKED);
    showPage(advancedMode_, 0);
}

void InfoDialog::pictureCommand(int id) {
    if (links_.empty()) return;
    // The page's edits first, so that the pane changes the tags as they now stand; the page is
    // then filled again from them.
    takePageEdits();
    if (page_) page_->modified = false;
    // A command that changes nothing returns false and leaves the box unmodified.
    if (!pictures_.command(id, links_[static_cast<size_t>(currentLink_)].tags)) return;
    modified_ = true;
    showPage(advancedMode_, 0);
}

INT_PTR InfoDialog::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    // Returning FALSE after SetFocus keeps the system from moving focus to its default control.
    case WM_INITDIALOG:
        initialise();
        // A person starts in the tags, not in the file name.
        if (page_) {
            if (const HWND first = GetNextDlgTabItem(page_->hwnd, nullptr, FALSE)) {
                SetFocus(first);
                return FALSE;
            }
        }
        return TRUE;
    case WM_SIZE:
        layout(LOWORD(lParam), HIWORD(lParam));
        return TRUE;
    case WM_DRAWITEM:
        return pictures_.draw(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)) ? TRUE : FALSE;
    case WM_SIZING:
        minimumSize(wParam, *reinterpret_cast<RECT*>(lParam));
        return TRUE;
    case WM_CLOSE:
        closeDialog(0);
        return TRUE;
    case WM_DESTROY: {
        // A dialog in runModal's loop also ends the loop when its window goes away without
        // closeDialog. The frame at destruction is saved as the remembered position and size.
        if (!isModeless) loopDone = true;
        RECT frame;
        GetWindowRect(hwnd, &frame);
        settingInfoboxWidth.set(frame.right - frame.left);
        settingInfoboxHeight.set(frame.bottom - frame.top);
        settingInfoboxX.set(frame.left);
        settingInfoboxY.set(frame.top);
        // The page is a child window: it goes with this one and deletes itself.
        page_ = nullptr;
        return TRUE;
    }
    case WM_COMMAND:
        // wParam is compared whole, so only notifications whose high word is 0, such as button
        // clicks, match.
        switch (wParam) {
        case IDCANCEL:
            closeDialog(0);
            return TRUE;
        case IDOK:
            update();
            return TRUE;
        case IDC_PREVIOUS_LINK:
            showPage(advancedMode_, -1);
            return TRUE;
        case IDC_NEXT_LINK:
            showPage(advancedMode_, 1);
            return TRUE;
        case IDC_MODE:
            showPage(!advancedMode_, 0);
            return TRUE;
        case IDC_SCAN_TRACK:
            scanReplayGain();
            return TRUE;
        case IDC_PICTURE_PREVIOUS:
        case IDC_PICTURE_NEXT:
        case IDC_PICTURE_ADD:
        case IDC_PICTURE_REPLACE:
        case IDC_PICTURE_REMOVE:
        case IDC_PICTURE_SAVE:
            pictureCommand(static_cast<int>(wParam));
            return TRUE;
        case IDC_HIDE_SPECIAL:
            settingHideSpecialFields.set(IsDlgButtonChecked(hwnd, IDC_HIDE_SPECIAL) == BST_CHECKED ? 1 : 0);
            showPage(advancedMode_, 0);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}

int showInfoDialog(const char* fileName, HWND parent) {
    // While a modal box runs, every further call returns 1 at once; a null name returns 0.
    if (infoBoxBusy || !fileName) return infoBoxBusy ? 1 : 0;
    const bool modeless = settingModeless.value() != 0;

    WideTextBuffer wideName;
    // On the NT family a local name is resolved to its wide path. URLs, the ANSI mode and names
    // that fail to resolve are converted from ANSI.
    if (!(unicodeEnabled && !isHttpUrl(fileName) && resolveWidePath(fileName, wideName))) wideName.assignFromAnsi(fileName);

    // A box already open for the same file, compared ignoring case, is brought forward instead of
    // a second one being opened.
    for (InfoDialog* open = openInfoWindows; open; open = open->nextOpen) {
        if (open->hwnd && _wcsicmp(reinterpret_cast<const wchar_t*>(open->fileName().data()),
                                   reinterpret_cast<const wchar_t*>(wideName.data())) == 0) {
            ShowWindow(open->hwnd, SW_SHOW);
            SetActiveWindow(open->hwnd);
            return 0;
        }
    }

    std::unique_ptr<InfoDialog> dialog;
    {
        // The playing source is used under the lock, so that the decode thread cannot close or
        // replace it meanwhile; any other file is opened for information only.
        std::unique_ptr<PlaybackLockGuard> lock(new PlaybackLockGuard());
        Source* playing = currentSource.load();
        // The same buffer, or the same name ignoring case, counts as the playing file.
        const bool isPlaying = playing && (fileName == currentFileName.data() || _stricmp(fileName, currentFileName.data()) == 0);
        if (isPlaying) {
            dialog = std::make_unique<InfoDialog>(*playing, wideName.data());
        } else {
            // The lock is released before any other file is opened; only the playing source needs
            // it.
            lock.reset();
            const std::unique_ptr<Source> source(openSource(fileName, OpenPurpose::InfoOnly));
            if (!source) return 0;
            dialog = std::make_unique<InfoDialog>(*source, wideName.data());
        }
    }

    // The object is put on the list before its window exists. On every path out, the unique_ptr or
    // the window's WM_DESTROY deletes it, and its destructor takes it off the list.
    dialog->nextOpen = openInfoWindows;
    openInfoWindows = dialog.get();
    if (modeless) {
        dialog->isModeless = true;
        dialog->ownModalLoop = false;
        // The object is the window's once the window exists; without one it leaves the list, or
        // later calls for this file would find it and do nothing.
        dialog->deleteOnDestroy = false;
        if (createDialogWideOrAnsi(IDD_INFO, parent, dialogRouter, reinterpret_cast<LPARAM>(dialog.get()))) {
            dialog.release()->deleteOnDestroy = true;
        }
        return 0;
    }
    // infoBoxBusy covers the whole modal run. The object is deleted, and so taken off the list,
    // before the flag clears.
    infoBoxBusy = true;
    dialog->runModal(IDD_INFO, parent);
    dialog.reset();
    infoBoxBusy = false;
    return 0;
}

void closeInfoWindows() {
    // Each pass removes the head of the list. Destroying a modeless window deletes its object,
    // whose destructor takes it off the list; a modal one is taken off here and ended through
    // closeDialog.
    while (openInfoWindows) {
        InfoDialog* dialog = openInfoWindows;
        if (dialog->hwnd && dialog->isModeless) {
            DestroyWindow(dialog->hwnd);
        } else {
            // A modal one ends its loop; its caller frees it.
            unlink(dialog);
            if (dialog->hwnd) dialog->closeDialog(0);
        }
    }
}
