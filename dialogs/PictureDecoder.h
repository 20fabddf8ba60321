// Turns an image file's bytes into a bitmap for a window, with the system's own decoders loaded
// at run time (nothing is bundled): GDI+ where the system has it, else OLE's picture loader,
// which reads JPEG, GIF and BMP but not PNG. Only what a window shows is decoded, and only
// within the caps below; the bytes themselves are never changed.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Pictures larger than these are not decoded: a file may hold them, the dialog says it cannot
// show them. 16 MB of image data, and 64 million pixels (8192 x 8192) as the image's own header
// or the decoder reports its size.
constexpr size_t kMaxShownPictureBytes = 16u * 1024 * 1024;
constexpr uint64_t kMaxShownPicturePixels = 64ull * 1024 * 1024;

// A bitmap the decoder made, deleted with its owner.
class PictureBitmap {
public:
    PictureBitmap() = default;
    explicit PictureBitmap(HBITMAP bitmap) : bitmap_(bitmap) {}
    ~PictureBitmap() { reset(); }
    PictureBitmap(PictureBitmap&& other) noexcept : bitmap_(other.bitmap_) { other.bitmap_ = nullptr; }
    PictureBitmap& operator=(PictureBitmap&& other) noexcept {
        if (this != &other) {
            reset();
            bitmap_ = other.bitmap_;
            other.bitmap_ = nullptr;
        }
        return *this;
    }
    PictureBitmap(const PictureBitmap&) = delete;
    PictureBitmap& operator=(const PictureBitmap&) = delete;

    HBITMAP get() const { return bitmap_; }
    void reset() {
        if (bitmap_) DeleteObject(bitmap_);
        bitmap_ = nullptr;
    }

private:
    HBITMAP bitmap_ = nullptr;
};

struct ShownPicture {
    PictureBitmap bitmap;     // the picture scaled to fit the box, proportions kept
    int width = 0;            // of the bitmap
    int height = 0;
    uint32_t imageWidth = 0;  // the picture's own size, as the decoder reads it
    uint32_t imageHeight = 0;
    std::string problem;      // why it cannot be shown; empty when it can
};

// The picture fitted into a box of boxWidth x boxHeight pixels, drawn over `background` (which
// shows through transparent parts).
ShownPicture decodePictureForView(const uint8_t* bytes, size_t count, int boxWidth, int boxHeight, COLORREF background);

// Which decoders decodePictureForView may use: the system's best (the default), or OLE's picture
// loader alone, as on a system without GDI+ (for the tests of that path).
enum class PictureDecoders { Best, OleOnly };
void choosePictureDecoders(PictureDecoders decoders);
