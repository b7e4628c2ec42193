/*
 * Builds a fixed layout of header page, code, read-only data and writable data in one block of
 * mapped memory. After image_begin has mapped it, the place functions reserve room at a section's
 * cursor, write bytes there, and record labels and the references between them as offsets from the
 * base. image_finish then patches the references and only afterwards sets the page protections.
 * Errors collect in the builder rather than stopping the caller, so a series of placements can run
 * unchecked and be judged once by image_finish.
 */
#include "devhost/engine/image_builder.h"

#include "devhost/host_os.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t IMAGE_SIZE = 0x100000;
constexpr size_t IMAGE_ALIGN = 0x10000;
constexpr size_t HEADER_SIZE = 0x1000;
// Each entry is both the start of its section and the limit of the one before, which is why there
// is one more entry than sections. Code gets 0x80000 bytes, read-only data 0x40000 and writable
// data 0x3F000. All starts lie on 0x1000 boundaries, so sections with different protection share
// no 4 KiB page.
constexpr size_t SECTION_STARTS[IMAGE_SECTIONS + 1] = {HEADER_SIZE, 0x81000, 0xC1000, IMAGE_SIZE};
constexpr PageAccess SECTION_PROTECTION[IMAGE_SECTIONS] = {PageAccess::read_execute, PageAccess::read,
                                                          PageAccess::read_write};
constexpr size_t CLASS_NAME_BEFORE_TABLE = 136;

// Keeps the first message only, since later failures are often consequences of it.
void fail(ImageBuilder& b, const std::string& why) {
    if (b.error.empty()) b.error = why;
}

// A duplicate keeps its first offset, because emplace does not overwrite, and makes image_finish
// fail.
void define_label(ImageBuilder& b, const std::string& label, size_t at) {
    if (label.empty()) return;
    if (!b.labels.emplace(label, at).second) fail(b, "label placed twice: " + label);
}

// Reserves n bytes at the section's aligned cursor; returns its offset or SIZE_MAX.
size_t reserve(ImageBuilder& b, ImageSection section, size_t n) {
    size_t align = section == IMAGE_CODE ? 16 : 8;
    // Rounds up to the alignment: a code cursor of 0x1003 gives 0x1010. The cursor moves only on
    // success, and a block may end exactly at the limit.
    size_t at = (b.cursor[section] + align - 1) & ~(align - 1);
    if (b.finished || at + n > b.limit[section]) {
        fail(b, b.finished ? "the image is already finished" : "an image section is full");
        return SIZE_MAX;
    }
    b.cursor[section] = at + n;
    return at;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One parsed piece of the hex text: bytes, or a reference, or a label.
struct Piece {
    std::vector<uint8_t> bytes;
    std::string kind;  // "", "rel32", "disp32", "abs64", "at"
    std::string label;
    size_t after = 0;
};

// Splits at the first space, so "disp32+4 name" gives kind "disp32", after 4 and label "name".
// Without a "+", after stays 0.
bool parse_reference(const std::string& body, Piece& piece) {
    size_t space = body.find(' ');
    if (space == std::string::npos) return false;
    std::string kind = body.substr(0, space);
    piece.label = body.substr(space + 1);
    size_t plus = kind.find('+');
    if (plus != std::string::npos) {
        piece.after = std::strtoul(kind.c_str() + plus + 1, nullptr, 10);
        kind = kind.substr(0, plus);
    }
    piece.kind = kind;
    return kind == "rel32" || kind == "disp32" || kind == "abs64" || kind == "at";
}

// Produces the pieces in text order, flushing the bytes gathered so far before each reference,
// even when there are none. Spaces between bytes are optional, so joined string literals need no
// separator, but the two digits of one byte must be adjacent.
bool parse_text(const std::string& text, uint8_t filler, std::vector<Piece>& pieces, std::string& error) {
    Piece bytes;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '{') {
            size_t close = text.find('}', i);
            Piece ref;
            if (close == std::string::npos || !parse_reference(text.substr(i + 1, close - i - 1), ref)) {
                error = "bad reference in image text at: " + text.substr(i, 24);
                return false;
            }
            pieces.push_back(std::move(bytes));
            bytes = Piece{};
            pieces.push_back(ref);
            i = close + 1;
        } else if (c == '?' && i + 1 < text.size() && text[i + 1] == '?') {
            bytes.bytes.push_back(filler);
            i += 2;
        } else if (i + 1 < text.size() && hex_value(c) >= 0 && hex_value(text[i + 1]) >= 0) {
            bytes.bytes.push_back(static_cast<uint8_t>(hex_value(c) * 16 + hex_value(text[i + 1])));
            i += 2;
        } else {
            error = "bad byte in image text at: " + text.substr(i, 24);
            return false;
        }
    }
    pieces.push_back(std::move(bytes));
    return true;
}

