"""FL project files as the dev host writes and reads them.

A project file is FL's container: the chunk "FLhd" with a 6-byte header
(format 0, channel count, PPQ, each 16-bit little-endian), then the chunk
"FLdt" with the length of its event stream and the events. Every event is an
id byte and data whose size follows from the id: 0..63 one byte, 64..127 two,
128..191 four, 192..255 a length in 7-bit groups (lowest first, high bit set
while another follows) and that many bytes. The events, in order:

  199 text   the writer's version text
  156 dword  tempo in thousandths of a BPM
   67 word   the current pattern
  218 record one per mixer insert, from the master to FL's "Current"
   64 word   a channel's index, then
  192 record   the channel
   65 word   a pattern's number, then
  193 record   the pattern with its notes
   99 word   the arrangement starts (0), then
  233 record   the playlist clips
  148 dword    a marker's time in ticks, then
  205 text     its name (a marker is this pair)
  238 text     the arrangement's name: the arrangement ends
  236 text   a playlist track that has a name of its own: its number, then
  239 text     the name

Texts are UTF-8; a record is the JSON text of a model object (its class and
fields), so what the model holds comes back as it was. A clean copy of the
file (no patterns, an emptied clip list, no track names) still reads: what
is missing takes the values of a new project.

A .fst preset is the same container naming one plugin (devhost/engine/fst_file.h).
"""

import json
import struct
import zipfile

import _project

FORMAT_PROJECT = 0
VERSION_TEXT = "PlivetFL dev host 25.1"
_MODEL_CLASSES = ("Param", "Plugin", "Channel", "Note", "Pattern", "Clip", "Insert", "Marker")


class NotAProject(ValueError):
    pass


# ---- events ----

def _event(event_id, data=b""):
    if isinstance(data, str):
        data = data.encode("utf-8")
    if isinstance(data, int):
        size = 1 if event_id < 64 else 2 if event_id < 128 else 4
        return bytes([event_id]) + data.to_bytes(size, "little", signed=False)
    n, length = len(data), bytearray()
    while True:
        group = n & 0x7F
        n >>= 7
        length.append(group | (0x80 if n else 0))
        if not n:
            break
    return bytes([event_id]) + bytes(length) + data


def _container(fmt, channel_count, events, ppq=_project.PPQ):
    header = struct.pack("<HHH", fmt, channel_count, ppq)
    body = b"".join(events)
    return b"FLhd" + struct.pack("<I", len(header)) + header + b"FLdt" + struct.pack("<I", len(body)) + body


def events_of(data):
    """(format, [(id, data bytes)]) of a container; NotAProject when it does not parse."""
    if len(data) < 22 or data[:4] != b"FLhd":
        raise NotAProject("no FLhd header")
    (h,) = struct.unpack_from("<I", data, 4)
    if h < 6 or h + 16 > len(data) or data[h + 8:h + 12] != b"FLdt":
        raise NotAProject("no FLdt chunk")
    (fmt,) = struct.unpack_from("<H", data, 8)
    (length,) = struct.unpack_from("<I", data, h + 12)
    pos, end = h + 16, h + 16 + length
    if end > len(data):
        raise NotAProject("the event data is cut short")
    events = []
    while pos < end:
        event_id, pos = data[pos], pos + 1
        if event_id < 192:
            size = 1 if event_id < 64 else 2 if event_id < 128 else 4
        else:
            size, shift = 0, 0
            while True:
                if pos >= end or shift > 35:
                    raise NotAProject("an event length runs past the data")
                byte, pos = data[pos], pos + 1
                size |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    break
        if pos + size > end:
            raise NotAProject("an event runs past the data")
        events.append((event_id, data[pos:pos + size]))
        pos += size
    return fmt, events


# ---- model records ----

def _encode(value):
    name = type(value).__name__
    if name in _MODEL_CLASSES and type(value) is getattr(_project, name, None):
        return {"__class__": name, "fields": {k: _encode(v) for k, v in vars(value).items()}}
    if isinstance(value, dict):
        return {"__items__": [[_encode(k), _encode(v)] for k, v in value.items()]}
    if isinstance(value, (set, frozenset)):
        return {"__set__": [_encode(v) for v in value]}
    if isinstance(value, tuple):
        return {"__tuple__": [_encode(v) for v in value]}
    if isinstance(value, list):
        return [_encode(v) for v in value]
    return value


def _decode(value):
    if isinstance(value, list):
        return [_decode(v) for v in value]
    if not isinstance(value, dict):
        return value
    if "__class__" in value:
        cls = getattr(_project, value["__class__"])
        obj = cls.__new__(cls)
        obj.__dict__.update({k: _decode(v) for k, v in value["fields"].items()})
        return obj
    if "__items__" in value:
        return {_decode(k): _decode(v) for k, v in value["__items__"]}
    if "__set__" in value:
        return set(_decode(v) for v in value["__set__"])
    if "__tuple__" in value:
        return tuple(_decode(v) for v in value["__tuple__"])
    raise NotAProject("an unknown record")


