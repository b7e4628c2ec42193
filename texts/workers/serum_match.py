"""Serum 2 sounds for the synth parts of a job: Serum 2's state formats, an
offline Serum 2 host with the machine-load helpers, and the preset matcher that
ranks the user's library, renders the best presets on the stem's own notes and
tunes them with CMA-ES.

Usage: serum_match.py <job folder> [--parts A,B] [--evals 200] [--starts 3] [--rerank 40]
       [--cache <file>] [--out <folder>] [--recipes <file>] [--workers <n>]
"""

import argparse
import hashlib
import json
import math
import os
import re
import struct
import sys
import time

import numpy as np

import reference_score as rs

SR = 44100

# ---------------------------------------------------------------- state formats

XFER_MAGIC = b"XferJson\x00"
VC2_MAGIC = b"VC2!"
XFER_MAX_PAYLOAD = 256 * 1024 * 1024
JUCE_B64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
_JUCE_INDEX = {c: i for i, c in enumerate(JUCE_B64)}


def _cbor_head(major, n):
    if n < 24:
        return bytes([(major << 5) | n])
    for info, fmt in ((24, ">B"), (25, ">H"), (26, ">I"), (27, ">Q")):
        if n < (1 << (8 * struct.calcsize(fmt))):
            return bytes([(major << 5) | info]) + struct.pack(fmt, n)
    raise ValueError("cannot encode int as CBOR")


def _cbor_encode(o, out):
    if o is False:
        out.append(b"\xf4")
    elif o is True:
        out.append(b"\xf5")
    elif o is None:
        out.append(b"\xf6")
    elif isinstance(o, int):
        out.append(_cbor_head(0, o) if o >= 0 else _cbor_head(1, -1 - o))
    elif isinstance(o, float):
        single = struct.unpack(">f", struct.pack(">f", o))[0] if math.isfinite(o) and abs(o) < 3.4e38 else None
        if math.isnan(o) or math.isinf(o) or single == o:
            out.append(b"\xfa" + struct.pack(">f", o))
        else:
            out.append(b"\xfb" + struct.pack(">d", o))
    elif isinstance(o, str):
        b = o.encode("utf-8")
        out.append(_cbor_head(3, len(b)) + b)
    elif isinstance(o, (bytes, bytearray)):
        out.append(_cbor_head(2, len(o)) + bytes(o))
    elif isinstance(o, (list, tuple)):
        out.append(_cbor_head(4, len(o)))
        for v in o:
            _cbor_encode(v, out)
    elif isinstance(o, dict):
        out.append(_cbor_head(5, len(o)))
        for k, v in o.items():
            _cbor_encode(k, out)
            _cbor_encode(v, out)
    else:
        raise TypeError("cannot encode %s as CBOR" % type(o).__name__)


def cbor_encode(o):
    out = []
    _cbor_encode(o, out)
    return b"".join(out)


def _cbor_decode(b, i):
    if i >= len(b):
        raise ValueError("truncated CBOR")
    head = b[i]
    major, info = head >> 5, head & 31
    i += 1
    if major == 7:
        if info == 20:
            return False, i
        if info == 21:
            return True, i
        if info in (22, 23):
            return None, i
        if info == 25:
            return float(np.frombuffer(b[i:i + 2], dtype=">f2")[0]), i + 2
        if info == 26:
            return struct.unpack(">f", b[i:i + 4])[0], i + 4
        if info == 27:
            return struct.unpack(">d", b[i:i + 8])[0], i + 8
        if info == 31:
            raise ValueError("indefinite CBOR lengths are not supported")
        raise ValueError("unsupported CBOR simple value %d" % (b[i] if info == 24 else info))
    if info < 24:
        n = info
    elif info <= 27:
        w = 1 << (info - 24)
        if i + w > len(b):
            raise ValueError("truncated CBOR")
        n = int.from_bytes(b[i:i + w], "big")
        i += w
    elif info == 31:
        raise ValueError("indefinite CBOR lengths are not supported")
    else:
        raise ValueError("malformed CBOR head %d" % head)
    if major == 0:
        return n, i
    if major == 1:
        return -1 - n, i
    if major in (2, 3):
        if i + n > len(b):
            raise ValueError("truncated CBOR")
        raw = bytes(b[i:i + n])
        return (raw if major == 2 else raw.decode("utf-8")), i + n
    if major == 4:
        out = []
        for _ in range(n):
            v, i = _cbor_decode(b, i)
            out.append(v)
        return out, i
    if major == 5:
        out = {}
        for _ in range(n):
            k, i = _cbor_decode(b, i)
            v, i = _cbor_decode(b, i)
            out[k] = v
        return out, i
    return _cbor_decode(b, i)  # a tag: the tagged value


def cbor_decode(b):
    v, _ = _cbor_decode(bytes(b), 0)
    return v


def xfer_unpack(blob):
    """(metadata, patch) of an XferJson blob: Serum 2's state and preset files."""
    import zstandard
    blob = bytes(blob)
    if not blob.startswith(XFER_MAGIC) or len(blob) < 17:
        raise ValueError("not an XferJson (Serum 2) blob")
    n = struct.unpack("<Q", blob[9:17])[0]
    if 25 + n > len(blob):
        raise ValueError("not an XferJson (Serum 2) blob")
    meta = json.loads(blob[17:17 + n].decode("utf-8"))
    size, kind = struct.unpack("<II", blob[17 + n:25 + n])
    if kind != 2:
        raise ValueError("unknown XferJson payload kind %d" % kind)
    if size > XFER_MAX_PAYLOAD:
        raise ValueError("the XferJson payload claims %d bytes, more than %d" % (size, XFER_MAX_PAYLOAD))
    payload = zstandard.ZstdDecompressor().decompress(blob[25 + n:], max_output_size=size)
    return meta, cbor_decode(payload)


