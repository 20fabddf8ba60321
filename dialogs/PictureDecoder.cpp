/*
 * Turns picture bytes into a bitmap scaled to fit a box, using system decoders loaded for each
 * call and freed after it. decodePictureForView first refuses what it will not try: an empty box,
 * bytes above kMaxShownPictureBytes, a header readImageFacts cannot place, or too many pixels by
 * that header. It then tries GDI+, and falls back to OLE's picture loader only when GDI+ cannot be
 * bound or started, or at once when choosePictureDecoders has picked OleOnly. Both decoders copy
 * the bytes into an HGLOBAL stream, draw into a Canvas filled with the background colour, and fill
 * the same ShownPicture fields or set its problem.
 */
#include "dialogs/PictureDecoder.h"

#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>

#include <cstring>

#include "picture/PictureBlock.h"
#include "util/LibraryEntry.h"

namespace {

// Read by every later decode until choosePictureDecoders changes it.
PictureDecoders allowedDecoders = PictureDecoders::Best;

// A system library loaded for one decode and released after it.
class Library {
public:
    // A library that cannot be loaded leaves a null module, which get() reports and the destructor
    // skips.
    explicit Library(const char* name) : module_(LoadLibraryA(name)) {}
    ~Library() {
        if (module_) FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

// A COM interface pointer released when it goes.
template <typename Interface>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() {
        if (p) p->Release();
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    // Filled through &p by the call that creates the interface; null means there is nothing to
    // release.
    Interface* p = nullptr;
};

// A stream over a copy of the bytes, from ole32 (loaded for the decode).
bool makeStream(const Library& ole, const uint8_t* bytes, size_t count, ComRef<IStream>& stream) {
    using CreateStream = HRESULT(WINAPI*)(HGLOBAL, BOOL, LPSTREAM*);
    CreateStream create = nullptr;
    if (!ole.get() || !bindLibraryEntry(ole.get(), "CreateStreamOnHGlobal", create)) return false;
    // GlobalAlloc is given at least one byte, so an empty picture still gets a block to hand to
    // the stream.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, count ? count : 1);
    if (!memory) return false;
    void* at = GlobalLock(memory);
    if (!at) {
        GlobalFree(memory);
        return false;
    }
    std::memcpy(at, bytes, count);
    GlobalUnlock(memory);
    // With TRUE the stream frees the memory when it is released, so only a failed create leaves it
    // to be freed here.
    if (FAILED(create(memory, TRUE, &stream.p)) || !stream.p) {
        GlobalFree(memory);
        return false;
    }
    return true;
}

// The size a picture of width x height takes in the box, proportions kept, at least 1 x 1.
SIZE fitted(uint32_t width, uint32_t height, int boxWidth, int boxHeight) {
    // The side that limits the fit keeps the box's length and the other is scaled, compared in 64
    // bits before any division. For 800 x 600 in a 200 x 200 box, 160000 > 120000, so the height
    // becomes 200 * 600 / 800 = 150 and the result is 200 x 150. Both callers pass non-zero
    // picture sizes, so neither division is by zero.
    SIZE size{boxWidth, boxHeight};
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(boxHeight) >
        static_cast<uint64_t>(height) * static_cast<uint64_t>(boxWidth)) {
        size.cy = static_cast<LONG>(static_cast<uint64_t>(boxWidth) * height / width);
    } else {
        size.cx = static_cast<LONG>(static_cast<uint64_t>(boxHeight) * width / height);
    }
    // A very thin picture can scale to 0 on one side: 10000 x 1 in a 200 x 200 box gives 200 x 0,
    // raised here to 200 x 1.
    if (size.cx < 1) size.cx = 1;
    if (size.cy < 1) size.cy = 1;
    return size;
}

// Both sides arrive as 64-bit values, so two 32-bit sizes cannot overflow the product.
bool tooManyPixels(uint64_t width, uint64_t height) {
    return width * height > kMaxShownPicturePixels;
}

// A 32-bit bitmap of the given size, filled with the background and selected into a memory
// device context for drawing; the bitmap is the caller's once drawn.
class Canvas {
public:
    Canvas(int width, int height, COLORREF background) {
        dc_ = CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        // A negative height makes the section top-down, so its first row is the top of the
        // picture.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bitmap_ = PictureBitmap(CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        // When the DC or the section is missing nothing is selected and ready() reports false; the
        // destructor still deletes the DC.
        if (!dc_ || !bitmap_.get()) return;
        previous_ = SelectObject(dc_, bitmap_.get());
        RECT all{0, 0, width, height};
        HBRUSH brush = CreateSolidBrush(background);
        FillRect(dc_, &all, brush);
        DeleteObject(brush);
    }
    ~Canvas() {
        if (dc_ && previous_) SelectObject(dc_, previous_);
        if (dc_) DeleteDC(dc_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    bool ready() const { return dc_ && bitmap_.get(); }
    HDC dc() const { return dc_; }
    // The bitmap is put back out of the DC before it is handed over, since a bitmap selected into
    // one DC cannot be selected into another, as the pane's draw does; afterwards the destructor
    // has nothing to deselect.
    PictureBitmap take() {
        if (dc_ && previous_) SelectObject(dc_, previous_);
        previous_ = nullptr;
        return std::move(bitmap_);
    }

private:
    HDC dc_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    PictureBitmap bitmap_;
};

// GDI+'s flat entries, as the library exports them.
struct GdiPlusStartupInput {
    UINT32 version = 1;
    void* debugEventCallback = nullptr;
    BOOL suppressBackgroundThread = FALSE;
    BOOL suppressExternalCodecs = FALSE;
};
using GdiPlusStatus = int;
struct GpImage;
struct GpGraphics;
// Every entry is bound by name at run time; bind fails if any one of them is missing, and the
// caller then treats GDI+ as absent.
struct GdiPlus {
    GdiPlusStatus(WINAPI* startup)(ULONG_PTR*, const GdiPlusStartupInput*, void*) = nullptr;
    void(WINAPI* shutdown)(ULONG_PTR) = nullptr;
    GdiPlusStatus(WINAPI* loadImageFromStream)(IStream*, GpImage**) = nullptr;
    GdiPlusStatus(WINAPI* disposeImage)(GpImage*) = nullptr;
    GdiPlusStatus(WINAPI* getImageWidth)(GpImage*, UINT*) = nullptr;
    GdiPlusStatus(WINAPI* getImageHeight)(GpImage*, UINT*) = nullptr;
    GdiPlusStatus(WINAPI* createFromHdc)(HDC, GpGraphics**) = nullptr;
    GdiPlusStatus(WINAPI* deleteGraphics)(GpGraphics*) = nullptr;
    GdiPlusStatus(WINAPI* setInterpolationMode)(GpGraphics*, int) = nullptr;
    GdiPlusStatus(WINAPI* drawImageRectI)(GpGraphics*, GpImage*, INT, INT, INT, INT) = nullptr;

    bool bind(HMODULE library) {
        return library && bindLibraryEntry(library, "GdiplusStartup", startup) && bindLibraryEntry(library, "GdiplusShutdown", shutdown) &&
               bindLibraryEntry(library, "GdipLoadImageFromStream", loadImageFromStream) &&
               bindLibraryEntry(library, "GdipDisposeImage", disposeImage) &&
               bindLibraryEntry(library, "GdipGetImageWidth", getImageWidth) &&
               bindLibraryEntry(library, "GdipGetImageHeight", getImageHeight) &&
               bindLibraryEntry(library, "GdipCreateFromHDC", createFromHdc) &&
               bindLibraryEntry(library, "GdipDeleteGraphics", deleteGraphics) &&
               bindLibraryEntry(library, "GdipSetInterpolationMode", setInterpolationMode) &&
               bindLibraryEntry(library, "GdipDrawImageRectI", drawImageRectI);
    }
};
// The value of GDI+'s InterpolationModeHighQualityBicubic.
constexpr int kHighQualityBicubic = 7;

// Decodes with GDI+; false when the system has no GDI+ (the caller then tries OLE).
bool decodeWithGdiPlus(const uint8_t* bytes, size_t count, int boxWidth, int boxHeight, COLORREF background,
                       ShownPicture& shown) {
    // Returns true once GDI+ has been bound and started, even when the picture then fails, so the
    // caller does not retry with OLE; the outcome is in shown.
    const Library library("GDIPLUS.DLL");
    GdiPlus api;
    if (!api.bind(library.get())) return false;
    const Library ole("OLE32.DLL");
    ComRef<IStream> stream;
    // A stream that cannot be made counts as out of memory and ends the attempt without falling
    // back to OLE.
    if (!makeStream(ole, bytes, count, stream)) {
        shown.problem = "out of memory";
        return true;
    }
    ULONG_PTR token = 0;
    const GdiPlusStartupInput input;
    // A failed startup is handled like a missing GDI+, so decodePictureForView falls back to OLE;
    // the stream goes with its ComRef.
    if (api.startup(&token, &input, nullptr) != 0) return false;
    GpImage* image = nullptr;
    if (api.loadImageFromStream(stream.p, &image) != 0 || !image) {
        shown.problem = "the system cannot decode it";
    } else {
        UINT width = 0, height = 0;
        api.getImageWidth(image, &width);
        api.getImageHeight(image, &height);
        // A zero side would make fitted divide by zero, and the decoder's own size is checked
        // against the pixel cap again, independently of the header's.
        if (width == 0 || height == 0) {
            shown.problem = "the system cannot decode it";
        } else if (tooManyPixels(width, height)) {
            shown.problem = "too many pixels";
        } else {
            const SIZE size = fitted(width, height, boxWidth, boxHeight);
            Canvas canvas(size.cx, size.cy, background);
            GpGraphics* graphics = nullptr;
            // GDI+ draws over the background the canvas was filled with, so transparent parts show
            // that colour.
            if (canvas.ready() && api.createFromHdc(canvas.dc(), &graphics) == 0 && graphics) {
                api.setInterpolationMode(graphics, kHighQualityBicubic);
                const bool drawn = api.drawImageRectI(graphics, image, 0, 0, size.cx, size.cy) == 0;
                api.deleteGraphics(graphics);
                if (drawn) {
                    shown.bitmap = canvas.take();
                    shown.width = size.cx;
                    shown.height = size.cy;
                    shown.imageWidth = width;
                    shown.imageHeight = height;
                } else {
                    shown.problem = "the system cannot decode it";
                }
            } else {
                shown.problem = "out of memory";
            }
        }
        api.disposeImage(image);
    }
    // The stream is released before GDI+ shuts down, and the pointer is cleared so the ComRef's
    // destructor does not release it a second time.
    stream.p->Release();
    stream.p = nullptr;
    api.shutdown(token);
    return true;
}

// Decodes JPEG, GIF and BMP with OLE's picture loader.
void decodeWithOle(const uint8_t* bytes, size_t count, const std::string& mime, int boxWidth, int boxHeight,
                   COLORREF background, ShownPicture& shown) {
    // PNG is refused before anything is loaded, since OLE's picture loader cannot read it.
    if (mime == "image/png") {
        shown.problem = "this system cannot show PNG pictures";
        return;
    }
    const Library ole("OLE32.DLL");
    const Library automation("OLEAUT32.DLL");
    using LoadPicture = HRESULT(WINAPI*)(LPSTREAM, LONG, BOOL, REFIID, LPVOID*);
    LoadPicture load = nullptr;
    ComRef<IStream> stream;
    if (!automation.get() || !bindLibraryEntry(automation.get(), "OleLoadPicture", load) ||
        !makeStream(ole, bytes, count, stream)) {
        shown.problem = "the system cannot decode it";
        return;
    }
    ComRef<IPicture> picture;
    // The byte count is passed as the stream's size; the IPicture comes back in picture.p and is
    // released by its ComRef.
    if (FAILED(load(stream.p, static_cast<LONG>(count), FALSE, IID_IPicture, reinterpret_cast<void**>(&picture.p))) ||
        !picture.p) {
        shown.problem = "the system cannot decode it";
        return;
    }
    // The picture's size in pixels is that of the bitmap it made.
    OLE_HANDLE handle = 0;
    BITMAP info{};
    // The size in pixels comes from the bitmap behind the picture's handle; a top-down bitmap
    // reports a negative height, so only zero is refused here and the absolute value is used
    // below.
    if (FAILED(picture.p->get_Handle(&handle)) ||
        !GetObjectW(reinterpret_cast<HGDIOBJ>(static_cast<UINT_PTR>(handle)), sizeof info, &info) || info.bmWidth <= 0 ||
        info.bmHeight == 0) {
        shown.problem = "the system cannot decode it";
        return;
    }
    const uint32_t width = static_cast<uint32_t>(info.bmWidth);
    const uint32_t height = static_cast<uint32_t>(info.bmHeight < 0 ? -info.bmHeight : info.bmHeight);
    // Render takes its source rectangle in HIMETRIC units, so the picture's own size is read in
    // those.
    OLE_XSIZE_HIMETRIC metricWidth = 0;
    OLE_YSIZE_HIMETRIC metricHeight = 0;
    picture.p->get_Width(&metricWidth);
    picture.p->get_Height(&metricHeight);
    const SIZE size = fitted(width, height, boxWidth, boxHeight);
    Canvas canvas(size.cx, size.cy, background);
    // The source starts at the bottom edge with a negative height because HIMETRIC runs upward,
    // which draws the picture the right way up while scaling it to the fitted size.
    if (!canvas.ready() || FAILED(picture.p->Render(canvas.dc(), 0, 0, size.cx, size.cy, 0, metricHeight, metricWidth,
                                                     -metricHeight, nullptr))) {
        shown.problem = "the system cannot decode it";
        return;
    }
    shown.bitmap = canvas.take();
    shown.width = size.cx;
    shown.height = size.cy;
    shown.imageWidth = width;
    shown.imageHeight = height;
}

}  // namespace

void choosePictureDecoders(PictureDecoders decoders) {
    allowedDecoders = decoders;
}

ShownPicture decodePictureForView(const uint8_t* bytes, size_t count, int boxWidth, int boxHeight, COLORREF background) {
    ShownPicture shown;
    // An empty or negative box is refused before any work, so fitted always gets positive sides.
    if (boxWidth <= 0 || boxHeight <= 0) {
        shown.problem = "no room to show it";
        return shown;
    }
    if (count > kMaxShownPictureBytes) {
        shown.problem = "too large";
        return shown;
    }
    // The image's own header says what it is and how big, before anything is decoded.
    const picture::ImageFacts facts = picture::readImageFacts(bytes, count);
    // An empty MIME type means the header matched none of the four formats; a known format with a
    // bad header is reported with readImageFacts' own problem text.
    if (facts.mime.empty()) {
        shown.problem = "not a JPEG, PNG, GIF or BMP picture";
        return shown;
    }
    if (!facts.problem.empty()) {
        shown.problem = facts.problem;
        return shown;
    }
    // The header's size is checked before any decoder runs, so an oversized picture never reaches
    // the system decoders.
    if (tooManyPixels(facts.width, facts.height)) {
        shown.problem = "too many pixels";
        return shown;
    }
    // With OleOnly, or when GDI+ is missing or will not start, OLE decodes; otherwise GDI+'s
    // result stands, success or not.
    if (allowedDecoders == PictureDecoders::Best && decodeWithGdiPlus(bytes, count, boxWidth, boxHeight, background, shown)) {
        return shown;
    }
    decodeWithOle(bytes, count, facts.mime, boxWidth, boxHeight, background, shown);
    return shown;
}
