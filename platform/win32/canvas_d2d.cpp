// The canvas on Direct2D and DirectWrite: an image canvas is a WIC bitmap
// (premultiplied BGRA, the layout of 0xAARRGGBB in memory) with a Direct2D
// render target at 96 x scale DPI, so that every call takes DIPs.
#include <windows.h>
#include <d2d1.h>
#include <dwrite.h>
#include <wincodec.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/canvas.h"
#include "platform/canvas_recording.h"
#include "platform/win32/canvas_pixels.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/wide_text.h"

namespace {

// COM on the painting thread for the rest of its life.
struct ThreadCom {
    // S_FALSE, given when COM already runs on this thread, counts as success and needs its own
    // CoUninitialize. A thread set up in another mode makes the call fail, and the destructor then
    // leaves that thread's COM alone.
    bool started = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ~ThreadCom() {
        if (started) CoUninitialize();
    }
};

void ensure_com() { thread_local ThreadCom com; }

// One set for the whole process. `mutex` guards the making of the factories and the `formats` map,
// whose entries each hold a reference until canvas_release_fonts.
struct Factories {
    std::mutex mutex;
    ID2D1Factory* d2d = nullptr;
    IDWriteFactory* dwrite = nullptr;
    IWICImagingFactory* wic = nullptr;
    std::map<std::string, IDWriteTextFormat*> formats;
};

// Each pointer is tested on every call, so a factory that could not be made is tried again next
// time. COM is started first because CoCreateInstance needs it on the calling thread. The lock is
// gone on return, so callers that touch `formats` take it themselves.
Factories& factories() {
    static Factories f;
    std::lock_guard<std::mutex> lock(f.mutex);
    ensure_com();
    if (!f.d2d) D2D1CreateFactory(D2D1_FACTORY_TYPE_MULTI_THREADED, __uuidof(ID2D1Factory), nullptr,
                                  reinterpret_cast<void**>(&f.d2d));
    if (!f.dwrite) DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                       reinterpret_cast<IUnknown**>(&f.dwrite));
    if (!f.wic) CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                 reinterpret_cast<void**>(&f.wic));
    return f;
}

// What an image canvas holds beside the Canvas record.
struct D2DImage {
    // Members are destroyed in reverse order, so the brush and the target go before the bitmap
    // they draw on.
    ComPtr<IWICBitmap> bitmap;
    ComPtr<ID2D1RenderTarget> target;
    ComPtr<ID2D1SolidColorBrush> brush;
    // True between BeginDraw and EndDraw; drawing_target sets it and finish_drawing clears it.
    bool drawing = false;
};

// `context` is untyped, so the cast rests on the kind: a recording gives null here, and callers
// take null as nothing to draw on.
D2DImage* image_of(Canvas& c) { return c.kind == CanvasKind::image ? static_cast<D2DImage*>(c.context) : nullptr; }

ID2D1RenderTarget* target_of(Canvas& c) {
    D2DImage* image = image_of(c);
    return image ? image->target.p : nullptr;
}

// The image has a single brush that is recoloured for each call, so the result is good for the
// next drawing call only; do not keep two colours at once.
ID2D1SolidColorBrush* brush_of(Canvas& c, CanvasColor color) {
    D2DImage* image = image_of(c);
    if (!image || !image->brush) return nullptr;
    image->brush->SetColor(D2D1_COLOR_F{color.r, color.g, color.b, color.a});
    return image->brush.p;
}

D2D1_RECT_F rect_of(CanvasRect r) { return D2D1_RECT_F{r.l, r.t, r.r, r.b}; }

// The radius is held to half the shorter side: a 40 x 10 rectangle asked for radius 8 gets 5. A
// rectangle with its edges swapped would give a negative radius, which becomes 0.
D2D1_ROUNDED_RECT rounded(CanvasRect r, float radius) {
    float rad = std::fmin(radius, std::fmin(r.r - r.l, r.b - r.t) / 2);
    if (rad < 0) rad = 0;
    return D2D1_ROUNDED_RECT{rect_of(r), rad, rad};
}