// An address as the hex text of its 8 little-endian bytes.
std::string hex_address(const void* address) {
    uint64_t value = reinterpret_cast<uintptr_t>(address);
    // Each step writes three characters and a NUL that the next step overwrites, so only the last
    // NUL needs the extra byte.
    char imm[3 * 8 + 1];
    for (int i = 0; i < 8; ++i) std::snprintf(imm + 3 * i, 4, "%02x ", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
    return imm;
}

size_t piece_size(const Piece& p) {
    if (p.kind.empty()) return p.bytes.size();
    if (p.kind == "at") return 0;
    return p.kind == "abs64" ? 8 : 4;
}

}  // namespace

bool image_begin(ImageBuilder& b, std::string& error, size_t padding) {
    // Rounds up to whole 4 KiB pages: 1 becomes 0x1000 and 0 stays 0. The filler can then have its
    // own protection, and its 8-byte writes end exactly at the block's end.
    padding = (padding + 0xFFF) & ~size_t(0xFFF);
    const size_t total = IMAGE_SIZE + padding;
    void* pages = allocate_image_pages(total, IMAGE_ALIGN);
    if (!pages) {
        error = "cannot map memory for the engine image";
        return false;
    }
    // Clears labels, fixups and errors of any earlier use; when mapping fails, the builder is left
    // as it was.
    b = ImageBuilder{};
    b.base = static_cast<uint8_t*>(pages);
    b.size = total;
    std::memcpy(b.base, "MZ", 2);
    for (int s = 0; s < IMAGE_SECTIONS; ++s) {
        b.cursor[s] = b.first[s] = SECTION_STARTS[s];
        b.limit[s] = SECTION_STARTS[s + 1];
    }
    // The rest of a large engine: bytes like code's, the same each time.
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (size_t i = IMAGE_SIZE; i < total; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(b.base + i, &x, 8);
    }
    return true;
}

uintptr_t place(ImageBuilder& b, ImageSection section, const std::string& label, const std::string& text) {
    std::vector<Piece> pieces;
    std::string error;
    // Parsing comes before reserving, so malformed text uses no room. The filler is 0xCC, the
    // breakpoint instruction, in code and zero elsewhere.
    if (!parse_text(text, section == IMAGE_CODE ? 0xCC : 0x00, pieces, error)) {
        fail(b, error);
        return 0;
    }
    size_t total = 0;
    for (const Piece& p : pieces) total += piece_size(p);
    size_t at = reserve(b, section, total);
    if (at == SIZE_MAX) return 0;
    define_label(b, label, at);
    size_t pos = at;
    for (const Piece& p : pieces) {
        if (p.kind.empty()) {
            std::memcpy(b.base + pos, p.bytes.data(), p.bytes.size());
        } else if (p.kind == "at") {
            define_label(b, p.label, pos);
        } else {
            // The field is only skipped here and filled by image_finish, so text may refer to
            // labels that are placed later.
            b.fixups.push_back({pos, p.label, p.kind == "abs64", p.after});
        }
        pos += piece_size(p);
    }
    return reinterpret_cast<uintptr_t>(b.base + at);
}

uintptr_t place_bytes(ImageBuilder& b, ImageSection section, const std::string& label, const void* data, size_t n) {
    size_t at = reserve(b, section, n);
    if (at == SIZE_MAX) return 0;
    define_label(b, label, at);
    std::memcpy(b.base + at, data, n);
    return reinterpret_cast<uintptr_t>(b.base + at);
}

