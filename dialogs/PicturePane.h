// The info dialog's picture pane: the pictures a link's comments carry (METADATA_BLOCK_PICTURE,
// and the older COVERART with COVERARTMIME, which it shows read-only), one at a time with its
// type, description, format and size, the front cover first. Add, Replace and Remove change the
// link's tags, which Update writes like any other edit; Save as writes the image's bytes out as
// they are. The pane works on the info dialog's own controls and never decodes more than the
// picture it shows.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "dialogs/DialogWindow.h"
#include "dialogs/PictureDecoder.h"
#include "dialogs/TagList.h"
#include "picture/PictureBlock.h"

// Whether the tag holds a picture (or the type of a legacy one): the tag pages never show these.
bool isPictureTag(const std::u16string& name);

class PicturePane {
public:
    // The pane's controls in `dialog`; `editable` allows Add, Replace and Remove.
    void attach(HWND dialog, bool editable);
    // Shows the pictures of `tags` (a link was shown or changed): the front cover first, or with
    // `keepPlace` the picture at the same place in the list as before.
    void show(const TagList& tags, bool keepPlace = false);
    // A button of the pane. True when it changed `tags`.
    bool command(int id, TagList& tags);
    // WM_DRAWITEM for the picture's view; false for other controls.
    bool draw(const DRAWITEMSTRUCT& item);
    // Moves the pane's controls by dW to the right (the dialog grew by that much).
    void layout(int dW);

private:
    struct Ref {
        size_t tag = 0;          // the tag that holds the picture
        bool legacy = false;     // COVERART: shown, never changed
        size_t mimeTag = 0;      // its COVERARTMIME, when legacy and hasMime
        bool hasMime = false;
    };

    // The pictures of `tags`, in their order; the shown one is left to the caller.
    void findPictures(const TagList& tags);
    void showCurrent(const TagList& tags);
    void decodeCurrent(const TagList& tags);
    void enableButtons();
    bool addOrReplace(TagList& tags, bool replace);
    void saveAs();

    HWND dialog_ = nullptr;
    bool editable_ = false;
    std::vector<Ref> refs_;
    size_t current_ = 0;
    picture::Picture picture_;    // the shown one, when it could be read
    std::string problem_;         // why the shown one cannot be shown
    ShownPicture shown_;
    std::vector<std::pair<int, ControlRect>> rects_;
};
