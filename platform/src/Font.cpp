// Text through FreeType. Faces load once and stay for the life of the process;
// one mutex serialises all use of the library and its faces.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "SurfaceInternal.h"
#include "platform/Surface.h"
#include "platform/TextCodec.h"

namespace platform {
namespace {

// Cell height used when FontSpec.pixelHeight is 0. kMaxPixelHeight caps the absolute requested
// height.
constexpr int kDefaultCellHeight = 14;
constexpr int kMaxPixelHeight = 1024;

const char* const kFontDirs[] = {
    "/usr/share/fonts/truetype/liberation2/",
    "/usr/share/fonts/truetype/liberation/",
};
const char* const kDejaVuDir = "/usr/share/fonts/truetype/dejavu/";

// Faces tried, in order, for characters the chosen font lacks (Chinese debug
// lines need one of the CJK ones).
const char* const kFallbackFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
};

bool fileExists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

enum class Family { Sans, Serif, Mono };

// Matching is exact after ASCII lowercasing, so "Times New Roman" and "TIMES" are Serif while
// "Times Roman" falls to Sans.
Family familyOf(const std::string& face) {
    std::string f;
    for (char c : face) f.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    if (f == "times new roman" || f == "times" || f == "liberation serif" || f == "serif") {
        return Family::Serif;
    }
    if (f == "courier new" || f == "courier" || f == "liberation mono" || f == "monospace") {
        return Family::Mono;
    }
    return Family::Sans;  // Arial, "Liberation Sans" and every face we do not know
}

std::string findFontFile(Family family, bool bold) {
    // Both arrays are indexed by the Family value, so their order must follow the enum: Sans,
    // Serif, Mono.
    static const char* const liberation[] = {"LiberationSans", "LiberationSerif", "LiberationMono"};
    static const char* const dejavu[] = {"DejaVuSans", "DejaVuSerif", "DejaVuSansMono"};
    const int i = int(family);
    for (const char* dir : kFontDirs) {
        const std::string path =
            std::string(dir) + liberation[i] + (bold ? "-Bold.ttf" : "-Regular.ttf");
        if (fileExists(path)) return path;
    }
    // DejaVu names its regular file without a suffix ("DejaVuSans.ttf") but its bold one with
    // "-Bold". An empty result means no file was found.
    const std::string path = std::string(kDejaVuDir) + dejavu[i] + (bold ? "-Bold.ttf" : ".ttf");
    return fileExists(path) ? path : std::string();
}

struct FaceEntry {
    FT_Face face = nullptr;
    FT_F26Dot6 size = 0;  // em size currently set, 26.6 pixels
};

struct FontSystem {
    std::mutex mutex;
    FT_Library library = nullptr;
    bool libraryFailed = false;
    std::map<std::pair<int, bool>, std::string> files;  // (family, bold) -> path
    std::map<std::string, FaceEntry> faces;             // path -> face (null face: failed)
    std::vector<std::string> fallbacks;
    bool fallbacksKnown = false;

    std::string fileForLocked(const FontSpec& spec) {
        const auto key = std::make_pair(int(familyOf(spec.face)), spec.bold);
        auto it = files.find(key);
        if (it == files.end()) {
            // A miss is cached too, empty path included, so the font directories are probed once
            // per family and weight. The key is the family rather than the face name, so every
            // unknown face shares the Sans entry.
            it = files.emplace(key, findFontFile(familyOf(spec.face), spec.bold)).first;
        }
        return it->second;
    }

    FaceEntry* faceLocked(const std::string& path) {
        if (path.empty()) return nullptr;
        // Initialisation is tried once. A failure is remembered, and every later call returns null
        // without retrying.
        if (library == nullptr && !libraryFailed) libraryFailed = FT_Init_FreeType(&library) != 0;
        if (library == nullptr) return nullptr;
        auto it = faces.find(path);
        if (it == faces.end()) {
            FaceEntry entry;
            if (FT_New_Face(library, path.c_str(), 0, &entry.face) != 0) entry.face = nullptr;
            // A face without a Unicode charmap is dropped, since glyphs are looked up by code
            // point.
            if (entry.face != nullptr && FT_Select_Charmap(entry.face, FT_ENCODING_UNICODE) != 0) {
                FT_Done_Face(entry.face);
                entry.face = nullptr;
            }
            // Failures are stored as a null face, so a bad file is opened only once; the caller
            // sees null either way.
            it = faces.emplace(path, entry).first;
        }
        return it->second.face != nullptr ? &it->second : nullptr;
    }