def xfer_pack(meta, patch, level=3):
    import zstandard
    payload = cbor_encode(patch)
    frame = zstandard.ZstdCompressor(level=level).compress(payload)
    meta = dict(meta)
    if "hash" in meta:
        meta["hash"] = hashlib.md5(frame).hexdigest()
    text = json.dumps(meta, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return XFER_MAGIC + struct.pack("<Q", len(text)) + text + struct.pack("<II", len(payload), 2) + frame


def juce_b64encode(data):
    out = [str(len(data)), "."]
    bits = nbits = 0
    for byte in bytes(data):
        bits |= byte << nbits
        nbits += 8
        while nbits >= 6:
            out.append(JUCE_B64[bits & 63])
            bits >>= 6
            nbits -= 6
    if nbits:
        out.append(JUCE_B64[bits & 63])
    return "".join(out)


def juce_b64decode(s):
    count, dot, body = s.strip().partition(".")
    if not dot or not count.isdigit():
        raise ValueError("not a JUCE base64 block")
    n = int(count)
    # Each character carries 6 bits: a count the text cannot hold is refused
    # before anything is allocated for it.
    if n * 8 > len(body) * 6:
        raise ValueError("the JUCE base64 block claims %d bytes but its text holds at most %d"
                         % (n, len(body) * 6 // 8))
    out = bytearray()
    bits = nbits = 0
    for ch in body:
        if len(out) >= n:
            break
        if ch not in _JUCE_INDEX:
            raise ValueError("not a JUCE base64 block")
        bits |= _JUCE_INDEX[ch] << nbits
        nbits += 6
        if nbits >= 8:
            out.append(bits & 255)
            bits >>= 8
            nbits -= 8
    return bytes(out[:n])


_ICOMPONENT = re.compile(r"(<IComponent[^>]*>)(.*?)(</IComponent>)", re.S)


def juce_state_split(state):
    """(XML text, component bytes) of a "VC2!" plugin state."""
    state = bytes(state)
    if state[:4] != VC2_MAGIC or len(state) < 8:
        raise ValueError("not a JUCE plugin state")
    n = struct.unpack("<I", state[4:8])[0]
    xml = state[8:8 + n].rstrip(b"\x00").decode("utf-8")
    m = _ICOMPONENT.search(xml)
    if not m:
        raise ValueError("no IComponent in the plugin state")
    return xml, juce_b64decode(m.group(2))


def juce_state_join(xml, component):
    m = _ICOMPONENT.search(xml)
    if not m:
        raise ValueError("no IComponent in the plugin state")
    xml = xml[:m.start(2)] + juce_b64encode(component) + xml[m.end(2):]
    body = xml.encode("utf-8") + b"\x00"
    return VC2_MAGIC + struct.pack("<I", len(body)) + body


# ---------------------------------------------------------------- the offline Serum 2 host

POOL_MAX = 3
POOL_ENV = "PLIVETFL_SERUM_WORKERS"
CPU_BUSY = 85.0
RAM_FREE_MIN = 4 * 1024 ** 3
LOAD_CHECK_S = 2.0
FL_BUSY_FILE = "fl_busy.json"
FL_BUSY_STALE_S = 20.0
PARAM_ENABLE = (("A", "A Enable"), ("B", "B Enable"), ("C", "C Enable"), ("Sub", "Sub Enable"),
                ("Noise", "Noise Enable"), ("Filter 1", "Filter 1 On"))
NOT_FOUND = "Serum 2 (Serum2.vst3) was not found in the VST3 folders"


def vst3_folders():
    if os.name == "nt":
        out = []
        for var in ("CommonProgramFiles", "CommonProgramW6432", "CommonProgramFiles(x86)"):
            if os.environ.get(var):
                out.append(os.path.join(os.environ[var], "VST3"))
        if os.environ.get("LOCALAPPDATA"):
            out.append(os.path.join(os.environ["LOCALAPPDATA"], "Programs", "Common", "VST3"))
    elif sys.platform == "darwin":
        out = [os.path.expanduser("~/Library/Audio/Plug-Ins/VST3"), "/Library/Audio/Plug-Ins/VST3"]
    else:
        out = [os.path.expanduser("~/.vst3"), "/usr/lib/vst3", "/usr/local/lib/vst3"]
    seen, folders = set(), []
    for f in out:
        key = os.path.normcase(os.path.normpath(f))
        if key not in seen:
            seen.add(key)
            folders.append(f)
    return folders


def find_serum2(folders=None):
    for folder in (vst3_folders() if folders is None else folders):
        path = os.path.join(folder, "Serum2.vst3")
        if os.path.exists(path):
            module = os.path.join(path, "Contents", "x86_64-win", "Serum2.vst3")
            if os.name == "nt" and os.path.isdir(path) and os.path.isfile(module):
                return module
            return path
    return None


def _app_data():
    if os.name == "nt":
        return os.environ.get("APPDATA") or os.path.expanduser("~")
    return os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")


def user_folder():
    """The bridge's user folder: "PlivetFL" in the local application data."""
    if os.name == "nt":
        base = os.environ.get("LOCALAPPDATA") or os.path.expanduser("~")
    else:
        base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "PlivetFL")


def serum_prefs_path():
    return os.path.join(_app_data(), "Xfer", "Serum 2", "Serum2Prefs.json")


def presets_dir(prefs=None):
    roots = []
    try:
        with open(prefs or serum_prefs_path(), encoding="utf-8") as f:
            v = json.load(f).get("Serum Presets Path")
        if isinstance(v, str) and v:
            roots.append(v)
    except (OSError, ValueError, AttributeError):
        pass
    roots.append(os.path.join(os.path.expanduser("~"), "Documents", "Xfer", "Serum 2 Presets"))
    for r in roots:
        if os.path.isdir(os.path.join(r, "Presets")):
            return r
    return None


def list_presets(root):
    out = []
    for base, _dirs, files in os.walk(root):
        out.extend(os.path.join(base, f) for f in files if f.lower().endswith(".serumpreset"))
    return sorted(out)


# ---- display values

def _fold(text):
    t = str(text).replace("\u221e", "inf").replace("\u00b0", "").lower()
    return " ".join(t.split())


_NUMBER = re.compile(r"^([-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:e[-+]?\d+)?)\s*(.*)$")


def _num_unit(text):
    """(number, unit) of a display text: seconds become ms, kHz becomes Hz; None without a number."""
    t = _fold(text)
    if t.startswith("-inf"):
        return -math.inf, t[4:].strip()
    if t.startswith("inf") or t.startswith("+inf"):
        return math.inf, t.lstrip("+")[3:].strip()
    m = _NUMBER.match(t)
    if not m:
        return None
    v = float(m.group(1))
    rest = m.group(2).split()
    unit = rest[0] if rest else ""
    if unit == "s":
        v, unit = v * 1000.0, "ms"
    elif unit == "khz":
        v, unit = v * 1000.0, "hz"
    return v, unit


def display_value(param):
    text = str(param.string_value).replace("\u221e", "inf")
    label = str(getattr(param, "label", "") or "")
    if label and _num_unit(text) is not None and not text.endswith(label):
        text = text + " " + label
    return text


def _param_raws(param):
    values = list(param.valid_values or [])
    n = len(values)
    return [(k / (n - 1) if n > 1 else 0.0, v) for k, v in enumerate(values)]


def _same_unit(a, b):
    return not a or not b or a[:2] == b[:2]


def _leads(text, head):
    """Whether text starts with head at a word's end ("MG Low" leads "MG Low 24"; "0" does not lead "0.9")."""
    return text.startswith(head) and (len(text) == len(head) or text[len(head)] in " [(")


class Resolver:
    """Turns a display value into the raw 0..1 value of one parameter."""

    def __init__(self, param):
        self.name = param.name
        label = str(getattr(param, "label", "") or "")
        self.table = []
        for raw, text in _param_raws(param):
            t = str(text)
            if t.lower() in ("on", "off", "true", "false"):
                t = "on" if t.lower() in ("on", "true") else "off"
            bare = _NUMBER.match(_fold(t))
            if bare and not bare.group(2):
                t = "%.6g" % float(bare.group(1))
            nu = _num_unit(t)
            if label and nu is not None and not _fold(t).endswith(_fold(label)):
                t = t + " " + label
            self.table.append((raw, _fold(t)))
        self.numbers = [(raw, _num_unit(t)) for raw, t in self.table]
        self.numeric = bool(self.table) and all(nu is not None for _, nu in self.numbers)

    def raw(self, wanted):
        w = _fold(wanted)
        bare = _NUMBER.match(w)
        if bare and not bare.group(2):
            w = "%.6g" % float(bare.group(1))
        for raw, t in self.table:
            if t == w:
                return raw
        for raw, t in self.table:
            if _leads(t, w) or _leads(w, t):
                return raw
        nu = _num_unit(w)
        if nu is not None:
            v, unit = nu
            if self.numeric and math.isfinite(v):
                pts = sorted((n[0], raw) for raw, n in self.numbers if math.isfinite(n[0]))
                if pts:
                    xs = np.array([p[0] for p in pts])
                    ys = np.array([p[1] for p in pts])
                    v = min(max(v, xs[0]), xs[-1])
                    if np.all(np.diff(xs) > 0):
                        return float(np.interp(v, xs, ys))
                    return float(ys[int(np.argmin(np.abs(xs - v)))])
            best = None
            for raw, n in self.numbers:
                if n is None or not _same_unit(unit, n[1]):
                    continue
                if math.isinf(v) or math.isinf(n[0]):
                    if v != n[0]:
                        continue
                    d = 0.0
                else:
                    d = abs(n[0] - v)
                if best is None or d < best[0]:
                    best = (d, raw)
            if best is not None:
                return best[1]
        raise ValueError("%s: no value '%s'" % (self.name, wanted))


class SerumHost:
    """One offline Serum 2 instance: presets, whole patches, display values and renders."""

    def __init__(self, path=None):
        path = path or find_serum2()
        if not path:
            raise RuntimeError(NOT_FOUND)
        import pedalboard
        self.path = path
        self.plugin = pedalboard.load_plugin(path, plugin_name="Serum 2")
        self._index()
        self.init_state = bytes(self.plugin.raw_state)
        self.xml, component = juce_state_split(self.init_state)
        self.meta, self.init_patch = xfer_unpack(component)

    def _index(self):
        self.params = {}
        for p in self.plugin.parameters.values():
            self.params.setdefault(p.name.lower(), p)
        self.resolvers = {}

    def param(self, name):
        p = self.params.get(str(name).lower())
        if p is None:
            raise KeyError("Serum 2 has no parameter '%s'" % name)
        return p

    def has(self, name):
        return str(name).lower() in self.params

    def set_state(self, state):
        self.plugin.raw_state = state
        self._index()

    def set_patch(self, patch, meta=None):
        self.set_state(juce_state_join(self.xml, xfer_pack(meta or self.meta, patch)))

    def patch(self):
        return xfer_unpack(juce_state_split(self.plugin.raw_state)[1])[1]

    def reset_init(self):
        self.set_state(self.init_state)

    def load_preset(self, path):
        with open(path, "rb") as f:
            _meta, patch = xfer_unpack(f.read())
        if not isinstance(patch, dict):
            raise ValueError("the preset's patch is not a map")
        for k, v in self.init_patch.items():
            if not k[:1].isupper() and k not in patch:
                patch[k] = v
        patch.pop("fileType", None)
        self.set_patch(patch)

    def resolver(self, name):
        key = str(name).lower()
        if key not in self.resolvers:
            self.resolvers[key] = Resolver(self.param(name))
        return self.resolvers[key]

    def set_display(self, values):
        problems = []
        for name, wanted in values.items():
            try:
                raw = self.resolver(name).raw(wanted)
                self.param(name).raw_value = raw
            except (KeyError, ValueError) as e:
                problems.append("%s: %s" % (name, e.args[0] if e.args else e))
        return problems

    def get_raw(self, names):
        return [float(self.param(n).raw_value) for n in names]

    def set_raw(self, names, values):
        for n, v in zip(names, values):
            self.param(n).raw_value = min(1.0, max(0.0, float(v)))

    def display(self, names):
        return {n: display_value(self.param(n)) for n in names}

    def enabled(self, name):
        for prefix, switch in PARAM_ENABLE:
            if name.startswith(prefix + " ") and name != switch:
                if not self.has(switch):
                    return True
                return _fold(display_value(self.param(switch))) in ("on", "1", "true")
        return True

    def render(self, notes, seconds):
        return render_with(self.plugin, notes, seconds)


def note_events(notes, seconds):
    """MIDI (bytes, seconds) of (start, length, midi, velocity) notes: offs before ons at one time."""
    events = []
    for start, length, midi, vel in notes:
        pitch = min(127, max(0, int(round(midi))))
        v = min(127, max(1, int(round(float(vel) * 127))))
        on = max(0.0, float(start))
        off = max(0.0, min(seconds - 0.001, float(start) + max(0.01, float(length))))
        if off <= on:
            continue  # over before it starts: its off would come first and leave the note hanging
        events.append((on, 1, bytes([0x90, pitch, v])))
        events.append((off, 0, bytes([0x80, pitch, 0])))
    events.sort(key=lambda e: (e[0], e[1]))
    return [(data, t) for t, _k, data in events]


def render_with(plugin, notes, seconds):
    out = plugin(note_events(notes, seconds), duration=float(seconds), sample_rate=SR, num_channels=2,
                 reset=True)
    out = np.asarray(out, dtype=np.float64)
    return out.mean(axis=0) if out.ndim > 1 else out


# ---- machine load

def _cores(cores):
    return cores if cores else (os.cpu_count() or 1)


def pool_cap(cores=None):
    return max(1, _cores(cores) - 2)


def default_workers(cores=None):
    return min(max(1, min(POOL_MAX, _cores(cores) // 3)), pool_cap(cores))


def pool_size(workers=None, cores=None):
    n = workers
    if n is None:
        try:
            n = int(os.environ.get(POOL_ENV, ""))
        except ValueError:
            n = None
        if n is not None and n < 1:
            n = None
    if n is None:
        n = default_workers(cores)
    return min(max(1, int(n)), pool_cap(cores))


def low_priority():
    try:
        if os.name == "nt":
            import ctypes
            ctypes.windll.kernel32.SetPriorityClass(ctypes.windll.kernel32.GetCurrentProcess(), 0x4000)
        elif os.getpriority(os.PRIO_PROCESS, 0) < 5:
            os.setpriority(os.PRIO_PROCESS, 0, 5)
    except (OSError, AttributeError):
        pass


_CPU_FIRST = [True]
_CPU_PREV = [None]


def _cpu_times():
    with open("/proc/stat", encoding="ascii") as f:
        vals = [float(v) for v in f.readline().split()[1:]]
    return sum(vals), vals[3] + (vals[4] if len(vals) > 4 else 0.0)


def cpu_percent():
    """System CPU use since the last call (the first call measures 0.2 s); None when unknown."""
    first, _CPU_FIRST[0] = _CPU_FIRST[0], False
    try:
        import psutil
        return float(psutil.cpu_percent(interval=0.2 if first else None))
    except ImportError:
        pass
    try:
        prev = _CPU_PREV[0]
        if first or prev is None:
            prev = _cpu_times()
            time.sleep(0.2)
        now = _CPU_PREV[0] = _cpu_times()
        total, idle = now[0] - prev[0], now[1] - prev[1]
        return 100.0 * (1.0 - idle / total) if total > 0 else 0.0
    except (OSError, ValueError, IndexError):
        return None


def free_memory():
    try:
        import psutil
        return float(psutil.virtual_memory().available)
    except ImportError:
        pass
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return float(line.split()[1]) * 1024.0
    except (OSError, ValueError):
        pass
    return None


def fl_busy(path, now=None):
    """The bridge's busy note: its reason when it says busy and is at most 20 s old, else ""."""
    try:
        with open(path, encoding="utf-8") as f:
            note = json.load(f)
        if not isinstance(note, dict) or note.get("busy") is not True:
            return ""
        t = float(note.get("t"))
        if (time.time() if now is None else now) - t > FL_BUSY_STALE_S:
            return ""
        return "FL " + (str(note.get("why") or "") or "is busy")
    except (OSError, ValueError, TypeError):
        return ""


class Load:
    """Whether the machine is too busy for several renders at once."""

    def __init__(self, busy_file=None, probe=None, check_s=LOAD_CHECK_S):
        self.busy_file = busy_file
        self.probe = probe
        self.check_s = check_s
        self._at = None
        self._last = ""

    def _measure(self):
        if self.probe is not None:
            return self.probe()
        why = fl_busy(self.busy_file) if self.busy_file else ""
        if why:
            return why
        cpu = cpu_percent()
        if cpu is not None and cpu > CPU_BUSY:
            return "CPU at %d %%" % round(cpu)
        free = free_memory()
        if free is not None and free < RAM_FREE_MIN:
            return "%.1f GB memory free" % (free / 1024 ** 3)
        return ""

    def busy(self):
        now = time.monotonic()
        if self._at is None or now - self._at >= self.check_s:
            self._at = now
            self._last = self._measure()
        return self._last


# ---------------------------------------------------------------- the preset matcher

NOTE_COUNT = 8
NOTE_TAKES = 16
MIN_TAKES, MIN_KEYS = 3, 4
MIN_SPLIT_HALF = 50.0
MIN_NOTE_S = 0.1
NOTE_TAIL_S = 0.25
RENDER_GAP_S = 0.6
RERANK = 40
TRANSPOSE = (0, -12, 12)
SEARCH_EVALS, SEARCH_STARTS = 200, 3
SEARCH_SPAN = 0.3
TEST_PITCHES, TEST_LENGTHS, TEST_SLOT_S = (36, 48, 60, 72), (0.15, 0.6), 0.9
CACHE_VERSION = 1
ROLE_MARGIN, ROLE_MARGIN_BASS, ROLE_OTHERS = 6.0, 10.0, 10
LOW_END_BANDS = {"sub": (25.0, 100.0), "low": (100.0, 250.0)}
MID_BAND = (100.0, 1000.0)
SUB_MIDI_LOW, SUB_MIDI_HIGH = 23, 35
INDEX_SHARE = 0.2
MATCH_MIN_SHARE = 0.6
GOAL = 80.0
GLIDE_NAMES = ("Mono Toggle", "Legato", "Porta Time", "Porta Always", "Porta Scaled")

SEARCH_PARAMS = ("A WT Pos", "A Level", "A Unison", "A Uni Detune", "A Uni Blend", "A Warp", "B WT Pos", "B Level",
                 "B Unison", "B Uni Detune", "C Level", "Sub Level", "Noise Level", "Filter 1 Freq", "Filter 1 Res",
                 "Filter 1 Drive", "Filter 1 Wet", "Env 1 Attack", "Env 1 Decay", "Env 1 Sustain", "Env 1 Release",
                 "Env 2 Attack", "Env 2 Decay", "Env 2 Sustain", "Filter 1 Type", "A Octave", "Sub Octave")

SUB_SINE = {"A Enable": "Off", "B Enable": "Off", "C Enable": "Off", "Noise Enable": "Off", "Sub Enable": "On",
            "Sub Shape": "Sine", "Sub Octave": "0 oct", "Sub Level": "100%", "Filter 1 On": "Off",
            "Filter 2 On": "Off", "Mono Toggle": "On", "Env 1 Attack": "2.0 ms", "Env 1 Decay": "1.00 s",
            "Env 1 Sustain": "0.0 dB", "Env 1 Release": "60 ms"}

PRESET_CATEGORIES = {
    "bass": ("ba", "bass", "basses", "808", "mdl", "sub", "reese", "wobble"),
    "hoover": ("hv", "hoover"),
    "lead": ("ld", "lead", "leads"),
    "synth": ("sy", "syn", "synth", "synths"),
    "pluck": ("pl", "pluck", "plucks"),
    "pad": ("pd", "pad", "pads", "atmos", "atmosphere"),
    "keys": ("ky", "key", "keys", "keyboard", "ep", "e piano", "epiano", "electric piano"),
    "piano": ("pn", "piano"),
    "organ": ("or", "organ"),
    "arp": ("arp", "arps"),
    "seq": ("seq", "sequence"),
    "chord": ("ch", "chord", "chords"),
    "brass": ("br", "brass"),
    "string": ("str", "string", "strings"),
    "bell": ("bl", "bell", "bells", "mal", "mallet", "mallets"),
    "guitar": ("gtr", "guitar"),
    "vox": ("vox", "vocal", "vocals"),
    "fx": ("fx", "sfx", "hit", "hits", "loop", "loops", "riser"),
    "drum": ("dr", "drum", "drums", "kit", "drumkit", "perc"),
    "soundscape": ("sc", "soundscape", "soundscapes"),
    "other": ("orch", "orchestral", "inst", "instrument", "wind", "woodwind", "template", "init", "serumfx"),
}
_CODE_CATEGORY = {code: cat for cat, codes in PRESET_CATEGORIES.items() for code in codes}

ROLE_CATEGORIES = {
    "bass": ("bass", "hoover"),
    "lead": ("lead", "synth", "pluck", "hoover", "brass"),
    "riff": ("synth", "pluck", "lead", "keys", "piano", "seq", "arp", "bass", "hoover", "brass", "bell", "guitar",
             "chord", "organ"),
    "stab": ("synth", "chord", "pluck", "keys", "piano", "brass", "bass", "hoover", "organ"),
    "arp": ("arp", "seq", "pluck", "synth", "keys", "bell", "piano"),
    "pad": ("pad", "chord", "string", "synth", "keys", "organ", "soundscape"),
}


def _err(e, limit=300):
    return ("%s: %s" % (type(e).__name__, e))[:limit]


def _finite(v, what):
    """A measured level or similarity: silence or a broken render must not become NaN or infinity."""
    if v is None or not math.isfinite(float(v)):
        raise ValueError("%s could not be measured (silence or a broken render)" % what)
    return float(v)


def write_json(path, doc, indent=1):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=indent, allow_nan=False)
    os.replace(tmp, path)


def read_json(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def _safe_name(name):
    s = re.sub(r"[^a-z0-9]+", "_", str(name).lower()).strip("_")
    return s or "part"


# ---- targets

def load_audio(path):
    import soundfile
    x, rate = soundfile.read(path, dtype="float64", always_2d=True)
    x = x.mean(axis=1)
    return np.asarray(rs.resample(x, rate, SR), dtype=np.float64)


def stem_file(job, stem):
    dry = os.path.join(job, "stems", "dry", stem + ".wav")
    return dry if os.path.isfile(dry) else os.path.join(job, "stems", stem + ".wav")


def _rms(x):
    return float(np.sqrt(np.mean(np.square(x)))) if len(x) else 0.0


def _recipe_notes(recipe, stem):
    if stem == "bass":
        return list(((recipe or {}).get("bass") or {}).get("notes") or [])
    return list((((recipe or {}).get("melodic") or {}).get(stem) or {}).get("notes") or [])


def part_groups(plan, part, recipe):
    """Onset groups of a part: {start, end, notes [(midi, length, velocity)], next}, in time order."""
    beat = 60.0 / float(plan.get("bpm") or 120.0)
    bar = 4 * beat
    offset = float(plan.get("offset_seconds") or 0.0)
    stem = part.get("stem")
    raw = _recipe_notes(recipe, stem)
    rows = []
    if raw:
        used = {int(n.get("note", n.get("midi", 0))) for s in part.get("sections") or [] for n in s.get("notes") or []}
        kept = [n for n in raw if int(n["midi"]) in used] if used else raw
        raw = kept or raw
        if stem != "bass":
            bass_pcs = {}
            for n in _recipe_notes(recipe, "bass"):
                bass_pcs.setdefault(int(round(float(n["start_beat"]) * 4)), set()).add(int(n["midi"]) % 12)
            clear = [n for n in raw if not any(int(n["midi"]) % 12 in bass_pcs.get(int(round(float(n["start_beat"]) * 4)) + d, ())
                                               for d in (-1, 0, 1))]
            if len(clear) >= 0.3 * len(raw):
                raw = clear
        for n in raw:
            rows.append((offset + float(n["start_beat"]) * beat, float(n["length_beats"]) * beat, int(n["midi"]),
                         float(n.get("velocity") or 0.7)))
    else:
        for s in part.get("sections") or []:
            t0 = offset + (int(s.get("start_bar", 1)) - 1) * bar
            for n in s.get("notes") or []:
                rows.append((t0 + float(n.get("time", 0.0)) * beat, float(n.get("length", 0.25)) * beat,
                             int(n.get("note", n.get("midi", 60))), float(n.get("velocity") or 0.7)))
    by_start = {}
    for start, length, midi, vel in rows:
        by_start.setdefault(round(start, 3), []).append((midi, length, vel))
    starts = sorted(by_start)
    groups = []
    for i, t in enumerate(starts):
        notes = by_start[t]
        groups.append({"start": t, "end": t + max(n[1] for n in notes), "notes": notes,
                       "next": starts[i + 1] if i + 1 < len(starts) else t + 60.0})
    return groups


def pick_notes(x, groups):
    """The groups clean enough to cut, with their cut and score, best first."""
    hop = int(0.4 * SR)
    ref = max((_rms(x[i:i + hop]) for i in range(0, max(1, len(x) - hop + 1), hop)), default=0.0)
    if ref <= 0:
        return []
    out = []
    for g in groups:
        length, room = g["end"] - g["start"], g["next"] - g["start"]
        if length < MIN_NOTE_S or room < MIN_NOTE_S:
            continue
        cut = min(length + NOTE_TAIL_S, room)
        a, b = int(round(g["start"] * SR)), int(round((g["start"] + cut) * SR))
        if a < 0 or b > len(x):
            continue
        level = _rms(x[a:b])
        if level <= 0 or 20 * math.log10(level / ref) < -20:
            continue
        before = _rms(x[max(0, a - int(0.05 * SR)):a])
        clean = 1.0 - min(1.0, before / level)
        out.append(dict(g, cut=cut, score=min(cut, 1.2) + 0.5 * clean + 0.3 * level / ref))
    out.sort(key=lambda c: -c["score"])
    return out


def mean_features(feats):
    feats = [f for f in feats if f and not f.get("silent")]
    if not feats:
        return {"version": rs.SOUND_FEATURES_VERSION, "mode": "note", "seconds": 0.0, "sr": SR, "silent": True}
    if len(feats) == 1:
        return feats[0]
    out = dict(feats[0])
    for k in ("spectrum", "movement"):
        out[k] = [round(float(v), 2) for v in np.mean([f[k] for f in feats], axis=0)]
    out["band_on"] = [bool(v) for v in np.any([f["band_on"] for f in feats], axis=0)]
    n = max(len(f["envelope"]) for f in feats)
    env = [np.pad(np.asarray(f["envelope"], float), (0, n - len(f["envelope"])), constant_values=-60.0) for f in feats]
    out["envelope"] = [round(float(v), 2) for v in np.mean(env, axis=0)]
    with_h = [f for f in feats if f.get("harmonics")]
    if len(with_h) * 2 >= len(feats):
        m = max(len(f["harmonics"]) for f in with_h)
        levels = []
        for k in range(m):
            vals = [f["harmonics"][k] for f in with_h if k < len(f["harmonics"]) and f["harmonics"][k] is not None]
            levels.append(round(float(np.mean(vals)), 2) if vals else None)
        out["harmonics"] = levels
        f0 = [f["f0_midi"] for f in with_h if f.get("f0_midi") is not None]
        out["f0_midi"] = round(float(np.median(f0)), 2) if f0 else None
    else:
        out["harmonics"], out["f0_midi"] = None, None
    out["voiced"] = round(float(np.mean([f.get("voiced", 0.0) for f in feats])), 3)
    out["seconds"] = round(float(np.median([f.get("seconds", 0.0) for f in feats])), 3)
    return out


def _note_features(clip):
    return rs.sound_features(clip, SR, mode="note")


def part_target(x, groups, stem_path=None):
    """The part's target notes from the stem: up to 8 well repeated, consistent notes."""
    cands = pick_notes(x, groups)
    if not cands:
        return None
    keys = {}
    for c in cands:
        keys.setdefault((tuple(sorted(n[0] for n in c["notes"])), int(round(c["cut"] * 10))), []).append(c)
    order = sorted(keys, key=lambda k: -(min(len(keys[k]), NOTE_TAKES) + keys[k][0]["score"]))
    well = [k for k in order if len(keys[k]) >= MIN_TAKES]
    if len(well) >= MIN_KEYS:
        order = well
    chosen = []
    for pool in ([k for k in order if len(keys[k]) >= MIN_TAKES], [k for k in order if len(keys[k]) < MIN_TAKES]):
        seen_pitches = {k[0] for k in chosen}
        for k in pool:
            if len(chosen) < 2 * NOTE_COUNT and k[0] not in seen_pitches:
                chosen.append(k)
                seen_pitches.add(k[0])
        for k in pool:
            if len(chosen) < 2 * NOTE_COUNT and k not in chosen:
                chosen.append(k)
    entries = []
    for k in chosen:
        takes = keys[k][:NOTE_TAKES]
        feats = [_note_features(rs.cut_note(x, SR, t["start"], t["start"] + t["cut"], tail=0.0)) for t in takes]
        split = None
        if len(takes) >= 2:
            split = rs.sound_similarity(mean_features(feats[0::2]), mean_features(feats[1::2]), mode="note")
        first = min(takes, key=lambda t: t["start"])
        entries.append({"start": first["start"], "cut": float(np.median([t["cut"] for t in takes])),
                        "notes": [list(n) for n in first["notes"]], "takes": sorted(t["start"] for t in takes),
                        "features": mean_features(feats), "split_half": split})
    if sum(1 for e in entries if e["split_half"] is not None and e["split_half"] >= MIN_SPLIT_HALF) >= MIN_KEYS:
        entries = [e for e in entries if e["split_half"] is not None and e["split_half"] >= MIN_SPLIT_HALF]
    entries = sorted(entries, key=lambda e: -(40.0 if e["split_half"] is None else e["split_half"]))[:NOTE_COUNT]
    entries.sort(key=lambda e: e["start"])
    splits = [e["split_half"] for e in entries if e["split_half"] is not None]
    return {"notes": entries, "file": stem_path,
            "stem_consistency": round(float(np.mean(splits)), 1) if splits else None}


# ---- rendering and similarity

def render_cuts(host, target):
    """Each target note played alone, one after another; each note's cut of the render."""
    notes, spans, t = [], [], 0.0
    for e in target["notes"]:
        for midi, length, vel in e["notes"]:
            notes.append((t, length, midi, vel))
        spans.append((t, e["cut"]))
        t += max(e["cut"], max(n[1] for n in e["notes"])) + RENDER_GAP_S
    audio = host.render(notes, t)
    return [audio[int(round(a * SR)):int(round(a * SR)) + int(round(c * SR))] for a, c in spans]


def render_notes(host, target):
    return [_note_features(c) for c in render_cuts(host, target)]


def similarity(target, rendered, detail=False):
    sims, comps, weights = [], [], []
    for e, f in zip(target["notes"], rendered):
        d = rs.sound_similarity(e["features"], f, mode="note", detail=True)
        sims.append(d["similarity"])
        comps.append(d["components"])
        weights.append(max(0.001, e["cut"]))
    if not sims:
        return (None, {}) if detail else None
    sim = round(float(np.average(sims, weights=weights)), 1)
    if not detail:
        return sim
    keys = sorted({k for c in comps for k in c})
    return sim, {k: round(float(np.mean([c[k] for c in comps if k in c])), 3) for k in keys}


def score_current(host, target):
    return similarity(target, render_notes(host, target), detail=True)


# ---- the library: features of a test phrase, cached

def _test_notes():
    out = []
    for p in TEST_PITCHES:
        for length in TEST_LENGTHS:
            out.append((len(out) * TEST_SLOT_S, length, p, 0.8))
    return out


def _test_key(midi, length):
    return "%d/%g" % (midi, length)


def _round_floats(o):
    if isinstance(o, float):
        return round(o, 2)
    if isinstance(o, list):
        return [_round_floats(v) for v in o]
    if isinstance(o, dict):
        return {k: _round_floats(v) for k, v in o.items()}
    return o


def preset_features(host, path):
    host.load_preset(path)
    notes = _test_notes()
    audio = host.render(notes, len(notes) * TEST_SLOT_S)
    out = {}
    for start, length, midi, _v in notes:
        a = int(round(start * SR))
        f = _note_features(audio[a:a + int(round(min(TEST_SLOT_S, length + NOTE_TAIL_S) * SR))])
        if "envelope" in f:
            f["envelope"] = f["envelope"][:100]
        out[_test_key(midi, length)] = _round_floats(f)
    return out


def _cache_key(path):
    return os.path.normcase(os.path.abspath(path))


def load_cache(path):
    doc = read_json(path) if path else None
    if not isinstance(doc, dict) or doc.get("version") != CACHE_VERSION or not isinstance(doc.get("presets"), dict):
        return {"version": CACHE_VERSION, "presets": {}}
    return doc


def save_cache(path, cache):
    if not path:
        return
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(cache, f, allow_nan=False)
    os.replace(tmp, path)


def _stat(path):
    st = os.stat(path)
    return {"size": int(st.st_size), "mtime": int(st.st_mtime)}


def _feature_entry(host, path):
    try:
        entry = _stat(path)
    except OSError as e:
        return {"size": -1, "mtime": -1, "error": _err(e, 200)}
    try:
        entry["features"] = preset_features(host, path)
    except Exception as e:  # noqa: BLE001 - a broken preset is remembered with its error
        entry["error"] = _err(e, 200)
    return entry


def _index_main(conn, serum_path):
    """An indexing process: its own Serum at low priority; it ends when its parent's pipe closes."""
    low_priority()
    host = SerumHost(serum_path)
    while True:
        try:
            paths = conn.recv()
        except (EOFError, OSError):
            return
        if paths is None:
            return
        conn.send([(p, _feature_entry(host, p)) for p in paths])


def _index_in_processes(serum_path, todo, n, advance):
    """Deals the presets round-robin to n spawned processes in batches of 40; advance() gets each batch."""
    import multiprocessing
    from multiprocessing.connection import wait
    ctx = multiprocessing.get_context("spawn")
    lanes = []
    for k in range(n):
        mine = todo[k::n]
        parent, child = ctx.Pipe()
        proc = ctx.Process(target=_index_main, args=(child, serum_path), daemon=True)
        proc.start()
        child.close()
        lanes.append({"conn": parent, "proc": proc, "batches": [mine[i:i + 40] for i in range(0, len(mine), 40)]})
    try:
        busy = {}
        for lane in lanes:
            if lane["batches"]:
                lane["conn"].send(lane["batches"].pop(0))
                busy[lane["conn"]] = lane
        while busy:
            for conn in wait(list(busy)):
                lane = busy.pop(conn)
                try:
                    advance(conn.recv())
                except EOFError:
                    raise RuntimeError("an indexing process ended early (exit code %s)" % lane["proc"].exitcode)
                if lane["batches"]:
                    conn.send(lane["batches"].pop(0))
                    busy[conn] = lane
    finally:
        for lane in lanes:
            try:
                lane["conn"].send(None)
            except OSError:
                pass
            lane["conn"].close()
            lane["proc"].join(5)
            if lane["proc"].is_alive():
                lane["proc"].terminate()


def _needs(cache, path):
    entry = cache["presets"].get(_cache_key(path))
    try:
        st = _stat(path)
    except OSError:
        return entry is None
    return entry is None or entry.get("size") != st["size"] or entry.get("mtime") != st["mtime"]


def index_presets(host, presets, cache_path=None, workers=1, progress=None, log=print):
    """{path: features or {"error"}} of every preset; renders only what the cache lacks."""
    cache = load_cache(cache_path)
    todo = [p for p in presets if _needs(cache, p)]
    done = [0]

    def advance(batch):
        for p, entry in batch:
            cache["presets"][_cache_key(p)] = entry
        done[0] += len(batch)
        if progress:
            progress(done[0], len(todo))

    n = min(max(1, int(workers or 1)), pool_cap())
    if n > 1 and len(todo) > 20:
        def batch_done(batch):
            advance(batch)
            save_cache(cache_path, cache)  # only this process writes the cache: no batch is lost
        _index_in_processes(host.path, todo, n, batch_done)
    else:
        for i, p in enumerate(todo):
            advance([(p, _feature_entry(host, p))])
            if (i + 1) % 25 == 0:
                save_cache(cache_path, cache)
        if todo:
            save_cache(cache_path, cache)
    broken = [p for p in presets if "error" in cache["presets"].get(_cache_key(p), {})]
    for p in broken:
        if p in todo:
            log("  %s: %s" % (os.path.basename(p), cache["presets"][_cache_key(p)]["error"]))
    return {p: cache["presets"].get(_cache_key(p), {"error": "not indexed"}) for p in presets}


def feature_similarity(target, features):
    sims = []
    for e in target["notes"]:
        low = min(n[0] for n in e["notes"])
        longest = max(0.05, max(n[1] for n in e["notes"]))
        pitch = min(TEST_PITCHES, key=lambda p: abs(p - low))
        length = min(TEST_LENGTHS, key=lambda t: abs(math.log(t / longest)))
        f = (features or {}).get(_test_key(pitch, length))
        if f is None:
            return 0.0
        tf = dict(e["features"])
        if "envelope" in tf:
            tf["envelope"] = tf["envelope"][:100]
        sims.append(rs.sound_similarity(tf, f, mode="note"))
    return float(np.mean(sims)) if sims else 0.0


# ---- categories and the role filter

def _category_of(word):
    return _CODE_CATEGORY.get(word.strip().lower())


def preset_category(path, root=None):
    name = os.path.splitext(os.path.basename(path))[0].lower()
    if " - " in name:
        return _category_of(name.split(" - ", 1)[0])
    first = re.split(r"[ _-]+", name.strip())[0] if name.strip() else ""
    if len(first) >= 3 and _category_of(first):
        return _category_of(first)
    folder = os.path.dirname(os.path.abspath(path))
    if root:
        root = os.path.abspath(root)
        try:
            rel = os.path.relpath(folder, root)
        except ValueError:  # another drive
            return None
        if rel == "." :
            return None
        if rel.startswith(".."):
            return None
        folders = rel.split(os.sep)
    else:
        folders = folder.split(os.sep)[-3:]
    for f in reversed(folders):
        cat = _category_of(f.lower().replace("_", " "))
        if cat:
            return cat
    return None


class RoleFilter:
    def __init__(self, role, paths, root=None):
        self.role = role
        cats = ROLE_CATEGORIES.get(role)
        self.category = {p: preset_category(p, root) for p in paths}
        if cats and not any(c in cats for c in self.category.values()):
            cats = None
        self.categories = list(cats) if cats else None
        self.margin = (ROLE_MARGIN_BASS if role == "bass" else ROLE_MARGIN) if self.categories else 0.0

    def in_role(self, path):
        return self.categories is None or self.category.get(path) in self.categories

    def penalty(self, path):
        return 0.0 if self.in_role(path) else self.margin

    def doc(self, fallback=False):
        return {"role": self.role, "categories": self.categories, "margin": self.margin, "fallback": bool(fallback)}


def _transpose_text(t):
    return "%d semitones" % t


def _try_render(host, path, overrides, transpose, target, log):
    try:
        host.load_preset(path)
        host.set_display(dict(overrides or {}))
        if transpose:
            host.set_display({"Transpose": _transpose_text(transpose)})
        return score_current(host, target)
    except Exception as e:  # noqa: BLE001 - a preset that fails is skipped
        log("  %s: %s" % (os.path.basename(path), _err(e)))
        return None


def retrieve(host, target, index, rerank=RERANK, overrides=None, roles=None, log=print):
    ranked = sorted((p for p, f in index.items() if "features" in f),
                    key=lambda p: -feature_similarity(target, index[p]["features"]))
    if roles is not None and roles.categories is not None:
        pick = [p for p in ranked if roles.in_role(p)][:rerank] + [p for p in ranked if not roles.in_role(p)][:ROLE_OTHERS]
    else:
        pick = ranked[:rerank]
    out = []
    for p in pick:
        r = _try_render(host, p, overrides, 0, target, log)
        if r is not None and r[0] is not None:
            out.append({"preset": p, "transpose": 0, "similarity": r[0], "components": r[1],
                        "penalty": roles.penalty(p) if roles else 0.0})
    key = lambda r: -(r["similarity"] - r["penalty"])  # noqa: E731
    out.sort(key=key)
    for r in list(out[:4]):
        for t in (-12, 12):
            s = _try_render(host, r["preset"], overrides, t, target, log)
            if s is not None and s[0] is not None:
                out.append(dict(r, transpose=t, similarity=s[0], components=s[1]))
    out.sort(key=key)
    return out


# ---- the search

def cma_es(f, x0, sigma=0.15, evals=SEARCH_EVALS, lo=0.0, hi=1.0, seed=0, batch=None, patience=None, tol=0.0,
           lam=None):
    """(mu/mu_w, lambda) CMA-ES minimising f inside the box [lo, hi]; (best point, best value)."""
    x0 = np.asarray(x0, dtype=np.float64)
    n = len(x0)
    lo = np.broadcast_to(np.asarray(lo, dtype=np.float64), (n,))
    hi = np.broadcast_to(np.asarray(hi, dtype=np.float64), (n,))
    mean = np.clip(x0, lo, hi)
    best_x, best_f = mean.copy(), float(f(mean))
    used = 1
    if n == 0:
        return best_x, best_f
    rng = np.random.default_rng(seed)
    lam = int(lam or 4 + int(3 * math.log(n)))
    mu = lam // 2
    w = math.log(mu + 0.5) - np.log(np.arange(1, mu + 1))
    w /= w.sum()
    mueff = 1.0 / float(np.sum(w ** 2))
    cc = (4 + mueff / n) / (n + 4 + 2 * mueff / n)
    cs = (mueff + 2) / (n + mueff + 5)
    c1 = 2 / ((n + 1.3) ** 2 + mueff)
    cmu = min(1 - c1, 2 * (mueff - 2 + 1 / mueff) / ((n + 2) ** 2 + mueff))
    damps = 1 + 2 * max(0.0, math.sqrt((mueff - 1) / (n + 1)) - 1) + cs
    chin = math.sqrt(n) * (1 - 1 / (4 * n) + 1 / (21 * n * n))
    pc, ps = np.zeros(n), np.zeros(n)
    B, D, C = np.eye(n), np.ones(n), np.eye(n)
    gen = stale = 0
    while used + lam <= evals:
        z = rng.standard_normal((lam, n))
        xs = np.clip(mean + sigma * (z * D) @ B.T, lo, hi)
        fs = np.asarray(batch(xs) if batch else [f(x) for x in xs], dtype=np.float64)
        used += lam
        order = np.argsort(fs, kind="stable")
        if fs[order[0]] < best_f - tol:
            stale = 0
        else:
            stale += 1
        if fs[order[0]] < best_f:
            best_f, best_x = float(fs[order[0]]), xs[order[0]].copy()
        old = mean
        sel = xs[order[:mu]]
        mean = np.clip(w @ sel, lo, hi)
        yw = (mean - old) / sigma
        inv_sqrt = B @ np.diag(1 / D) @ B.T
        ps = (1 - cs) * ps + math.sqrt(cs * (2 - cs) * mueff) * inv_sqrt @ yw
        gen += 1
        hsig = np.linalg.norm(ps) / math.sqrt(1 - (1 - cs) ** (2 * gen)) / chin < 1.4 + 2 / (n + 1)
        pc = (1 - cc) * pc + hsig * math.sqrt(cc * (2 - cc) * mueff) * yw
        art = (sel - old) / sigma
        C = (1 - c1 - cmu) * C + c1 * (np.outer(pc, pc) + (1 - hsig) * cc * (2 - cc) * C) + cmu * (art.T * w) @ art
        sigma = min(0.5, sigma * math.exp((cs / damps) * (np.linalg.norm(ps) / chin - 1)))
        C = np.triu(C) + np.triu(C, 1).T
        d2, B = np.linalg.eigh(C)
        D = np.sqrt(np.maximum(d2, 1e-20))
        if patience and stale >= patience:
            break
    return best_x, best_f


# ---- starts: presets and the genre recipes

def default_recipes_path():
    return os.path.join(user_folder(), "extensions", "serum2", "data", "serum2_recipes.json")


def recipe_values(path, genre, part, overrides=None):
    doc = read_json(path, {}) or {}
    values = dict((((doc.get(genre) or {}).get(part) or {}).get("params")) or {})
    values.update(overrides or {})
    return values


def _recipe_start(start):
    _, genre, part = start.split(":", 2)
    return genre, part


def load_start(host, start, recipes_path=None, overrides=None):
    """Loads a start: a preset file, or "recipe:<genre>:<part>" on a reset Serum. Returns the problems."""
    if str(start).startswith("recipe:"):
        genre, part = _recipe_start(start)
        host.reset_init()
        return host.set_display(recipe_values(recipes_path or default_recipes_path(), genre, part, overrides))
    host.load_preset(start)
    return host.set_display(dict(overrides or {}))


def recipe_starts(host, target, recipes_path, recipe_part, glide, part_name, log=print):
    doc = read_json(recipes_path, None) if recipes_path and os.path.isfile(recipes_path) else None
    if not isinstance(doc, dict):
        return []
    best = {}
    for genre in (g for g in doc if not g.startswith("_")):
        if recipe_part not in (doc.get(genre) or {}):
            continue
        start = "recipe:%s:%s" % (genre, recipe_part)
        for t in TRANSPOSE:
            values = dict(glide)
            if t:
                values["Transpose"] = _transpose_text(t)
            load_start(host, start, recipes_path, values)
            sim, comps = score_current(host, target)
            if sim is not None and (start not in best or sim > best[start]["similarity"]):
                best[start] = {"start": start, "transpose": t, "similarity": sim, "components": comps}
    out = sorted(best.values(), key=lambda r: -r["similarity"])[:2]
    if out:
        log("%s: best recipe start %s (%d) %s %%" % (part_name, out[0]["start"], out[0]["transpose"],
                                                   out[0]["similarity"]))
    return out


def search_knobs(host):
    return [n for n in SEARCH_PARAMS if host.has(n) and host.enabled(n) and len(host.param(n).valid_values or []) > 1]


def search_params(host, start, target, transpose, overrides, evals, seed=0, recipes_path=None, on_eval=None):
    def setup():
        load_start(host, start, recipes_path, overrides)
        if transpose:
            host.set_display({"Transpose": _transpose_text(transpose)})

    setup()
    knobs = search_knobs(host)
    x0 = np.array(host.get_raw(knobs))

    def f(x):
        host.set_raw(knobs, x)
        sim = similarity(target, render_notes(host, target))
        if on_eval:
            on_eval()
        return -(sim if sim is not None else 0.0)

    best, _ = cma_es(f, x0, 0.15, evals, np.maximum(0.0, x0 - SEARCH_SPAN), np.minimum(1.0, x0 + SEARCH_SPAN), seed)
    host.set_raw(knobs, best)
    sim, comps = score_current(host, target)
    moved = [k for k, a, b in zip(knobs, x0, best) if abs(a - b) > 1e-4]
    values = host.display(moved)
    values.update(overrides or {})
    if transpose:
        values["Transpose"] = _transpose_text(transpose)
    return {"similarity": sim, "components": comps, "overrides": values,
            "normalized": {k: round(float(host.param(k).raw_value), 5) for k in moved}}


# ---- the bass's low end

def band_energy(cut):
    x = np.asarray(cut, dtype=np.float64)
    if len(x) < 64:
        return None
    n = 1 << int(math.ceil(math.log2(max(len(x), int(0.5 * SR)))))
    p = np.abs(np.fft.rfft(x * np.hanning(len(x)), n)) ** 2
    f = np.fft.rfftfreq(n, 1.0 / SR)

    def band(a, b):
        return float(p[(f >= a) & (f < b)].sum())
    total = float(p[f >= 20.0].sum())
    if total <= 1e-12:
        return None
    return {"sub": band(*LOW_END_BANDS["sub"]), "low": band(*LOW_END_BANDS["low"]), "mid": band(*MID_BAND),
            "total": total}


def band_shares(notes_takes):
    """Band shares in dB, every note weighing the same; None without a reading."""
    shares = []
    for takes in notes_takes:
        es = [e for e in (band_energy(c) for c in takes) if e]
        if not es:
            continue
        tot = {k: sum(e[k] for e in es) for k in es[0]}
        shares.append({k: tot[k] / tot["total"] for k in ("sub", "low", "mid")})
    if not shares:
        return None
    mean = {k: float(np.mean([s[k] for s in shares])) for k in ("sub", "low", "mid")}
    out = {k: 10 * math.log10(max(v, 1e-12)) for k, v in mean.items()}
    out["sub_vs_mid"] = 10 * math.log10(max(mean["sub"], 1e-12) / max(mean["mid"], 1e-12))
    return out


def low_end(orig, serum):
    return {k: {"orig_db": round(orig[k], 1), "serum_db": round(serum[k], 1), "deficit_db": round(orig[k] - serum[k], 1)}
            for k in ("sub", "low", "sub_vs_mid")}


def sub_shift(notes):
    heard = [min(n[0] for n in e["notes"]) for e in notes]
    m = float(np.median(heard)) if heard else 36.0
    shift = -12
    while m + shift > SUB_MIDI_HIGH:
        shift -= 12
    return shift


def sub_midi(m, shift):
    v = m + shift
    while v < SUB_MIDI_LOW:
        v += 12
    return v


def _stem_takes(x, e):
    return [x[int(round(t * SR)):int(round((t + e["cut"]) * SR))] for t in e["takes"]]


def measure_low_end(host, x, target, part="Bass", log=print):
    """The low end of the sound now loaded against the stem's, and the sine sub layer's gain; None on failure."""
    try:
        cuts = render_cuts(host, target)
        orig = band_shares([_stem_takes(x, e) for e in target["notes"]])
        serum = band_shares([[c] for c in cuts])
        if orig is None or serum is None:
            raise ValueError("the low end could not be measured (silence)")
        energies = [band_energy(c) for c in cuts]
        sub_e = sum(e["sub"] for e in energies if e)
        mid_e = sum(e["mid"] for e in energies if e)
        shift = sub_shift(target["notes"])
        host.reset_init()
        host.set_display(SUB_SINE)
        sub_target = {"notes": [dict(e, notes=[[sub_midi(n[0], shift), n[1], n[2]] for n in e["notes"]])
                                for e in target["notes"]]}
        sine = sum(e["sub"] for e in (band_energy(c) for c in render_cuts(host, sub_target)) if e)
        needed = 10 ** (orig["sub_vs_mid"] / 10) * mid_e - sub_e
        gain = None
        if needed > 0.01 * max(sub_e, mid_e) and sine > 0:
            gain = round(10 * math.log10(needed / sine), 1)
        doc = low_end(orig, serum)
        doc["sub_layer"] = {"gain_db": gain, "shift": shift}
        return doc
    except Exception as e:  # noqa: BLE001 - a failed measurement leaves the low end empty
        log("%s: low end not measured (%s)" % (part, _err(e)))
        return None


# ---- plans and parts

PLAN_ROLES = ("pad", "stab", "riff", "arp", "lead")
SEPARATOR_STEMS = ("bass", "drums", "vocals", "other", "piano", "guitar")


def _genre_of(recipe):
    g = (recipe or {}).get("genre")
    if isinstance(g, dict):
        return g.get("name") or g.get("genre")
    return g


def _plan_sections(recipe, stem, entry, own_file):
    loops = [s for s in (entry.get("sections") or []) if s.get("notes") and s.get("bars")]
    if loops:
        return [{"start_bar": int(s["start_bar"]), "bars": int(s["bars"]),
                 "notes": [{"note": int(n.get("midi", n.get("note", 60))),
                            "time": float(n.get("start_beat", n.get("time", 0.0))),
                            "length": float(n.get("length_beats", n.get("length", 0.25))),
                            "velocity": float(n.get("velocity") or 0.7)} for n in s["notes"]]} for s in loops]
    out = []
    notes = entry.get("notes") or []
    for s in (recipe.get("sections") or []):
        if not own_file and stem not in (s.get("stems") or []):
            continue
        b0 = (int(s.get("start_bar", 1)) - 1) * 4.0
        b1 = b0 + int(s.get("bars", 1)) * 4.0
        inside = [{"note": int(n["midi"]), "time": round(float(n["start_beat"]) - b0, 6),
                   "length": round(min(float(n["length_beats"]), b1 - float(n["start_beat"])), 6),
                   "velocity": float(n.get("velocity") or 0.7)}
                  for n in notes if b0 <= float(n["start_beat"]) < b1]
        if inside:
            out.append({"start_bar": int(s.get("start_bar", 1)), "bars": int(s.get("bars", 1)), "notes": inside})
    return out


def plan_from_recipe(recipe):
    recipe = recipe or {}
    quiet = set(recipe.get("quiet") or [])
    grid = recipe.get("grid") or {}
    bpm = float((recipe.get("tempo") or {}).get("bpm") or grid.get("bpm") or 120.0)
    parts = []
    bass = recipe.get("bass") or {}
    if bass.get("notes") and "bass" not in quiet:
        parts.append({"name": "Bass", "stem": "bass", "role": "bass", "kind": "synth", "recipe_part": "bass",
                      "sections": _plan_sections(recipe, "bass", bass, False)})
    counts = {}
    for stem, entry in (recipe.get("melodic") or {}).items():
        if stem == "vocals" or stem in quiet or not (entry or {}).get("notes"):
            continue
        role = ((entry.get("part") or {}).get("role"))
        if role not in PLAN_ROLES:
            med = float(np.median([float(n["length_beats"]) for n in entry["notes"]]))
            role = "pad" if med >= 2 else "riff"
        own = bool(recipe.get("stem_pack")) and stem not in SEPARATOR_STEMS
        label = stem.replace("_", " ").title() if own else "Synth " + role
        counts[label] = counts.get(label, 0) + 1
        name = label if counts[label] == 1 else "%s %d" % (label, counts[label])
        parts.append({"name": name, "stem": stem, "role": role, "kind": "synth", "recipe_part": "lead_or_pad",
                      "sections": _plan_sections(recipe, stem, entry, own)})
    return {"bpm": bpm, "offset_seconds": float(grid.get("offset_seconds") or 0.0), "genre": _genre_of(recipe),
            "parts": [p for p in parts if p["sections"]], "source": "recipe"}


def job_plan(job, recipe=None):
    plan = read_json(os.path.join(job, "plan.json"))
    if isinstance(plan, dict) and plan.get("parts") is not None:
        return plan, "plan.json"
    if recipe is None:
        recipe = read_json(os.path.join(job, "recipe.json"))
    if isinstance(recipe, dict):
        return plan_from_recipe(recipe), "recipe"
    raise RuntimeError("the job has no plan.json or recipe.json")


def job_parts(plan, parts=None):
    wanted = None if not parts else {p.strip().lower() for p in parts}
    out = []
    for p in plan.get("parts") or []:
        if p.get("kind", "synth") != "synth" or p.get("sine"):
            continue
        if wanted and not ({str(p.get("name", "")).lower(), _safe_name(p.get("name", "")), str(p.get("stem", "")).lower()}
                           & wanted):
            continue
        out.append(p)
    return out


def _glide(part):
    return {k: v for k, v in (part.get("overrides") or {}).items() if k in GLIDE_NAMES}


def _relative(path, root):
    try:
        rel = os.path.relpath(path, root) if root else os.path.basename(path)
        return os.path.basename(path) if rel.startswith("..") else rel
    except ValueError:
        return os.path.basename(path)


def _ranked(r):
    return r["similarity"] - r.get("penalty", 0.0)


def _match_part(host, job, recipe, plan, source, part, index, ctx, audio_cache):
    t0 = time.time()
    log, tick = ctx["log"], ctx["tick"]
    name, stem = part["name"], part["stem"]
    path = stem_file(job, stem)
    if not os.path.isfile(path):
        log("%s: no clean notes of it in the stem" % name)
        return {"part": name, "skipped": "no clean notes of it in the stem"}
    if path not in audio_cache:
        audio_cache[path] = load_audio(path)
    x = audio_cache[path]
    target = part_target(x, part_groups(plan, part, recipe), path)
    if target is None:
        log("%s: no clean notes of it in the stem" % name)
        return {"part": name, "skipped": "no clean notes of it in the stem"}
    glide = _glide(part)
    recipe_part = part.get("recipe_part") or ("bass" if stem == "bass" else "lead_or_pad")
    recipes_path = ctx["recipes_path"]
    have_recipes = bool(recipes_path and os.path.isfile(recipes_path))
    genre = plan.get("genre")
    is_bass = stem == "bass"
    doc = {"part": name, "stem": stem, "role": part.get("role"), "stem_file": os.path.relpath(path, job),
           "goal": ctx["goal"], "plan": source, "stem_consistency": target["stem_consistency"],
           "notes": [{"takes_seconds": [round(t, 3) for t in e["takes"]], "cut_seconds": round(e["cut"], 3),
                      "midi": [n[0] for n in e["notes"]], "split_half": e["split_half"]} for e in target["notes"]]}
    before = None
    if have_recipes and genre:
        values = recipe_values(recipes_path, genre, recipe_part, part.get("overrides"))
        if values:
            host.reset_init()
            problems = host.set_display(values)
            sim, comps = score_current(host, target)
            before = {"similarity": sim, "components": comps, "genre": genre, "unresolved": problems}
            if is_bass:
                before["low_end"] = measure_low_end(host, x, target, name, log)
    if before is not None:
        doc["before"] = before
    ctx["stage"]("%s: finding the closest presets" % name)
    roles = RoleFilter(part.get("role"), list(index), ctx["presets_root"])
    found = retrieve(host, target, index, ctx["rerank"], glide, roles, log)
    tick(1)
    if not found:
        raise RuntimeError("no preset could be rendered")
    starts_found = recipe_starts(host, target, recipes_path, recipe_part, glide, name, log) if have_recipes else []
    cands = found + [dict(r, preset=None, penalty=0.0) for r in starts_found]
    cands.sort(key=lambda r: -_ranked(r))
    starts = ctx["starts"]
    head = []
    for c in cands:
        key = (c["preset"] or c["start"], c["transpose"])
        if all((h["preset"] or h["start"], h["transpose"]) != key for h in head):
            head.append(c)
    if starts_found and not any(c.get("start") for c in head[:starts]):
        best_recipe = next(c for c in head if c.get("start"))
        head.remove(best_recipe)
        head.insert(min(starts - 1, len(head)), best_recipe)
    first = found[0]
    doc["role_filter"] = roles.doc(fallback=not roles.in_role(first["preset"]))
    doc["retrieval"] = [{"preset": _relative(r["preset"], ctx["presets_root"]), "transpose": r["transpose"],
                         "similarity": r["similarity"], "category": roles.category.get(r["preset"]),
                         "in_role": roles.in_role(r["preset"])} for r in found[:8]]
    doc["recipe_starts"] = [{"start": r["start"], "transpose": r["transpose"], "similarity": r["similarity"]}
                            for r in starts_found]
    doc["after_retrieval"] = {"similarity": first["similarity"], "preset": first["preset"],
                              "transpose": first["transpose"], "components": first["components"],
                              "seconds": round(time.time() - t0, 1)}
    searched = []
    t_search = time.time()
    for k, c in enumerate(head[:starts]):
        label = os.path.basename(c["preset"]) if c["preset"] else c["start"]
        ctx["stage"]("%s: tuning %s (%d/%d)" % (name, label, k + 1, starts))
        done = [0]

        def on_eval(k=k):
            done[0] += 1
            ctx["fraction"](1 + k + min(1.0, done[0] / float(max(1, ctx["evals"]))))
        r = search_params(host, c["preset"] or c["start"], target, c["transpose"], glide, ctx["evals"], seed=k,
                          recipes_path=recipes_path, on_eval=on_eval)
        r["cand"] = c
        log("%s: search from %s %s -> %s %%" % (name, label, c["similarity"], r["similarity"]))
        searched.append(r)
        tick(1)
    best = max(searched, key=lambda r: (r["similarity"] or 0.0) - r["cand"].get("penalty", 0.0)) if searched else None
    top = cands[0]  # the best start as it was found, before a recipe start took a place
    if best is None or (best["similarity"] or 0.0) - best["cand"].get("penalty", 0.0) < _ranked(top):
        # the search ended below the best start as it was found: that start, unchanged
        overrides = dict(glide)
        if top["transpose"]:
            overrides["Transpose"] = _transpose_text(top["transpose"])
        final = {"similarity": top["similarity"], "components": top["components"], "overrides": overrides,
                 "normalized": {}, "cand": top}
    else:
        final = best
    c = final["cand"]
    doc["after_search"] = {"similarity": best["similarity"] if best else None,
                           "components": best["components"] if best else {},
                           "seconds": round(time.time() - t_search, 1), "evals": ctx["evals"] * len(searched)}
    if c["preset"]:
        doc.update({"preset": c["preset"], "preset_relative": _relative(c["preset"], ctx["presets_root"]),
                    "preset_name": os.path.splitext(os.path.basename(c["preset"]))[0],
                    "category": roles.category.get(c["preset"])})
    else:
        genre_c, part_c = _recipe_start(c["start"])
        doc.update({"preset": None, "recipe": {"genre": genre_c, "part": part_c},
                    "preset_relative": c["start"], "preset_name": "PlivetFL recipe (%s %s)" % (genre_c, part_c),
                    "category": "recipe"})
    sim = _finite(final["similarity"], "the similarity of %s" % name)
    doc.update({"overrides": final["overrides"], "normalized": final["normalized"], "similarity": round(sim, 1),
                "reached_goal": sim >= ctx["goal"],
                "usable": sim >= MATCH_MIN_SHARE * (target["stem_consistency"] or 100.0)})
    if is_bass:
        load_start(host, c["preset"] or c["start"], recipes_path, final["overrides"])
        if final["normalized"]:
            host.set_raw(list(final["normalized"]), list(final["normalized"].values()))
        doc["low_end"] = measure_low_end(host, x, target, name, log)
    doc["seconds"] = round(time.time() - t0, 1)
    out_dir = ctx["out_dir"]
    os.makedirs(out_dir, exist_ok=True)
    write_json(os.path.join(out_dir, _safe_name(name) + ".json"), doc)
    return doc


def match_job(job, parts=None, out_dir=None, cache_path=None, evals=SEARCH_EVALS, starts=SEARCH_STARTS,
              rerank=RERANK, recipes_path=None, host=None, presets=None, log=print, goal=GOAL, workers=1,
              progress=None, on_part=None, presets_root=None):
    t0 = time.time()
    recipe = read_json(os.path.join(job, "recipe.json"))
    plan, source = job_plan(job, recipe)
    todo = job_parts(plan, parts)
    report = progress or (lambda fraction, stage: None)
    report(0.0, "starting Serum 2")
    host = host or SerumHost()
    if presets is None:
        presets_root = presets_root or presets_dir()
        presets = list_presets(presets_root) if presets_root else []
    if not presets:
        raise RuntimeError("no Serum 2 presets found (Serum 2's preset folder)")
    cache_path = cache_path or os.path.join(user_folder(), "cache", "serum_features.json")
    index = index_presets(host, presets, cache_path, workers,
                          lambda i, n: report(INDEX_SHARE * i / max(1, n),
                                              "listening to the Serum 2 presets (%d/%d, once)" % (i, n)), log)
    index_seconds = round(time.time() - t0, 1)
    results = []
    share = (1.0 - INDEX_SHARE) / max(1, len(todo))
    for i, part in enumerate(todo):
        units = [0.0]
        stage = ["%s: finding the closest presets" % part["name"]]
        base = INDEX_SHARE + i * share

        def fraction(u, base=base, units=units, stage=stage):
            units[0] = max(units[0], u)
            report(min(1.0, base + share * units[0] / (1 + starts)), stage[0])

        ctx = {"log": log, "goal": goal, "rerank": rerank, "starts": starts, "evals": evals,
               "recipes_path": recipes_path or default_recipes_path(), "presets_root": presets_root,
               "out_dir": out_dir or os.path.join(job, "serum"),
               "tick": lambda n, units=units, fraction=fraction: fraction(units[0] + n),
               "fraction": fraction, "stage": lambda s, stage=stage, fraction=fraction, units=units: (
                   stage.__setitem__(0, s), fraction(units[0]))}
        try:
            r = _match_part(host, job, recipe or {}, plan, source, part, index, ctx, {})
        except Exception as e:  # noqa: BLE001 - one part's failure never stops the others
            log("%s: failed: %s" % (part["name"], _err(e, 1000)))
            r = {"part": part["name"], "error": _err(e)}
        if on_part:
            on_part(r)
        results.append(r)
    if results:
        results[0]["index_seconds"] = index_seconds
    report(1.0, "done")
    return results


def main(argv=None):
    ap = argparse.ArgumentParser(prog="serum_match.py")
    ap.add_argument("job")
    ap.add_argument("--parts")
    ap.add_argument("--evals", type=int, default=SEARCH_EVALS)
    ap.add_argument("--starts", type=int, default=SEARCH_STARTS)
    ap.add_argument("--rerank", type=int, default=RERANK)
    ap.add_argument("--cache")
    ap.add_argument("--out")
    ap.add_argument("--recipes")
    ap.add_argument("--workers", type=int)
    a = ap.parse_args(argv)
    results = match_job(a.job, parts=a.parts.split(",") if a.parts else None, out_dir=a.out, cache_path=a.cache,
                        evals=a.evals, starts=a.starts, rerank=a.rerank, recipes_path=a.recipes,
                        workers=pool_size(a.workers), log=lambda s: print(s, file=sys.stderr))
    rows = []
    for r in results:
        if "error" in r or "skipped" in r:
            rows.append(r)
            continue
        rows.append({"part": r["part"], "preset_relative": r.get("preset_relative"), "reached_goal": r["reached_goal"],
                     "seconds": r["seconds"], "before": (r.get("before") or {}).get("similarity"),
                     "retrieval": r["after_retrieval"]["similarity"], "search": r["after_search"]["similarity"]})
    print(json.dumps(rows, indent=2, allow_nan=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