// Ends the drawing so the bitmap can be read; drawing starts again on the next call.
void finish_drawing(D2DImage& image) {
    // Reading twice in a row comes here with no drawing open, and EndDraw must not be called
    // without its BeginDraw.
    if (!image.drawing) return;
    image.target->EndDraw(nullptr, nullptr);
    image.drawing = false;
}

// Direct2D draws only between BeginDraw and EndDraw, so the drawing calls get their target here,
// which opens the drawing when needed. That lets callers mix painting with canvas_pixel or
// canvas_copy_pixels and never open a drawing themselves.
ID2D1RenderTarget* drawing_target(Canvas& c) {
    D2DImage* image = image_of(c);
    if (!image || !image->target) return nullptr;
    if (!image->drawing) {
        image->target->BeginDraw();
        image->drawing = true;
    }
    return image->target.p;
}

// The window's faces ("Segoe UI", "Consolas") come with Windows; a system
// without them (Wine, for one) draws with the nearest installed face.
std::wstring installed_family(IDWriteFactory* dwrite, const std::string& family) {
    const bool mono = family == "Consolas";
    // The null entry stands for the family asked for. "Consolas" is thus tried as itself, then
    // Courier New, Courier and Tahoma; other families as themselves, then Tahoma and Arial.
    const wchar_t* const wanted[] = {nullptr, mono ? L"Courier New" : L"Tahoma", mono ? L"Courier" : L"Arial",
                                     L"Tahoma"};
    std::wstring name = wide_of(family);
    ComPtr<IDWriteFontCollection> fonts;
    if (FAILED(dwrite->GetSystemFontCollection(fonts.out(), FALSE))) return name;
    for (const wchar_t* candidate : wanted) {
        UINT32 index = 0;
        BOOL exists = FALSE;
        if (SUCCEEDED(fonts->FindFamilyName(candidate ? candidate : name.c_str(), &index, &exists)) && exists)
            return candidate ? candidate : name;
    }
    // None of the candidates is installed: take the first family of the collection by its first
    // listed name. If that fails too, the name asked for goes back unchanged.
    ComPtr<IDWriteFontFamily> first;
    ComPtr<IDWriteLocalizedStrings> names;
    wchar_t text[128] = {};
    if (fonts->GetFontFamilyCount() > 0 && SUCCEEDED(fonts->GetFontFamily(0, first.out())) &&
        SUCCEEDED(first->GetFamilyNames(names.out())) && SUCCEEDED(names->GetString(0, text, 128)))
        return text;
    return name;
}

// Gives a borrowed pointer, or null when DirectWrite cannot make the format. factories() must be
// called before the lock is taken, as it locks the same mutex and std::mutex does not nest;
// installed_family is given the factory for the same reason.
IDWriteTextFormat* format_for(const CanvasFont& font) {
    Factories& f = factories();
    std::lock_guard<std::mutex> lock(f.mutex);
    std::string key = std::string(font.family) + "/" + std::to_string(font.size) + "/" + std::to_string(font.weight);
    // A reference to the map's slot, so CreateTextFormat below fills the cache directly. A slot
    // left null is tried again on the next call.
    IDWriteTextFormat*& format = f.formats[key];
    if (!format && f.dwrite)
        f.dwrite->CreateTextFormat(installed_family(f.dwrite, font.family).c_str(), nullptr, static_cast<DWRITE_FONT_WEIGHT>(font.weight),
                                   DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, font.size, L"en-us", &format);
    return format;
}