    const std::vector<std::string>& fallbacksLocked() {
        // Only existence is checked here, once. Opening each fallback is left to faceLocked, when
        // a character needs it.
        if (!fallbacksKnown) {
            for (const char* f : kFallbackFiles) {
                if (fileExists(f)) fallbacks.emplace_back(f);
            }
            fallbacksKnown = true;
        }
        return fallbacks;
    }
};

FontSystem& fonts() {
    static FontSystem* f = new FontSystem;  // faces live as long as the process
    return *f;
}

bool setSize(FaceEntry& e, FT_F26Dot6 em) {
    // Skipping an unchanged size matters because primary and fallback faces are shared by every
    // call. Example: a 14-pixel em is 896 in 26.6, and the 0 width means "same as height".
    if (e.size == em) return true;
    if (FT_Set_Char_Size(e.face, 0, em, 72, 72) != 0) return false;  // 72 dpi: points = pixels
    e.size = em;
    return true;
}

// The cell of a Windows font: ascent + descent from the OS/2 "win" metrics,
// falling back to the horizontal header.
void cellMetrics(FT_Face face, int* ascent, int* descent) {
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (os2 != nullptr && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
        *ascent = os2->usWinAscent;
        *descent = os2->usWinDescent;
    } else {
        *ascent = face->ascender;
        *descent = -face->descender;
    }
    // Degenerate metrics fall back to the whole em as ascent, so later divisions by ascent +
    // descent stay non-zero.
    if (*ascent + *descent <= 0) {
        *ascent = face->units_per_EM;
        *descent = 0;
    }
}

struct Layout {
    FaceEntry* primary = nullptr;
    FT_F26Dot6 em = 0;  // 26.6 pixels
    int ascender = 0;   // pixels from the cell top to the baseline
};

// A positive height is the cell height (ascent + descent), as with a positive
// height in a Windows font request; a negative one is the em size; 0 is the default.
bool layoutFor(FontSystem& fs, const FontSpec& spec, Layout* out) {
    out->primary = fs.faceLocked(fs.fileForLocked(spec));
    if (out->primary == nullptr) return false;
    FT_Face face = out->primary->face;
    int ascent = 0, descent = 0;
    cellMetrics(face, &ascent, &descent);
    const int upem = face->units_per_EM > 0 ? face->units_per_EM : 2048;
    const int requested = spec.pixelHeight == 0 ? kDefaultCellHeight : spec.pixelHeight;
    const int h = std::min(std::abs(requested), kMaxPixelHeight);
    double emPixels, asc;
    if (requested > 0) {
        // Example for a face with ascent 1854, descent 434 and 2048 units per em: a request of 14
        // gives an em of 14 × 2048 / 2288 ≈ 12.53 px (802 in 26.6) and ascender 11. A request of
        // -14 gives an em of 14 px (896) and ascender lround(12.67) = 13.
        emPixels = double(h) * upem / (ascent + descent);
        asc = double(h) * ascent / (ascent + descent);
    } else {
        emPixels = h;
        asc = double(h) * ascent / upem;
    }
    // At least 1/64 pixel, so FreeType never gets a zero size.
    out->em = std::max<FT_F26Dot6>(1, FT_F26Dot6(std::lround(emPixels * 64.0)));
    out->ascender = int(std::lround(asc));
    return setSize(*out->primary, out->em);
}

// Each 8-bit channel at shifts 16, 8 and 0 mixes with rounding: colour 255 over 0 at alpha 128
// gives (32640 + 127) / 255 = 128. Any bits above those channels come out zero.
Pixel blend(Pixel dst, Pixel color, unsigned alpha) {
    if (alpha >= 255) return color;
    if (alpha == 0) return dst;
    const unsigned inv = 255 - alpha;
    auto mix = [&](unsigned shift) {
        const unsigned c = (color >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
        return ((c * alpha + d * inv + 127) / 255) << shift;
    };
    return Pixel(mix(16) | mix(8) | mix(0));
}

void drawBitmap(const SurfaceView& view, const Rect& clip, const FT_Bitmap& bm, int left, int top,
                Pixel color) {
    // The glyph box is clipped in surface coordinates. Rows and columns then index the bitmap by
    // their offset from left and top, so a partly clipped glyph still reads the right source
    // bytes.
    const Rect box = Rect{left, top, left + int(bm.width), top + int(bm.rows)}.intersect(clip);
    if (box.empty()) return;
    for (int y = box.top; y < box.bottom; ++y) {
        const unsigned char* src = bm.buffer + long(y - top) * bm.pitch;
        Pixel* row = view.pixels + size_t(y) * size_t(view.stride);
        for (int x = box.left; x < box.right; ++x) {
            const int col = x - left;
            unsigned alpha;
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
                // One bit per pixel, most significant bit first, so column 9 is bit 0x40 of byte
                // 1.
                alpha = (src[col >> 3] & (0x80 >> (col & 7))) ? 255 : 0;
            } else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
                // Gray level counts other than 256 are scaled to 0–255: level 1 of 2 gives 255.
                alpha = bm.num_grays == 256 ? src[col] : src[col] * 255u / std::max(1, bm.num_grays - 1);
            } else {
                return;  // colour bitmaps are not used for text here
            }
            row[x] = blend(row[x], color, alpha);
        }
    }
}

