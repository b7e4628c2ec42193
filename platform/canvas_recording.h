// The recording canvas, the same on every back-end: each call kept as an op,
// text measured with fixed metrics (a character is size / 2 wide, a line
// size x 1.25 high). The back-ends' canvas functions hand a recording canvas
// to these.
#pragma once

#include <cmath>
#include <string>

#include "platform/canvas.h"

inline CanvasOp& canvas_record(Canvas& c, CanvasOpKind kind, CanvasRect rect, CanvasColor color) {
    CanvasOp& op = c.ops.emplace_back();
    op.kind = kind;
    op.rect = rect;
    op.color = color;
    return op;
}

inline size_t canvas_code_points(const std::string& s) {
    size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

inline float fixed_char_width(const CanvasFont& f) { return f.size / 2; }
inline float fixed_line_height(const CanvasFont& f) { return f.size * 1.25f; }

// Greedy wrap at blanks, long words broken by character.
inline int fixed_line_count(const std::string& text, const CanvasFont& font, float max_width) {
    size_t per_line = static_cast<size_t>(std::fmax(1.0f, std::floor(max_width / fixed_char_width(font))));
    int lines = 0;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        std::string para = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t used = 0;
        int para_lines = 1;
        size_t pos = 0;
        while (pos < para.size()) {
            size_t blank = para.find(' ', pos);
            std::string word = para.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos);
            size_t w = canvas_code_points(word);
            if (used > 0 && used + w > per_line) {
                ++para_lines;
                used = 0;
            }
            while (w > per_line) {
                ++para_lines;
                w -= per_line;
            }
            used += w;
            if (blank == std::string::npos) break;
            used += 1;  // the blank itself hangs at a line end
            pos = blank + 1;
        }
        lines += para_lines;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

inline void record_text(Canvas& c, const std::string& utf8, CanvasRect rect, const CanvasFont& font,
                        CanvasColor color, int32_t align, bool wrap, bool top) {
    CanvasOp& op = canvas_record(c, CanvasOpKind::text, rect, color);
    op.text = utf8;
    op.font = font;
    op.align = align;
    op.wrap = wrap;
    op.top = top;
}

inline float recorded_text_width(const std::string& utf8, const CanvasFont& font) {
    return static_cast<float>(canvas_code_points(utf8)) * fixed_char_width(font);
}

inline float recorded_text_height(const std::string& utf8, const CanvasFont& font, float max_width) {
    return static_cast<float>(fixed_line_count(utf8, font, max_width)) * fixed_line_height(font);
}
