"""What every drawn page must show, whichever back-end drew it (cairo under
X11, Direct2D on Windows): read back with ffmpeg as the PNG decoder."""
import struct
import subprocess

import numpy as np

SIDEBAR = (0x18, 0x1B, 0x1F)
BACKGROUND = (0x12, 0x14, 0x17)
NOT_READY = (0xFF, 0x6B, 0x6B)
CONNECTED = (0x3D, 0xDC, 0x84)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def png_pixels(path):
    width, height = png_size(path)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.uint8).reshape(height, width, 3)


def check_page(path, width=900, height=580):
    assert png_size(path) == (width, height)
    px = png_pixels(path)
    assert len(np.unique(px.reshape(-1, 3), axis=0)) > 50, "the image is nearly blank"
    assert tuple(px[65, 100]) == SIDEBAR
    # The margin right of and below every page's content box.
    assert tuple(px[height - 10, width - 10]) == BACKGROUND
    # The pill's dot: red before the first job binds FL's Python, green once
    # the bridge answers; which one a snapshot catches depends on timing.
    assert tuple(px[height - 52, 32]) in (NOT_READY, CONNECTED)
    # The page title at (220, 20) is drawn.
    title = px[20:50, 220:500]
    assert (np.abs(title.astype(int) - BACKGROUND).sum(axis=2) > 100).sum() > 30
    return title