// Lays the text out and, when view is given, draws it. Returns the advance width.
int runText(const SurfaceView* view, int x, int y, const std::string& text, const FontSpec& spec,
            Pixel color) {
    if (text.empty()) return 0;
    FontSystem& fs = fonts();
    std::lock_guard<std::mutex> lock(fs.mutex);
    Layout layout;
    if (!layoutFor(fs, spec, &layout)) return 0;
    // With no view, or an empty clip, nothing is drawn but the pen still advances, so drawing and
    // measuring share one layout.
    const Rect clip = view != nullptr ? SafeClip(*view) : Rect{};
    // y is the top of the cell, and the baseline sits ascender pixels below it.
    const int baseline = view != nullptr ? view->originY + y + layout.ascender : 0;
    const int startX = view != nullptr ? view->originX + x : 0;
    int pen = startX;
    const bool draw = view != nullptr && !clip.empty();
    for (wchar_t wc : Utf8ToWide(text)) {
        const auto cp = FT_ULong(uint32_t(wc));
        if (cp < 0x20 || cp == 0x7F) continue;  // control characters take no room
        FaceEntry* face = layout.primary;
        FT_UInt index = FT_Get_Char_Index(face->face, cp);
        // Index 0 is the missing glyph. Fallbacks are tried in order, and the first that has the
        // character and accepts the same em size takes over for this character only.
        if (index == 0) {
            for (const auto& path : fs.fallbacksLocked()) {
                FaceEntry* candidate = fs.faceLocked(path);
                if (candidate == nullptr) continue;
                const FT_UInt i = FT_Get_Char_Index(candidate->face, cp);
                if (i != 0 && setSize(*candidate, layout.em)) {
                    face = candidate;
                    index = i;
                    break;
                }
            }
        }
        // A character no face has keeps its room (the missing-glyph advance) but is not drawn.
        const bool render = draw && index != 0;
        // A glyph that fails to load is skipped and adds no advance.
        if (FT_Load_Glyph(face->face, index, render ? FT_LOAD_RENDER : FT_LOAD_DEFAULT) != 0) continue;
        const FT_GlyphSlot slot = face->face->glyph;
        if (render && slot->format == FT_GLYPH_FORMAT_BITMAP) {
            drawBitmap(*view, clip, slot->bitmap, pen + slot->bitmap_left, baseline - slot->bitmap_top,
                       color);
        }
        // The 26.6 advance is rounded to whole pixels per glyph: 7.5 px (480) gives (480 + 32) >>
        // 6 = 8, so long runs add up the rounded widths.
        pen += int((slot->advance.x + 32) >> 6);
    }
    return pen - startX;
}

}  // namespace

// The file this font would render with, or empty when none was found. It fills the same cache that
// drawing uses.
std::string FontFileFor(const FontSpec& font) {
    FontSystem& fs = fonts();
    std::lock_guard<std::mutex> lock(fs.mutex);
    return fs.fileForLocked(font);
}

int DrawText(const SurfaceView& view, int x, int y, const std::string& text, const FontSpec& font,
             Pixel color) {
    return runText(&view, x, y, text, font, color);
}

// A null view means layout only, with nothing drawn. The result is the width in pixels.
int MeasureText(const std::string& text, const FontSpec& font) {
    return runText(nullptr, 0, 0, text, font, 0);
}

}  // namespace platform