// A layout of the text in a box; wrapping breaks at words, then inside a word too long for a line.
bool make_layout(const std::string& utf8, const CanvasFont& font, float width, float height, bool wrap,
                 ComPtr<IDWriteTextLayout>& layout) {
    IDWriteTextFormat* format = format_for(font);
    IDWriteFactory* dwrite = factories().dwrite;
    if (!format || !dwrite) return false;
    std::wstring text = wide_of(utf8);
    if (FAILED(dwrite->CreateTextLayout(text.c_str(), static_cast<UINT32>(text.size()), format, width, height,
                                        layout.out())))
        return false;
    // No wrapping is set on the layout and not on the format, which is shared by all texts of the
    // same font. Where the system refuses the emergency break, plain word wrapping takes its
    // place.
    if (!wrap) layout->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    else if (FAILED(layout->SetWordWrapping(DWRITE_WORD_WRAPPING_EMERGENCY_BREAK)))
        layout->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP);
    return true;
}

DWRITE_TEXT_METRICS metrics_of(IDWriteTextLayout* layout) {
    // Zeroed first, so a failed GetMetrics reads as a text of no size.
    DWRITE_TEXT_METRICS m{};
    layout->GetMetrics(&m);
    return m;
}

// One line that ends in an ellipsis when it does not fit.
void trim_with_ellipsis(IDWriteTextLayout* layout, const CanvasFont& font) {
    IDWriteFactory* dwrite = factories().dwrite;
    IDWriteTextFormat* format = format_for(font);
    ComPtr<IDWriteInlineObject> sign;
    // Without a sign the layout stays untrimmed, and canvas_draw_text's clip simply cuts the line
    // at the box.
    if (!dwrite || !format || FAILED(dwrite->CreateEllipsisTrimmingSign(format, sign.out()))) return;
    DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
    // The layout takes its own reference to the sign, so ours may go at the end of this function.
    layout->SetTrimming(&trimming, sign.p);
}

// Any value other than centre and trailing is drawn as leading.
DWRITE_TEXT_ALIGNMENT alignment_of(int32_t align) {
    if (align == ALIGN_CENTRE) return DWRITE_TEXT_ALIGNMENT_CENTER;
    return align == ALIGN_TRAILING ? DWRITE_TEXT_ALIGNMENT_TRAILING : DWRITE_TEXT_ALIGNMENT_LEADING;
}

}  // namespace

// The old content is closed before the size is checked, so after a failure `c` is an empty canvas
// and not the earlier image. `error` is written only on failure.
bool canvas_open_image(Canvas& c, int32_t width_px, int32_t height_px, float scale, std::string& error) {
    canvas_close(c);
    if (width_px < 1 || height_px < 1) {
        error = "the image size must be at least 1 x 1 pixels";
        return false;
    }
    Factories& f = factories();
    if (!f.d2d || !f.wic) {
        error = "Direct2D or the Windows Imaging Component is not available";
        return false;
    }
    auto* image = new D2DImage;
    D2D1_RENDER_TARGET_PROPERTIES props{};
    props.type = D2D1_RENDER_TARGET_TYPE_DEFAULT;
    props.pixelFormat = D2D1_PIXEL_FORMAT{DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED};
    // 96 DPI is one pixel per DIP: at scale 1.5 the target has 144 DPI, and a rectangle 100 DIPs
    // wide covers 150 pixels. The bitmap size is given in pixels and does not grow with the scale.
    props.dpiX = props.dpiY = 96.0f * scale;
    HRESULT hr = f.wic->CreateBitmap(static_cast<UINT>(width_px), static_cast<UINT>(height_px),
                                     GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, image->bitmap.out());
    // Only a starting colour; brush_of sets the real one before each use.
    const D2D1_COLOR_F black{0, 0, 0, 1};
    if (SUCCEEDED(hr)) hr = f.d2d->CreateWicBitmapRenderTarget(image->bitmap.p, &props, image->target.out());
    if (SUCCEEDED(hr)) hr = image->target->CreateSolidColorBrush(&black, nullptr, image->brush.out());
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
        error = std::string("cannot make the image: Direct2D answered ") + code;
        // Its ComPtr members release whatever was made before the failing step.
        delete image;
        return false;
    }
    c.kind = CanvasKind::image;
    c.context = image;
    // Borrowed: the D2DImage owns the bitmap, so `surface` is valid only until canvas_close.
    c.surface = image->bitmap.p;
    c.scale = scale;
    c.width_px = width_px;
    c.height_px = height_px;
    return true;
}