uintptr_t place_wide_text(ImageBuilder& b, const std::string& label, const std::u16string& text) {
    return place_bytes(b, IMAGE_RDATA, label, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

uintptr_t place_ascii_text(ImageBuilder& b, const std::string& label, const std::string& text) {
    return place_bytes(b, IMAGE_RDATA, label, text.c_str(), text.size() + 1);
}

uintptr_t place_thunk(ImageBuilder& b, const std::string& label, const std::string& prefix, const void* target) {
    // The full 64-bit address is used because a C++ function may lie beyond the reach of a 32-bit
    // displacement. The jump leaves the return address in place, so the target returns straight to
    // the routine's caller; rax is overwritten.
    return place(b, IMAGE_CODE, label, prefix + " 48 B8 " + hex_address(target) + " FF E0");
}

uintptr_t place_class(ImageBuilder& b, const std::string& label, const std::string& class_name,
                      const std::vector<std::string>& routines) {
    // One length byte comes before the characters and no NUL follows: "TFXForm" is stored as 07
    // and seven letters.
    std::string name(1, static_cast<char>(class_name.size() & 0xFF));
    name += class_name;
    place_bytes(b, IMAGE_RDATA, label + ".name", name.data(), name.size());
    std::string text = "{abs64 " + label + ".name}";
    // The 8-byte name pointer and 128 zero bytes make up the 136 bytes before the table. As 136 is
    // a multiple of 8, the table keeps the 8-byte alignment of the block.
    for (size_t i = 8; i < CLASS_NAME_BEFORE_TABLE; ++i) text += " 00";
    text += " {at " + label + "}";
    for (const std::string& r : routines) text += " {abs64 " + r + "}";
    uintptr_t start = place(b, IMAGE_DATA, "", text);
    return start ? start + CLASS_NAME_BEFORE_TABLE : 0;
}

bool image_finish(ImageBuilder& b, std::string& error) {
    for (const ImageFixup& f : b.fixups) {
        auto it = b.labels.find(f.label);
        if (it == b.labels.end()) fail(b, "unknown label in the engine image: " + f.label);
        if (it == b.labels.end()) continue;
        uintptr_t target = reinterpret_cast<uintptr_t>(b.base + it->second);
        if (f.absolute) {
            std::memcpy(b.base + f.at, &target, 8);
            continue;
        }
        // Displacements count from the end of the instruction. A field at 0x1003 with nothing
        // after it and a target at 0x1020 gets 0x1020 - 0x1007 = 0x19; with one more instruction
        // byte it gets 0x18.
        auto from = reinterpret_cast<intptr_t>(b.base + f.at + 4 + f.after);
        auto disp = static_cast<int32_t>(static_cast<intptr_t>(target) - from);
        std::memcpy(b.base + f.at, &disp, 4);
    }
    // Checked after the whole loop, so unknown labels count as well as placement errors. On
    // failure the pages keep their writable state and the image stays unfinished.
    if (!b.error.empty()) {
        error = b.error;
        return false;
    }
    // Protection must follow the patching, because code and read-only data can no longer be
    // written afterwards.
    protect_image_pages(b.base, HEADER_SIZE, PageAccess::read);
    if (b.size > IMAGE_SIZE) protect_image_pages(b.base + IMAGE_SIZE, b.size - IMAGE_SIZE, PageAccess::read_execute);
    for (int s = 0; s < IMAGE_SECTIONS; ++s)
        protect_image_pages(b.base + b.first[s], b.limit[s] - b.first[s], SECTION_PROTECTION[s]);
    // From here on reserve refuses every further placement.
    b.finished = true;
    return true;
}

// Usable before image_finish too, since offsets are fixed as soon as a label is placed.
uintptr_t image_address(const ImageBuilder& b, const std::string& label) {
    auto it = b.labels.find(label);
    return it == b.labels.end() ? 0 : reinterpret_cast<uintptr_t>(b.base + it->second);
}

// The four pushes and 0x28 bytes take 72 bytes, which with the return address makes 80, so the
// stack is 16-byte aligned at the call. The 0x28 also covers the 32 bytes of shadow space a
// Windows x64 callee may use. Pops run in reverse order of the pushes, and the final jump lets the
// routine return to the original caller.
uintptr_t place_hooked_entry(ImageBuilder& b, const std::string& label, const void* hook, const std::string& routine) {
    // push rcx, rdx, r8, r9; sub rsp, 28h; mov rax, hook; call rax; add rsp, 28h; pop r9, r8, rdx, rcx; jmp routine
    return place(b, IMAGE_CODE, label,
                 std::string("51 52 41 50 41 51 48 83 EC 28 48 B8 ") + hex_address(hook) + " FF D0 48 83 C4 28 41 59 41 58 5A 59 E9 {rel32 " +
                     routine + "}");
}

// For example, 0x1F5 gives "f5 01 00 00".
std::string hex_le32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return text;
}