def _record(value):
    return json.dumps(_encode(value), separators=(",", ":"))


def _read_record(data):
    try:
        return _decode(json.loads(data.decode("utf-8")))
    except (UnicodeDecodeError, json.JSONDecodeError, AttributeError, KeyError, TypeError) as e:
        raise NotAProject("a broken record: %s" % e)


# ---- projects ----

def project_bytes(project):
    events = [_event(199, VERSION_TEXT), _event(156, int(round(project.tempo * 1000))),
              _event(67, project.current_pattern)]
    events += [_event(218, _record(insert)) for insert in project.inserts]
    for index, channel in enumerate(project.channels):
        events += [_event(64, index), _event(192, _record(channel))]
    for number in sorted(project.patterns):
        events += [_event(65, number), _event(193, _record(project.patterns[number]))]
    events += [_event(99, 0), _event(233, _record(project.clips))]
    for marker in sorted(project.markers, key=lambda m: m.time):
        events += [_event(148, int(marker.time)), _event(205, marker.name)]
    events.append(_event(238, "Arrangement"))
    for number, name in enumerate(project.playlist_tracks, 1):
        if name != "Track %d" % number:
            events += [_event(236, str(number)), _event(239, name)]
    return _container(FORMAT_PROJECT, len(project.channels), events, project.ppq)


def read_project(data, path):
    """A new Project from a file's bytes; NotAProject when they are not one."""
    fmt, events = events_of(data)
    if fmt != FORMAT_PROJECT:
        raise NotAProject("not a project file")
    project = _project.Project()
    project.path = path
    (project.ppq,) = struct.unpack_from("<H", data, 12)   # the header's resolution: the notes' ticks
    project.channels, project.patterns, project.inserts = [], {}, []
    marker_time = track = number = None
    for event_id, body in events:
        if event_id == 156:
            project.tempo = int.from_bytes(body, "little") / 1000.0
        elif event_id == 67:
            project.current_pattern = int.from_bytes(body, "little")
        elif event_id == 218:
            project.inserts.append(_read_record(body))
        elif event_id == 192:
            project.channels.append(_read_record(body))
        elif event_id == 65:
            number = int.from_bytes(body, "little")
        elif event_id == 193 and number is not None:
            project.patterns[number] = _read_record(body)
        elif event_id == 233:
            project.clips = _read_record(body) if body else []
        elif event_id == 148:
            marker_time = int.from_bytes(body, "little")
        elif event_id == 205 and marker_time is not None:
            project.markers.append(_project.Marker(marker_time, body.decode("utf-8", "replace")))
            marker_time = None
        elif event_id == 236:
            track = int(body.decode("ascii", "replace") or 0)
        elif event_id == 239 and track and 1 <= track <= len(project.playlist_tracks):
            project.playlist_tracks[track - 1] = body.decode("utf-8", "replace")
    if not project.inserts:
        project.inserts = _project.Project().inserts
    if not project.patterns:
        project.patterns = {1: _project.Pattern("Pattern 1")}
    if project.current_pattern not in project.patterns:
        project.current_pattern = min(project.patterns)
    return project


def _file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def _zipped_project(path):
    """The first .flp inside a zipped project."""
    with zipfile.ZipFile(path) as z:
        names = [n for n in z.namelist() if n.lower().endswith(".flp")]
        if not names:
            raise KeyError("no .flp inside " + path)
        return z.read(names[0])


def open_into(path):
    """Replaces the open project with the file at path (a new empty project of
    that name when no file is there), as FL's open does; False with the
    reason when the file is no project."""
    try:
        data = _zipped_project(path) if path.lower().endswith(".zip") else _file_bytes(path)
    except FileNotFoundError:
        fresh = _project.Project()
        fresh.path = path
        _project.replace(fresh)
        return True, ""
    except (OSError, zipfile.BadZipFile, KeyError) as e:
        return False, str(e)
    try:
        _project.replace(read_project(data, path))
    except NotAProject as e:
        return False, "%s is not an FL project (%s)" % (path, e)
    return True, ""


def writer_output(path, in_place):
    """What FL's writer puts in the file: (the save script, the bytes). An
    in-place save clears the changed flag."""
    project = _project.PROJECT
    data = project_bytes(project)
    if in_place and project.save_script != "fail":
        project.changed = False
    return project.save_script, data


# Event 212 of a plugin-database preset: FL's plugin flags; its 32-bit word at
# byte 16 carries 0x10 for an instrument (generator).
PLUGIN_FLAGS_EVENT = 212
GENERATOR_FLAG = 0x10


def preset_bytes(plugin, generator=False):
    """A .fst preset naming that plugin, as FL's plugin database holds them."""
    name = plugin.encode("utf-16-le") + b"\0\0"
    flags = bytes(16) + struct.pack("<I", GENERATOR_FLAG if generator else 0) + bytes(4)
    return _container(FORMAT_PROJECT, 1, [_event(201, name), _event(PLUGIN_FLAGS_EVENT, flags)])
