"""MIDI files, f0 tracks (with a librosa stand-in) and glides."""

import types

import numpy as np
import pytest

import synth_signals as ss

SR = ss.SR


def events(data):
    """(tick, status, key, velocity) of the note events of a type-0 file."""
    assert data[:4] == b"MThd" and data[14:18] == b"MTrk"
    trk = data[22:]
    i, tick, out = 0, 0, []
    while i < len(trk):
        delta = 0
        while True:
            b = trk[i]
            i += 1
            delta = (delta << 7) | (b & 0x7F)
            if not b & 0x80:
                break
        tick += delta
        if trk[i] == 0xFF:
            ln = trk[i + 2]
            i += 3 + ln
            continue
        out.append((tick, trk[i], trk[i + 1], trk[i + 2]))
        i += 3
    return out


def test_midi_bytes_layout(ra):
    data = ra.midi_bytes([{"start_beat": 0, "length_beats": 1, "midi": 60, "velocity": 0.8}], 120)
    assert data[8:14] == bytes([0, 0, 0, 1, 0, 96])
    assert b"\xff\x51\x03\x07\xa1\x20" in data and b"\xff\x58\x04\x04\x02\x18\x08" in data
    assert data.endswith(b"\x00\xff\x2f\x00") and b"PlivetFL" in data
    assert int.from_bytes(data[18:22], "big") == len(data) - 22
    assert events(data) == [(0, 0x90, 60, 102), (96, 0x80, 60, 0)]


def test_midi_bytes_note_rules(ra):
    notes = [{"start_beat": -0.5, "length_beats": 1, "midi": 60},        # still ends after 0: tick 0
             {"start_beat": -2, "length_beats": 1, "midi": 61},          # ends before 0: left out
             {"start_beat": 1, "length_beats": 0, "midi": 200, "velocity": 3},  # 1 tick, 7-bit key
             {"start_beat": 2, "length_beats": 1, "midi": 62, "velocity": 0},
             {"start_beat": 1.5, "length_beats": 0.5, "midi": 64, "velocity": 0.5}]
    ev = events(ra.midi_bytes(notes, 100, name="x" * 300, ppq=480))
    assert (0, 0x90, 60, 102) in ev and (240, 0x80, 60, 0) in ev
    assert all(e[2] != 61 for e in ev)
    assert (480, 0x90, 200 & 0x7F, 127) in ev and (481, 0x80, 200 & 0x7F, 0) in ev
    assert (960, 0x90, 62, 1) in ev
    # at the same tick the note off comes before the note on
    assert ev.index((960, 0x80, 64, 0)) < ev.index((960, 0x90, 62, 1))
    data = ra.midi_bytes([], 90, name="x" * 300)
    assert b"\xff\x03\x78" + b"x" * 120 + b"\x00\xff\x51" in data
    with pytest.raises(ValueError, match="MIDI delta time cannot be negative: -1"):
        ra._vlq(-1)
    assert ra._vlq(0x3FFF) == b"\xff\x7f" and ra._vlq(128) == b"\x81\x00"


