// The "Ogg Vorbis info" dialog the player opens for a file or the playing stream: the file name,
// a summary of each chain link, and the tag editor for the comments of each link, which Update
// writes back through the rewriter (local files only; a stream's tags are read-only). Modal, or
// modeless with one window per file name when the setting "modeless" is on.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "dialogs/DialogWindow.h"
#include "dialogs/PicturePane.h"
#include "dialogs/TagList.h"
#include "util/TextBuffer.h"

class Source;
class TagPage;

class InfoDialog : public DialogWindow {
public:
    // Copies everything it shows from the source, which it never touches again.
    InfoDialog(Source& source, const char16_t* fileName);
    ~InfoDialog() override;

    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void routeMessage(MSG& message) override;

    const WideTextBuffer& fileName() const { return fileName_; }

    InfoDialog* nextOpen = nullptr;

private:
    void initialise();
    void layout(int width, int height);
    void showPage(bool advanced, int step);
    void layoutPage();
    // Takes the page's edits into the current link's tags, when it has any.
    void takePageEdits();
    void update();
    // Measures the file's ReplayGain and puts the track tags of each link into the dialog; Update
    // writes them like any edit.
    void scanReplayGain();
    // A button of the picture pane.
    void pictureCommand(int id);

    struct Link {
        TagList tags;
        // The comments as they were read, for writing back untouched what the dialog's text
        // cannot carry.
        std::vector<std::string> original;
        std::u16string infoText;
    };

    std::vector<Link> links_;
    int currentLink_ = 0;
    WideTextBuffer fileName_;
    HFONT font_ = nullptr;
    bool advancedMode_ = false;
    bool editable_ = false;
    bool r128_ = false;  // an Opus file: a scan gives it an R128 gain
    TagPage* page_ = nullptr;
    bool modified_ = false;
    PicturePane pictures_;
    bool picturesShown_ = false;
    ControlRect infoGroup_, infoText_, fileNameRect_, update_, close_, mode_, chainGroup_, next_, previous_, hide_, scan_;
};

// The record's showInfoDialog slot: 1 when refused because a modal info dialog is open, else 0.
int showInfoDialog(const char* fileName, HWND parent);

// Closes every info window still open; the plug-in calls it before it quits.
void closeInfoWindows();

// The summary of one link, as the info dialog shows it.
std::u16string buildInfoText(Source& source, int link);

// The file name part of a path or URL without its extension: "C:\music\song.ogg" gives "song".
std::u16string fileTitleFromPath(const char16_t* path);