// No Direct2D object is made: `context` stays as canvas_close reset it, and the drawing functions
// test the kind before they look for a target.
void canvas_open_recording(Canvas& c, int32_t width_px, int32_t height_px, float scale) {
    canvas_close(c);
    c.kind = CanvasKind::recording;
    c.scale = scale;
    c.width_px = width_px;
    c.height_px = height_px;
}

// Clips still open are popped first, since Direct2D wants every pushed clip popped before EndDraw.
// The reset at the end also drops what a recording holds.
void canvas_close(Canvas& c) {
    if (D2DImage* image = image_of(c)) {
        while (!c.clips.empty()) canvas_pop_clip(c);
        finish_drawing(*image);
        delete image;
    }
    c = Canvas{};
}

// Changes how later DIPs map to pixels; the bitmap keeps its size in pixels. target_of is used
// because neither call needs an open drawing. A recording only notes the new scale.
void canvas_set_scale(Canvas& c, float scale) {
    c.scale = scale;
    if (ID2D1RenderTarget* t = target_of(c)) {
        t->SetDpi(96.0f * scale, 96.0f * scale);
        D2D1_MATRIX_3X2_F identity{1, 0, 0, 1, 0, 0};
        t->SetTransform(&identity);
    }
}

// Each step runs only if all before it succeeded, so the first failure falls through to the one
// error message.
bool canvas_write_png(Canvas& c, const std::string& path, std::string& error) {
    D2DImage* image = image_of(c);
    if (!image) {
        error = "only an image can be written as PNG";
        return false;
    }
    finish_drawing(*image);
    IWICImagingFactory* wic = factories().wic;
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapEncoder> encoder;
    ComPtr<IWICBitmapFrameEncode> frame;
    ComPtr<IPropertyBag2> options;
    // The bitmap is premultiplied, while PNG stores straight alpha, so the frame asks for the
    // format without premultiplication.
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    HRESULT hr = wic->CreateStream(stream.out());
    if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(wide_of(path).c_str(), GENERIC_WRITE);
    if (SUCCEEDED(hr)) hr = wic->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out());
    if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.p, WICBitmapEncoderNoCache);
    if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.out(), options.out());
    if (SUCCEEDED(hr)) hr = frame->Initialize(options.p);
    if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(c.width_px), static_cast<UINT>(c.height_px));
    if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
    if (SUCCEEDED(hr)) hr = frame->WriteSource(image->bitmap.p, nullptr);
    // The frame must be committed before its encoder, which then completes the file.
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    if (FAILED(hr)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Gives 0 outside the image and on failure, the same value as a fully transparent pixel. It ends
// the open drawing, so reading many pixels between drawing calls is costly; canvas_copy_pixels
// takes them in one go.
uint32_t canvas_pixel(Canvas& c, int32_t x, int32_t y) {
    D2DImage* image = image_of(c);
    if (!image || x < 0 || y < 0 || x >= c.width_px || y >= c.height_px) return 0;
    finish_drawing(*image);
    WICRect one{x, y, 1, 1};
    ComPtr<IWICBitmapLock> lock;
    if (FAILED(image->bitmap->Lock(&one, WICBitmapLockRead, lock.out()))) return 0;
    UINT size = 0;
    BYTE* data = nullptr;
    uint32_t pixel = 0;
    // The bytes lie as blue, green, red, alpha: 10 20 30 FF in memory reads as 0xFF302010 on a
    // little-endian machine.
    if (SUCCEEDED(lock->GetDataPointer(&size, &data)) && data && size >= 4) std::memcpy(&pixel, data, 4);
    return pixel;
}

bool canvas_copy_pixels(Canvas& c, std::vector<uint32_t>& pixels) {
    D2DImage* image = image_of(c);
    if (!image) return false;
    finish_drawing(*image);
    WICRect all{0, 0, c.width_px, c.height_px};
    ComPtr<IWICBitmapLock> lock;
    UINT stride = 0, size = 0;
    BYTE* data = nullptr;
    if (FAILED(image->bitmap->Lock(&all, WICBitmapLockRead, lock.out())) || FAILED(lock->GetStride(&stride)) ||
        FAILED(lock->GetDataPointer(&size, &data)) || !data)
        return false;
    const size_t row = static_cast<size_t>(c.width_px);
    // Resized only after the lock has succeeded, so on failure the caller's pixels stay as they
    // were.
    pixels.resize(row * static_cast<size_t>(c.height_px));
    // Row by row, because the bitmap's stride counts bytes and may include padding, while `pixels`
    // is packed: its row y starts at element y * width.
    for (int32_t y = 0; y < c.height_px; ++y) std::memcpy(&pixels[y * row], data + y * stride, row * 4);
    return true;
}

void canvas_clear(Canvas& c, CanvasColor color) {
    if (c.kind == CanvasKind::recording) return (void)canvas_record(c, CanvasOpKind::clear, {}, color);
    if (ID2D1RenderTarget* t = drawing_target(c)) {
        D2D1_COLOR_F fill{color.r, color.g, color.b, color.a};
        t->Clear(&fill);
    }
}

void canvas_fill_rect(Canvas& c, CanvasRect rect, CanvasColor color, float radius) {
    if (c.kind == CanvasKind::recording) {
        canvas_record(c, CanvasOpKind::fill_rect, rect, color).radius = radius;
        return;
    }
    ID2D1RenderTarget* t = drawing_target(c);
    if (!t) return;
    if (radius > 0) t->FillRoundedRectangle(rounded(rect, radius), brush_of(c, color));
    else t->FillRectangle(rect_of(rect), brush_of(c, color));
}

// Direct2D centres the stroke on the edge: with width 1, a left edge at 10 is painted from 9.5 to
// 10.5. Callers that want crisp lines must allow for that.
void canvas_stroke_rect(Canvas& c, CanvasRect rect, CanvasColor color, float radius, float width) {
    if (c.kind == CanvasKind::recording) {
        CanvasOp& op = canvas_record(c, CanvasOpKind::stroke_rect, rect, color);
        op.radius = radius;
        op.width = width;
        return;
    }
    ID2D1RenderTarget* t = drawing_target(c);
    if (!t) return;
    if (radius > 0) t->DrawRoundedRectangle(rounded(rect, radius), brush_of(c, color), width, nullptr);
    else t->DrawRectangle(rect_of(rect), brush_of(c, color), width, nullptr);
}

void canvas_ellipse(Canvas& c, float cx, float cy, float radius, CanvasColor color, bool filled, float width) {
    if (c.kind == CanvasKind::recording) {
        // The record's rectangle holds the centre and twice the radius, not edges: centre (10, 20)
        // with radius 4 is kept as {10, 20, 4, 4}.
        CanvasOp& op = canvas_record(c, CanvasOpKind::ellipse, {cx, cy, radius, radius}, color);
        op.width = filled ? 0 : width;
        op.filled = filled;
        return;
    }
    ID2D1RenderTarget* t = drawing_target(c);
    if (!t) return;
    D2D1_ELLIPSE e{D2D1_POINT_2F{cx, cy}, radius, radius};
    if (filled) t->FillEllipse(e, brush_of(c, color));
    else t->DrawEllipse(e, brush_of(c, color), width, nullptr);
}

void canvas_line(Canvas& c, float x1, float y1, float x2, float y2, CanvasColor color, float width) {
    if (c.kind == CanvasKind::recording) {
        // Here the rectangle carries the two end points, so its right may be less than its left.
        canvas_record(c, CanvasOpKind::line, {x1, y1, x2, y2}, color).width = width;
        return;
    }
    if (ID2D1RenderTarget* t = drawing_target(c))
        t->DrawLine(D2D1_POINT_2F{x1, y1}, D2D1_POINT_2F{x2, y2}, brush_of(c, color), width, nullptr);
}

// `clips` follows the stack of open clips for images and recordings alike; canvas_pop_clip and
// canvas_close rely on it to keep pushes and pops paired.
void canvas_push_clip(Canvas& c, CanvasRect rect) {
    c.clips.push_back(rect);
    if (c.kind == CanvasKind::recording) return (void)canvas_record(c, CanvasOpKind::push_clip, rect, {});
    if (ID2D1RenderTarget* t = drawing_target(c)) t->PushAxisAlignedClip(rect_of(rect), D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
}

void canvas_pop_clip(Canvas& c) {
    // A pop without a push stops here and never reaches Direct2D.
    if (c.clips.empty()) return;
    c.clips.pop_back();
    if (c.kind == CanvasKind::recording) return (void)canvas_record(c, CanvasOpKind::pop_clip, {}, {});
    if (ID2D1RenderTarget* t = drawing_target(c)) t->PopAxisAlignedClip();
}

void canvas_draw_text(Canvas& c, const std::string& utf8, CanvasRect rect, const CanvasFont& font,
                      CanvasColor color, int32_t align, bool wrap, bool top) {
    if (c.kind == CanvasKind::recording) return record_text(c, utf8, rect, font, color, align, wrap, top);
    ID2D1RenderTarget* t = drawing_target(c);
    if (!t || utf8.empty()) return;
    // At least 1 DIP each way, so an empty or inverted rectangle still gives the layout a valid
    // box.
    float w = std::fmax(rect.r - rect.l, 1.0f), h = std::fmax(rect.b - rect.t, 1.0f);
    ComPtr<IDWriteTextLayout> layout;
    if (!make_layout(utf8, font, w, h, wrap, layout)) return;
    if (!wrap) trim_with_ellipsis(layout.p, font);
    layout->SetTextAlignment(alignment_of(align));
    float text_h = metrics_of(layout.p).height;
    // Centred by hand from the measured height: in a box from 10 to 40, a text 16 high starts at
    // 17. A text 50 high starts at 0 and loses 10 at both top and bottom to the clip.
    float y = top ? rect.t : rect.t + (h - text_h) / 2;
    // Pushed and popped within this call, so it is not entered in `clips`.
    t->PushAxisAlignedClip(D2D1_RECT_F{rect.l, rect.t, rect.l + w, rect.t + h}, D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
    t->DrawTextLayout(D2D1_POINT_2F{rect.l, y}, layout.p, brush_of(c, color), D2D1_DRAW_TEXT_OPTIONS_NONE);
    t->PopAxisAlignedClip();
}

// Measured on one unwrapped line in a box far wider than any label. Trailing spaces count, so
// widths of adjoining pieces can be added up. 0 when nothing can be measured.
float canvas_text_width(Canvas& c, const std::string& utf8, const CanvasFont& font) {
    if (c.kind == CanvasKind::recording) return recorded_text_width(utf8, font);
    ComPtr<IDWriteTextLayout> layout;
    if (!image_of(c) || !make_layout(utf8, font, 1e6f, 1e6f, false, layout)) return 0;
    return metrics_of(layout.p).widthIncludingTrailingWhitespace;
}

// Uses the same wrapping as canvas_draw_text with `wrap`, so the height fits a box of the same
// width.
float canvas_text_height(Canvas& c, const std::string& utf8, const CanvasFont& font, float max_width) {
    if (c.kind == CanvasKind::recording) return recorded_text_height(utf8, font, max_width);
    ComPtr<IDWriteTextLayout> layout;
    if (!image_of(c) || !make_layout(utf8, font, std::fmax(max_width, 1.0f), 1e6f, true, layout)) return 0;
    return metrics_of(layout.p).height;
}

// format_for hands out borrowed pointers, so no thread may be laying out text while this runs. The
// map is emptied as well, and the next text makes its formats anew.
void canvas_release_fonts() {
    Factories& f = factories();
    std::lock_guard<std::mutex> lock(f.mutex);
    for (auto& [key, format] : f.formats)
        if (format) format->Release();
    f.formats.clear();
}