def test_f0_track_yin_and_gate(ra):
    x = np.concatenate([ss.tone(45, 1.0, SR, "sine"), np.zeros(SR // 2),
                        1e-4 * ss.tone(57, 0.5, SR, "sine")])  # bleed 80 dB down
    tr = ra.f0_track(x, SR, 30, 400)
    assert tr["method"] == "yin" and tr["hop"] == pytest.approx(0.01, rel=0.05)
    body = tr["midi"][10:90]
    assert np.all(np.abs(body - 45) < 0.15)
    assert not np.any(tr["voiced"][160:195])


def test_f0_track_uses_librosa_when_present(ra, monkeypatch):
    calls = {}

    def pyin(y, fmin, fmax, sr, frame_length, hop_length):
        calls.update(sr=sr, frame=frame_length, hop=hop_length, fmin=fmin)
        n = 1 + len(y) // hop_length
        return np.full(n, 110.0), np.ones(n, dtype=bool), np.ones(n)

    monkeypatch.setattr(ra, "librosa", types.SimpleNamespace(pyin=pyin))
    tr = ra.f0_track(ss.tone(45, 0.5, 44100, "sine"), 44100, 30, 400)
    assert tr["method"] == "pyin" and calls == {"sr": 14700.0, "frame": 2048, "hop": 147, "fmin": 30}
    assert np.allclose(tr["midi"][5:-5], 45.0)
    assert ra.f0_track(ss.tone(45, 0.5, 44100, "sine"), 44100, 30, 400, method="yin")["method"] == "yin"


def test_tuning(ra):
    x = ss.tone(45.3, 2.0, SR, "sine")
    tr = ra.f0_track(x, SR, 30, 400)
    raw = [{"start": 0.0, "end": 2.0, "midi": 45}]
    assert ra.f0_tuning(raw, tr) == pytest.approx(0.3, abs=0.05)
    assert ra.f0_tuning([{"start": 0.0, "end": 0.05, "midi": 45}], tr) == 0.0  # too few values


def test_bass_glide_and_passing_note(ra):
    y, (a, b, c, e) = ss.glide_line(SR, 33, 36, hold=0.3, glide=0.12, after=0.4)
    raw = [{"start": a, "end": b, "midi": 33, "velocity": 0.8},
           {"start": b + 0.04, "end": b + 0.09, "midi": 35, "velocity": 0.5},  # the transcriber's B1
           {"start": c, "end": e, "midi": 36, "velocity": 0.8}]
    notes, summary = ra.part_glides(y, SR, raw, "bass")
    c2 = notes[2]
    assert c2["glide_from"] == 33 and 90 <= c2["glide_ms"] <= 130
    assert notes[1].get("passing") and "glide_ms" not in notes[1]
    assert "glide_ms" not in notes[0]
    assert summary["glides"] == 1 and summary["passing"] == 1 and summary["f0"] == "yin"
    g = ra.Grid(120, a, 2.0)
    grid_notes = ra.quantize_notes([n for n in notes if not n.get("passing")], g)
    assert grid_notes[1]["glide_from"] == 33


def test_808_drop(ra):
    t = np.arange(int(0.8 * SR)) / SR
    m = np.where(t < 0.06, 38 + 2 * (1 - t / 0.06), 38.0)
    y = np.sin(2 * np.pi * np.cumsum(440 * 2 ** ((m - 69) / 12)) / SR) * np.exp(-t / 0.6)
    y = np.concatenate([np.zeros(int(0.3 * SR)), y, np.zeros(SR // 4)])
    tr = ra.f0_track(y, SR, 30, 400)
    flags = ra.note_glides([{"start": 0.3, "end": 1.1, "midi": 38}], tr)
    # the first frames hear the start together with the silence before it
    assert flags[0]["drop"]["st"] == pytest.approx(2.0, abs=0.6) and "glide" not in flags[0]
    steady = ra.note_glides([{"start": 0.0, "end": 1.0, "midi": 45}],
                            ra.f0_track(ss.tone(45, 1.0, SR, "sine"), SR, 30, 400))
    assert steady == [{}]


def _grid_note(beat, midi, **marks):
    return dict({"bar": int(beat // 4) + 1, "start_beat": beat, "midi": midi}, **marks)


def test_section_glides_over_a_repeating_loop(ra):
    """A one-bar loop whose first note glides up from the loop's last note; two of its four
    repetitions land a 16th early, on the bar before."""
    loop = [{"start_beat": 0.0, "midi": 48}, {"start_beat": 2.0, "midi": 43}]
    played = [_grid_note(0.0, 48), _grid_note(2.0, 43),
              _grid_note(3.75, 48, glide_ms=60.0), _grid_note(6.0, 43),
              _grid_note(7.75, 48, glide_ms=80.0), _grid_note(10.0, 43),
              _grid_note(12.0, 48), _grid_note(14.0, 43),
              _grid_note(16.0, 48, glide_ms=70.0), _grid_note(18.0, 43)]  # bar 5: written once
    clean = [{"start_bar": 1, "bars": 4, "loop_bars": 1, "notes": [dict(n) for n in loop]},
             {"start_bar": 5, "bars": 1, "loop_bars": 1, "as_played": True, "notes": [dict(n) for n in loop]}]
    assert ra.section_glides(clean, played) == 1
    first = clean[0]["notes"][0]
    assert first["glide_ms"] == 70.0 and first["glide_from"] == 43
    assert "glide_ms" not in clean[0]["notes"][1] and "glide_ms" not in clean[1]["notes"][0]
