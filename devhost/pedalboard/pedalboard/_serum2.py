"""The stand-in Serum 2 behind the fake pedalboard: a patch (Serum 2's own
nested document) whose parameter values drive synthv1 and Calf Saturator in the
rack of devhost/serum2, through ctypes."""

import ctypes
import json
import math
import os
import re

import cbor2
import numpy as np
import zstandard

MAGIC = b"XferJson\x00"
VC2 = b"VC2!"
JUCE_CHARS = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
CONTINUOUS_STEPS = {"percent": 101, "number": 101, "table": 256, "level": 101, "gain": 101, "sustain": 51}
DEFAULT_STEPS = 201
# The synth engine under the stand-in plays far under a synth's usual level
# (the init patch's one note at FL's default velocity, 100, peaked at
# -25.7 dBFS). With this trim it peaks at -12 dBFS: a recreation meets its
# original at a level a mix can balance, and a song of six Serum parts at
# 0 dB faders does not drive the master far past full scale. Applied after
# the effects: the sound is unchanged.
OUTPUT_TRIM_DB = 13.7


class _Event(ctypes.Structure):
    _fields_ = [("frame", ctypes.c_long), ("bytes", ctypes.c_ubyte * 3)]


def _load_library(path):
    lib = ctypes.CDLL(path)
    lib.lv2_rack_new.restype = ctypes.c_void_p
    lib.lv2_rack_new.argtypes = [ctypes.c_double, ctypes.c_char_p, ctypes.c_int]
    lib.lv2_rack_free.argtypes = [ctypes.c_void_p]
    lib.lv2_rack_add.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    lib.lv2_rack_set.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_float]
    lib.lv2_rack_get.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p]
    lib.lv2_rack_get.restype = ctypes.c_float
    lib.lv2_rack_enable.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    lib.lv2_rack_set_gain.argtypes = [ctypes.c_void_p, ctypes.c_float]
    lib.lv2_rack_reset.argtypes = [ctypes.c_void_p]
    lib.lv2_rack_render.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Event), ctypes.c_int, ctypes.c_long,
                                    ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float)]
    return lib


# ---- the parameter laws: raw 0..1 to the plain value and Serum's text ----

def _db(amplitude):
    if amplitude <= 0:
        return "-inf dB"
    return "%.1f dB" % (round(20 * math.log10(amplitude), 1) + 0.0)  # + 0.0: never "-0.0"


def _ms_text(ms):
    if ms >= 1000:
        return "%.2f s" % (ms / 1000)
    return ("%.1f ms" % ms) if ms < 100 else ("%.0f ms" % ms)


class Law:
    def __init__(self, spec, table):
        self.spec = spec
        self.kind = spec["law"]
        self.lo, self.hi = spec.get("range", (0, 1))
        self.unit = spec.get("unit", "")
        self.choices = [c[0] for c in spec.get("choices", [])]
        self.points = table["env_seconds"]["points"]
        self.cutoff = table["cutoff_hz"]["points"]

    def steps(self):
        if self.kind == "switch":
            return 2
        if self.kind == "choice":
            return len(self.choices)
        if self.kind == "int":
            return int(self.hi - self.lo) + 1
        return CONTINUOUS_STEPS.get(self.kind, DEFAULT_STEPS)

    def index(self, raw):
        return int(round(min(1.0, max(0.0, raw)) * (self.steps() - 1)))

    def value(self, raw):
        """The plain value the engine uses."""
        raw = min(1.0, max(0.0, float(raw)))
        k = self.kind
        if k in ("switch", "choice"):
            return self.index(raw)
        if k == "int":
            return int(self.lo) + self.index(raw)
        if k == "level":
            return raw * raw
        if k == "gain":
            return 2.0 * raw * raw
        if k == "hertz":
            xs, ys = zip(*self.cutoff)
            return float(np.interp(raw, xs, ys))
        if k == "time":
            xs, ys = zip(*self.points)
            return 1000.0 * float(np.interp(raw, xs, ys))
        if k == "table":
            return 1 + raw * 255
        if k == "number":
            return self.lo + raw * (self.hi - self.lo)
        return raw  # percent, sustain: the raw value itself

    def text(self, raw):
        v = self.value(raw)
        k = self.kind
        if k == "switch":
            return "On" if v else "Off"
        if k == "choice":
            return self.choices[v]
        if k == "int":
            return "%d %s" % (v, self.unit) if self.unit else "%d" % v
        if k == "level":
            return "%d%% [%s]" % (round(raw * 100), _db(v))
        if k in ("gain", "sustain"):
            return _db(v)
        if k == "percent":
            return "%.0f%%" % (v * 100)
        if k == "hertz":
            if v < 100:
                return "%.1f Hz" % v
            return ("%.0f Hz" % v) if v < 1000 else ("%.2f kHz" % (v / 1000))
        if k == "time":
            return _ms_text(v)
        if k == "table":
            return "%.0f" % v
        return "%.2f" % v

    def label(self):
        return self.unit if self.kind == "int" else ""


