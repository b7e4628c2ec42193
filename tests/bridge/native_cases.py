"""Cases run against the plug-in's real native module (inside the dev host)
and against the bridge tests' fake, so the fake never gets ahead of the real
one. run() answers each case's outcome with the folders written as names."""

import os
import struct
import wave

import _flp
import _project


def _outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as e:
        return "error: %s" % e
    if isinstance(value, bytes):
        return "bytes: " + value.decode("utf-8", "replace")
    return value


def _write_wav(path, tag, bits, rate, frames):
    """A two-channel WAV of raw frames with the format tag and bit depth given."""
    body = b"".join(frames)
    fmt = struct.pack("<HHIIHH", tag, 2, rate, rate * 2 * bits // 8, 2 * bits // 8, bits)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(body)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(body)) + body)
    return path


def _made(folder):
    os.makedirs(folder)
    return folder


def run(native, root, local):
    """root: an empty folder to work in; local: what known_folder('localappdata') is."""
    def name(value):
        if isinstance(value, str):
            return value.replace(root, "<root>").replace(local, "<local>")
        if isinstance(value, (list, tuple)):
            return [name(v) for v in value]
        return value

    target = os.path.join(root, "a", "b.json")
    preset = os.path.join(root, "Installed", "Generators", "VST3", "Serum 2.fst")
    effect = os.path.join(root, "Installed", "Effects", "Fruity", "Fruity Balance.fst")
    wav = os.path.join(root, "hit.wav")
    log = os.path.join(local, "PlivetFL", "separators", "logs", "case.log")
    with wave.open(wav, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"".join(struct.pack("<hh", 1000 if i != 300 else 20000, -i)
                               for i in range(1000)))
    # Written when their cases run, after the folder's listings.
    float_wav = lambda: _write_wav(os.path.join(root, "float.wav"), 3, 32, 48000, [  # noqa: E731
        struct.pack("<ff", 0.9 if i == 700 else 0.1, -0.5) for i in range(2000)])
    deep_wav = lambda: _write_wav(os.path.join(root, "deep.wav"), 1, 24, 44100, [  # noqa: E731
        (-8000000 if i == 30 else 4000 * i).to_bytes(3, "little", signed=True) * 2 for i in range(900)])
    for path, plugin in ((preset, "Serum 2"), (effect, "Fruity Balance")):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(_flp.preset_bytes(plugin, "Generators" in path))
    song = os.path.join(root, "Song.flp")
    project = _project.Project()
    project.markers.append(_project.Marker(384, "Drop"))
    with open(song, "wb") as f:
        f.write(_flp.project_bytes(project))
    job_wav = os.path.join(local, "PlivetFL", "cache", "separations", "job-1", "mix.wav")
    os.makedirs(os.path.dirname(job_wav), exist_ok=True)
    with open(wav, "rb") as f, open(job_wav, "wb") as out:
        out.write(f.read())
    cases = [
        ("read missing", native.read_file, os.path.join(root, "none.json")),
        ("write", native.write_file, target, b'{"x": 1}'),
        ("read back", native.read_file, target),
        ("write relative", native.write_file, "relative.json", b"{}"),
        ("write text file", native.write_file, os.path.join(root, "a.txt"), b"{}"),
        ("list json", native.list_files, root, ".json"),
        ("list none", native.list_files, root, ".wav"),
        ("remove", native.remove_file, target),
        ("remove again", native.remove_file, target),
        ("remove text file", native.remove_file, os.path.join(root, "a.txt")),
        ("open text file", native.shell_open, os.path.join(root, "a.txt")),
        ("panel", native.ui_panel, "bench_panel", "row\tfield"),
        ("builtin exact", lambda n: len(native.builtin_data(n) or ""), "profile.template.json"),
        ("builtin generator", lambda n: len(native.builtin_data(n) or ""), "similar.py"),
        ("builtin other case", native.builtin_data, "Genres.json"),
        ("builtin path form", native.builtin_data, "data/genres.json"),
        ("local folder", native.known_folder, "localappdata"),
        ("unknown folder", native.known_folder, "nowhere"),
        ("fl paths", lambda: native.fl_paths()[1:]),
        ("open folder", native.sep_open_folder, root),
        ("poll unknown", native.sep_poll, 0),
        ("kill unknown", native.sep_kill, 12345),
        ("spawn unknown kind", native.sep_spawn, "nope", [], log),
        ("spawn text args", native.sep_spawn, "worker", "abc", log),
        ("spawn missing program", native.sep_spawn, "worker-vocalgen", ["x"], log),
        ("recorder idle", native.record_status),
        ("stop idle", native.record_stop),
        ("wav info", native.wav_info, wav),
        ("wav info of float", lambda: native.wav_info(float_wav())),
        ("wav info of 24 bits", lambda: native.wav_info(deep_wav())),
        ("wav info of no wav", native.wav_info, preset),
        ("wav info of no file", native.wav_info, os.path.join(root, "none.wav")),
        ("zstd round trip", lambda: native.zstd_decompress(native.zstd_compress(b"serum " * 500, 3))),
        ("zstd of nothing", lambda: native.zstd_decompress(native.zstd_compress(b""))),
        ("zstd garbage", native.zstd_decompress, b"not a frame at all"),
        ("clip added", native.playlist_add, 0x5001, 0, 384, 2),
        ("audio clip added", native.playlist_add, 0, 96, 48, 3, 10.0, 58.0),
        ("audio clip listed", lambda: native.playlist_list()[-1]),
        ("audio clip removed", lambda: native.playlist_remove(len(native.playlist_list()) - 1)),
        ("clip on no track", native.playlist_add, 0x5001, 0, 96, 501),
        ("clip listed", lambda: native.playlist_list()[-1]),
        ("clip removed", lambda: native.playlist_remove(len(native.playlist_list()) - 1)),
        ("channel from preset", native.channel_from_fst, preset),
        ("channel removed", native.channel_remove, 4),
        ("effect from preset", native.effect_load, 5, 3, effect),
        ("audio channel", native.audio_channel, wav),
        ("sampler channel", native.sampler_channel, wav),
        ("audio channel of no file", native.audio_channel, os.path.join(root, "none.wav")),
        ("automation clip", native.automation_create, 0x12345),
        ("automation points", lambda: native.automation_points(native.automation_create(0x12345),
                                                               [(0.0, 0.5, 0.0), (4.0, 1.0, 0.25)])),
        ("automation points of another channel", native.automation_points, 0, [(0.0, 0.5, 0.0)]),
        ("insert added", native.mixer_add_track),
        ("project copied without markers", native.copy_project_file, song, os.path.join(root, "Copy.flp"), 2),
        ("copy read back", lambda: _flp.read_project(open(os.path.join(root, "Copy.flp"), "rb").read(), "").markers),
        ("job audio kept", native.sep_keep_audio, job_wav, os.path.join(root, "mix copy.wav")),
        ("kept copy", lambda: os.path.getsize(os.path.join(root, "mix copy.wav"))),
        ("project copied onto a file", native.copy_project_file, song, os.path.join(root, "Copy.flp"), 2),
        ("job removed", native.sep_trash_job, os.path.dirname(job_wav)),
        ("job gone", native.sep_trash_job, os.path.dirname(job_wav)),
        ("job of a taken name removed", lambda: native.sep_trash_job(_made(os.path.dirname(job_wav)))),
        ("folder outside the jobs removed", native.sep_trash_job, root),
    ]
    return [[label, name(_outcome(fn, *args))] for label, fn, *args in cases]
