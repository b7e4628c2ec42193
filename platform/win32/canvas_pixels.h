// All pixels of an image canvas at once (rows top-down, 0xAARRGGBB
// premultiplied), for presenting a paint in a window.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/canvas.h"

bool canvas_copy_pixels(Canvas& canvas, std::vector<uint32_t>& pixels);