# ---- the patch and its container ----

def path_get(doc, path, default=None):
    node = doc
    for key in path.split("."):
        if not isinstance(node, dict) or key not in node:
            return default
        node = node[key]
    return node


def path_put(doc, path, value):
    keys = path.split(".")
    node = doc
    for key in keys[:-1]:
        if not isinstance(node.get(key), dict):
            node[key] = {}
        node = node[key]
    node[keys[-1]] = value


def juce_b64encode(data):
    out = [str(len(data)), "."]
    bits = nbits = 0
    for b in data:
        bits |= b << nbits
        nbits += 8
        while nbits >= 6:
            out.append(JUCE_CHARS[bits & 63])
            bits >>= 6
            nbits -= 6
    if nbits:
        out.append(JUCE_CHARS[bits & 63])
    return "".join(out)


def juce_b64decode(text):
    count, _, body = text.strip().partition(".")
    n = int(count)
    out = bytearray()
    bits = nbits = 0
    for ch in body:
        bits |= JUCE_CHARS.index(ch) << nbits
        nbits += 6
        if nbits >= 8:
            out.append(bits & 255)
            bits >>= 8
            nbits -= 8
        if len(out) >= n:
            break
    return bytes(out[:n])


def xfer_encode(meta, patch):
    payload = cbor2.dumps(patch)
    frame = zstandard.ZstdCompressor(level=3).compress(payload)
    text = json.dumps(meta, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return MAGIC + len(text).to_bytes(8, "little") + text + len(payload).to_bytes(4, "little") + \
        (2).to_bytes(4, "little") + frame


def xfer_decode(blob):
    if not blob.startswith(MAGIC):
        raise ValueError("not an XferJson blob")
    n = int.from_bytes(blob[9:17], "little")
    meta = json.loads(blob[17:17 + n].decode("utf-8"))
    size = int.from_bytes(blob[17 + n:21 + n], "little")
    if int.from_bytes(blob[21 + n:25 + n], "little") != 2:
        raise ValueError("unknown XferJson payload kind")
    payload = zstandard.ZstdDecompressor().decompress(blob[25 + n:], max_output_size=size)
    return meta, cbor2.loads(payload)


STATE_XML = ('<?xml version="1.0" encoding="UTF-8"?>\n<VST3PluginState><IComponent>%s</IComponent>'
             '<IEditController>%s</IEditController></VST3PluginState>')


def state_pack(meta, patch):
    xml = STATE_XML % (juce_b64encode(xfer_encode(meta, patch)), juce_b64encode(b"\x00" * 4))
    body = xml.encode("utf-8") + b"\x00"
    return VC2 + len(body).to_bytes(4, "little") + body


def state_unpack(state):
    if state[:4] != VC2:
        raise ValueError("the state is not a VST3 plugin state")
    n = int.from_bytes(state[4:8], "little")
    xml = state[8:8 + n].rstrip(b"\x00").decode("utf-8")
    m = re.search(r"<IComponent>(.*?)</IComponent>", xml, re.S)
    if not m:
        raise ValueError("the state has no IComponent")
    return xfer_decode(juce_b64decode(m.group(1)))


# ---- the engine ----

class Engine:
    """One stand-in Serum 2: the patch, and the rack that plays it."""

    def __init__(self, bundle):
        res = os.path.join(bundle, "Contents", "Resources", "serum2_params.json")
        with open(res, encoding="utf-8") as f:
            self.table = json.load(f)
        self.lib = _load_library(os.path.join(bundle, "Contents", "x86_64-linux", "Serum2.so"))
        self.laws = {p["name"]: Law(p, self.table) for p in self.table["params"]}
        self.specs = {p["name"]: p for p in self.table["params"]}
        self.racks = {}
        self.meta = {"fileType": "SerumState", "product": "Serum2", "productVersion": "2.0.20"}
        self.patch = self.initial_patch()

    def initial_patch(self):
        patch = {"product": "Serum2", "version": 2.0, "instanceId": 1, "uiScale": 1.0}
        for p in self.table["params"]:
            self.store(patch, p["name"], p["default"])
            if "macro" in p:
                path_put(patch, p["macro"] + ".name", p["name"])
        patch["FXRack0"] = {"FX": [], "plainParams": {}}
        return patch

    def names(self):
        """Parameter names in table order; a macro takes its name from the patch."""
        out = []
        for p in self.table["params"]:
            name = p["name"]
            if "macro" in p:
                name = str(path_get(self.patch, p["macro"] + ".name", name) or name)
            out.append((name, p["name"]))
        return out

    def store(self, patch, name, raw):
        spec = self.specs[name]
        raw = min(1.0, max(0.0, float(raw)))
        if "plain" in spec:
            lo, hi = spec["plain"]
            path_put(patch, spec["path"], lo + raw * (hi - lo))
        else:
            path_put(patch, spec["path"], raw)

    def raw(self, name):
        spec = self.specs[name]
        v = path_get(self.patch, spec["path"], None)
        if not isinstance(v, (int, float)) or isinstance(v, bool):
            return float(spec["default"])
        if "plain" in spec:
            lo, hi = spec["plain"]
            return min(1.0, max(0.0, (v - lo) / (hi - lo)))
        return min(1.0, max(0.0, float(v)))

    def value(self, name):
        return self.laws[name].value(self.raw(name))

    def rack(self, rate):
        if rate in self.racks:
            return self.racks[rate]
        err = ctypes.create_string_buffer(512)
        rack = self.lib.lv2_rack_new(float(rate), err, 512)
        if not rack:
            raise RuntimeError(err.value.decode())
        ids = {}
        for inst in self.table["instances"]:
            uri = self.table["plugins"][inst["plugin"]].encode()
            k = self.lib.lv2_rack_add(rack, uri, 1 if inst["instrument"] else 0, err, 512)
            if k < 0:
                raise RuntimeError(err.value.decode())
            ids[inst["id"]] = k
        self.racks[rate] = (rack, ids)
        return self.racks[rate]

    def ports(self):
        """Every port value the patch asks for, as {(instance, symbol): value}."""
        t = self.table
        out = {}
        for inst, ports in t["fixed_ports"].items():
            for sym, v in ports.items():
                out[(inst, sym)] = float(v)
        frames = t["wavetable"]["frames"]

        def osc(prefix, letter):
            on = self.value(letter + " Enable")
            pos = 1 + self.raw(letter + " WT Pos") * 255
            frame = min(8, max(1, int(round((pos - 1) * 8 / 255)) + 1))
            shape, width = frames[frame - 1]
            unison = self.value(letter + " Unison")
            for w in ("1", "2"):
                out[("main", prefix + "_SHAPE" + w)] = shape
                out[("main", prefix + "_WIDTH" + w)] = width
            out[("main", prefix + "_BALANCE")] = -1.0 if unison <= 1 else -1.0 + self.value(letter + " Uni Blend")
            out[("main", prefix + "_DETUNE")] = 0.0 if unison <= 1 else self.value(letter + " Uni Detune") * \
                min(1.0, (unison - 1) / 6.0)
            out[("main", "OUT" + prefix[-1] + "_VOLUME")] = 0.5 * self.value(letter + " Level") * on

        osc("DCO1", "A")
        osc("DCO2", "B")
        out[("main", "DCO1_RINGMOD")] = self.value("A Warp")
        out[("main", "DCO1_OCTAVE")] = self.value("A Octave")
        out[("main", "DCO2_OCTAVE")] = self.value("B Octave")
        sub_shape = self.specs["Sub Shape"]["choices"][self.value("Sub Shape")]
        out[("sub", "DCO1_SHAPE1")], out[("sub", "DCO1_WIDTH1")] = sub_shape[1], sub_shape[2]
        out[("sub", "DCO1_OCTAVE")] = self.value("Sub Octave")
        out[("sub", "OUT1_VOLUME")] = 0.5 * self.value("Sub Level") * self.value("Sub Enable")
        out[("noise", "OUT1_VOLUME")] = 0.5 * self.value("Noise Level") * self.value("Noise Enable")
        ftype = self.specs["Filter 1 Type"]["choices"][self.value("Filter 1 Type")]
        amount = path_get(self.patch, "ModSlot0.plainParams.kParamAmount", 0.0)
        amount = float(amount) / 100 if isinstance(amount, (int, float)) else 0.0
        for f in ("DCF1", "DCF2"):
            out[("main", f + "_ENABLED")] = self.value("Filter 1 On")
            out[("main", f + "_TYPE")], out[("main", f + "_SLOPE")] = ftype[1], ftype[2]
            out[("main", f + "_CUTOFF")] = self.raw("Filter 1 Freq")
            out[("main", f + "_RESO")] = 0.95 * self.value("Filter 1 Res")
            out[("main", f + "_ENVELOPE")] = min(1.0, max(-1.0, amount))
            for stage in ("Attack", "Decay", "Release"):
                out[("main", f + "_" + stage.upper())] = self.raw("Env 2 " + stage)
            out[("main", f + "_SUSTAIN")] = self.value("Env 2 Sustain")
        mono = 0 if not self.value("Mono Toggle") else (2 if self.value("Legato") else 1)
        for inst in ("main", "sub", "noise"):
            for n in ("1", "2"):
                for stage in ("Attack", "Decay", "Release"):
                    out[(inst, "DCA" + n + "_" + stage.upper())] = self.raw("Env 1 " + stage)
                out[(inst, "DCA" + n + "_SUSTAIN")] = self.value("Env 1 Sustain")
                out[(inst, "DEF" + n + "_MONO")] = mono
                out[(inst, "DCO" + n + "_GLIDE")] = self.raw("Porta Time")
        out[("main", "CHO1_WET")] = 0.0
        out[("drive", "bypass")] = 1.0
        # Filter 1 Drive pushes the filter's output into soft clipping; with a
        # Distortion in the FX rack both drives add up in the one saturator.
        filter_drive = self.value("Filter 1 Drive") * self.value("Filter 1 On")
        if filter_drive > 0:
            mode = t["distortion_modes"]["kOverdrive"]
            out.update({("drive", "bypass"): 0.0, ("drive", "drive"): 0.1 + 9.9 * filter_drive,
                        ("drive", "mix"): 1.0, ("drive", "blend"): mode["blend"],
                        ("drive", "level_in"): mode["level_in"]})
        for fx in (path_get(self.patch, "FXRack0.FX", []) or []):
            if not isinstance(fx, dict):
                continue
            if "FXChorus" in fx:
                wet = path_get(fx, "FXChorus.plainParams.kParamWet", 0.0) or 0.0
                out[("main", "CHO1_WET")] = min(1.0, max(0.0, float(wet) / 100))
            if "FXDistortion" in fx:
                p = path_get(fx, "FXDistortion.plainParams", {}) or {}
                drive = min(100.0, max(0.0, float(p.get("kParamDrive", 0.0))))
                mode = t["distortion_modes"].get(p.get("kParamMode"), t["distortion_modes"]["kSoftClip"])
                out[("drive", "bypass")] = 0.0
                out[("drive", "drive")] = 0.1 + 9.9 * min(1.0, drive / 100 + filter_drive)
                out[("drive", "mix")] = min(1.0, max(0.0, float(p.get("kParamWet", 100.0)) / 100))
                out[("drive", "blend")] = mode["blend"]
                out[("drive", "level_in")] = mode["level_in"]
        return out

    def render(self, events, frames, rate):
        rack, ids = self.rack(rate)
        ports = self.ports()
        for (inst, sym), v in ports.items():
            self.lib.lv2_rack_set(rack, ids[inst], sym.encode(), float(v))
        # What cannot be heard is left out of the rack: the sum is the same.
        heard = {"main": ports[("main", "OUT1_VOLUME")] > 0 or ports[("main", "OUT2_VOLUME")] > 0,
                 "sub": ports[("sub", "OUT1_VOLUME")] > 0, "noise": ports[("noise", "OUT1_VOLUME")] > 0,
                 "drive": ports[("drive", "bypass")] < 0.5}
        for inst, k in ids.items():
            self.lib.lv2_rack_enable(rack, k, 1 if heard.get(inst, True) else 0)
        self.lib.lv2_rack_set_gain(rack, float(self.value("Main Vol")) * 10 ** (OUTPUT_TRIM_DB / 20))
        shift = self.value("Transpose")
        evs = []
        for frame, data in events:
            data = bytes(data[:3]).ljust(3, b"\x00")
            if data[0] & 0xE0 == 0x80:  # note on or off: Serum's transpose moves the key
                data = bytes([data[0], min(127, max(0, data[1] + shift)), data[2]])
            evs.append(_Event(int(frame), (ctypes.c_ubyte * 3)(*data)))
        arr = (_Event * max(1, len(evs)))(*evs)
        left = np.zeros(frames, np.float32)
        right = np.zeros(frames, np.float32)
        fp = ctypes.POINTER(ctypes.c_float)
        if self.lib.lv2_rack_render(rack, arr, len(evs), frames, left.ctypes.data_as(fp), right.ctypes.data_as(fp)):
            raise RuntimeError("the stand-in Serum 2 could not render")
        return np.stack([left, right])
