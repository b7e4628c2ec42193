"""The pure planners of a build: drum groove and velocity layers, pitched drum
chunks, the sine sub, sidechain shapes, automation, drum section levels, the
tempo automation and the section markers."""

import pytest


def rows(count, velocity, bar=1, offset_ms=0.0):
    """count grid rows [bar, step (from 1), offset ms, velocity], one per sixteenth."""
    return [[bar + k // 16, k % 16 + 1, offset_ms, velocity] for k in range(count)]


@pytest.mark.parametrize("loud, soft, layers", [
    (100, 3, 1),    # 3 soft hits are fewer than 4: they join the loud layer
    (100, 4, 2),
    (194, 6, 2),    # 200 hits need 6 per soft layer
    (195, 5, 1),
])
def test_velocity_layers_need_enough_hits(bridge, loud, soft, layers):
    drum = {"grid_list": rows(loud, 1.0) + rows(soft, 0.5, bar=40)}
    got = bridge.drum_groove(drum, 120.0)
    assert len(got["hits"]) == loud + soft
    if layers == 1:
        assert "layer" not in got and "layers" not in got
    else:
        assert got["layers"] == [{"name": "", "gain_db": 0.0}, {"name": "(soft)", "gain_db": -6.0}]
        assert got["layer"].count(1) == soft


def test_velocity_layers_merge_close_medians_and_name_the_ghosts(bridge):
    # Medians 0, -4.4 (the -6 centre) and -12: the -4.4 layer is within 3 dB
    # of nothing, the ghost layer keeps its own name.
    v = [1.0] * 20 + [0.6] * 10 + [0.25] * 10
    layer, layers = bridge.velocity_layers(v)
    assert [l["name"] for l in layers] == ["", "(soft)", "(ghost)"]
    assert [l["gain_db"] for l in layers] == [0.0, -4.4, -12.0]
    # 0.8 (-1.9 dB) joins the -6 centre's rows only by nearest centre: it is
    # nearest 0 dB, so one layer with the loud hits.
    layer, layers = bridge.velocity_layers([1.0] * 10 + [0.8] * 10)
    assert layers == [{"name": "", "gain_db": 0.0}] and set(layer) == {0}
    # A soft layer 2.5 dB under the loud one is merged into it.
    layer, layers = bridge.velocity_layers([0.63] * 10 + [0.47] * 10)
    assert len(layers) == 1


def test_a_loudest_layer_too_small_hands_its_hits_on(bridge):
    layer, layers = bridge.velocity_layers([1.0] * 2 + [0.5] * 30 + [0.25] * 30)
    assert len(layers) == 2 and layers[0]["gain_db"] == 0.0 and layers[1]["name"] == "(ghost)"
    assert layer[:2] == [0, 0]


@pytest.mark.parametrize("ms, ticks", [(0.0, None), (10.0, 2), (40.0, 8), (80.0, 12), (-80.0, -12), (-40.0, -8)])
def test_feel_offsets_in_ticks_clamped_to_half_a_sixteenth(bridge, ms, ticks):
    drum = {"grid_list": rows(8, 1.0), "hit_list": rows(8, 1.0, offset_ms=ms)}
    got = bridge.drum_groove(drum, 120.0, "feel")
    assert got.get("offsets") == (None if ticks is None else [ticks] * 8)


def test_timing_modes_pick_their_rows(bridge):
    grid = [[1, 1, 20.0, 1.0], [1, 5, 0.0, 1.0]]
    hits = [[1, 1, 20.0, 1.0], [1, 1, 30.0, 0.4], [1, 9, 0.0, 1.0]]
    drum = {"grid_list": grid, "hit_list": hits}
    assert bridge.drum_groove(drum, 120.0, "grid") == {"hits": [[1, 0], [1, 4]], "offsets": [4, 0]}
    assert bridge.drum_groove(drum, 120.0, "feel")["hits"] == [[1, 0], [1, 0], [1, 8]]
    assert bridge.drum_groove(drum, 120.0, "straight") == {"hits": [[1, 0], [1, 4]]}
    # grid without a grid_list: plain sixteenths of the hit list, the louder of two kept
    assert bridge.drum_groove({"hit_list": hits}, 120.0, "grid") == {"hits": [[1, 0], [1, 8]]}
    assert bridge.drum_groove({"bars": ["x" * 16]}, 120.0) is None
    assert bridge.drum_groove({"grid_list": [[1, 1, 0.0]]}, 120.0) is None


@pytest.mark.parametrize("value, mode", [(None, "grid"), (True, "grid"), (False, "straight"),
                                         ("Feel", "feel"), (" straight ", "straight")])
def test_timing_mode(bridge, value, mode):
    assert bridge.timing_mode(value) == mode


def test_timing_mode_refuses_others(bridge):
    with pytest.raises(ValueError, match=r"timing must be one of \['grid', 'feel', 'straight'\]"):
        bridge.timing_mode("swing")


def test_drum_chunks_merge_repeated_blocks_and_carry_glides(bridge):
    notes = [[1, 1, 45, 0.9], [1, 9, 47, 0.8], [5, 1, 45, 0.9], [5, 9, 47, 0.8], [9, 3, 40, 1.0, 0.25]]
    chunks = bridge._drum_chunks(notes, 4, glides=[[9, 3, 80.0, 45]])
    assert chunks == [{"at_bars": [1, 5], "bars": 4, "events": [[0.0, 45, 0.9], [8.0, 47, 0.8]]},
                      {"at_bars": [9], "bars": 4, "events": [[2.25, 40, 1.0, 80.0]]}]
    # a shift never moves a hit before the block's start
    assert bridge._drum_chunks([[1, 1, 45, 1.0]], 4, shift=[-0.5])[0]["events"] == [[0.0, 45, 1.0]]


def test_drum_chunk_notes_pitch_length_and_slides(bridge):
    chunk = {"bars": 4, "events": [[0.0, 48, 1.0], [4.0, 79, 0.05], [6.0, 43, 0.9, 120.0], [60.0, 48, 1.0]]}
    notes = bridge._drum_chunk_notes(chunk, 48, 120.0)
    # two octaves and a fifth above the sample: note 91, clamped to 84
    assert [n["note"] for n in notes] == [60, 84, 55, 60]
    assert notes[0]["length"] == 1.0 and notes[1]["velocity"] == 0.1
    # the glided event slides: the note before reaches it, the slide lasts 120 ms
    assert notes[2]["slide"] is True and notes[2]["length"] == pytest.approx(0.24)
    assert notes[1]["length"] >= notes[2]["time"] - notes[1]["time"]
    assert notes[3]["length"] == 1.0   # the chunk's end after the last event
    assert [n["note"] for n in bridge._drum_chunk_notes(chunk, None, 120.0)] == [60, 60, 60, 60]


@pytest.mark.parametrize("time, moved", [(0.0, 0.0), (0.25, 0.3), (0.5, 0.5), (0.75, 0.8), (0.33, 0.33)])
def test_groove_note_offset(bridge, time, moved):
    assert bridge.groove_note_offset(time, [0.0, 0.2, 0.0, 0.2]) == pytest.approx(moved)


@pytest.mark.parametrize("low_end, add, reason", [
    (None, False, "no low-end measurement of the bass sound (match the sounds again)"),
    ({"sub_vs_mid": {"serum_db": 12.0, "deficit_db": 8.0}}, False,
     "the bass sound has its own low end (sub +12.0 dB over its mids)"),
    ({"sub_vs_mid": {"serum_db": 2.0, "deficit_db": 2.5}}, False,
     "the bass sound has the original's sub (short by 2.5 dB, at most 3)"),
    ({"sub_vs_mid": {"serum_db": 2.0, "deficit_db": 6.0}}, False, "no sub level measured"),
    ({"sub_vs_mid": {"serum_db": -4.0, "deficit_db": 6.25}, "sub_layer": {"gain_db": -3.0}}, True,
     "a mid bass (sub -4.0 dB against its mids) 6.2 dB short of the original's sub"),
])
def test_sub_layer_decision(bridge, low_end, add, reason):
    got = bridge.sub_layer_decision(low_end)
    assert (got["add"], got["reason"]) == (add, reason)


MID_BASS = {"sub_vs_mid": {"serum_db": -4.0, "deficit_db": 6.0}, "sub_layer": {"gain_db": 9.0},
            "low": {"deficit_db": -1.0}}


def bass_part(notes):
    return {"kind": "synth", "name": "Bass", "stem": "bass", "overrides": {},
            "sections": [{"start_bar": 1, "bars": 4,
                          "notes": [{"note": m, "time": t, "length": l, "velocity": 0.8} for m, t, l in notes]}]}


def test_sub_layer_plan_an_octave_under_a_median_of_40(bridge):
    bass = bass_part([(40, 0.0, 1.0), (40, 2.0, 1.0), (43, 4.0, 1.0)])
    sub, decision = bridge.sub_layer_plan(bass, MID_BASS, 0)
    assert decision["add"] and sub["shift"] == -12
    assert [n["note"] for n in sub["sections"][0]["notes"]] == [28, 31]
    assert sub["sections"][0]["notes"][0] == {"note": 28, "time": 0.0, "length": 4.0, "velocity": 0.8}
    assert sub["level_db"] == 5.6 and sub["overrides"]["Sub Shape"] == "Sine"
    assert sub["name"] == "Sub" and sub["sine"] is True and sub["role"] == "sub"
    # the highest sub note (31, 49 Hz) x 1.6 is under the 80 Hz floor
    assert sub["lowpass_hz"] == 80 and bass["highpass_hz"] == 90


def test_sub_notes_below_23_go_up_by_octaves(bridge):
    bass = bass_part([(50, 0.0, 1.0), (52, 1.0, 1.0), (33, 2.0, 1.0), (50, 3.0, 1.0), (52, 4.0, 1.0)])
    sub, _ = bridge.sub_layer_plan(bass, MID_BASS, 0)
    assert sub["shift"] == -24
    assert 33 in [n["note"] for n in sub["sections"][0]["notes"]]


def test_sub_passing_notes_and_blips(bridge):
    # a 0.25-beat note between two of another root is dropped; the same root
    # within a beat is one held note
    notes = bridge._sub_notes([{"note": 40, "time": 0.0, "length": 0.5}, {"note": 42, "time": 0.75, "length": 0.25},
                               {"note": 40, "time": 1.25, "length": 0.5}, {"note": 45, "time": 4.0, "length": 1.0}],
                              0, -12)
    assert notes == [{"note": 28, "time": 0.0, "length": 1.75, "velocity": 0.8},
                     {"note": 33, "time": 4.0, "length": 1.0, "velocity": 0.8}]


@pytest.mark.parametrize("depth, want", [(7.0, 8.0), (5.0, 4.0), (45.0, 30.0), (1.0, 2.0)])
def test_sidechain_depths(bridge, depth, want):
    pump = {"pumps": True, "sections": [{"start_bar": 1, "bars": 4, "pumps": True, "depth_db": depth,
                                         "attack_ms": 50, "release_ms": 150}]}
    groups = bridge.sidechain_groups(pump, [{"start_bar": 1, "bars": 8}], 120.0)
    # beat 500 ms: hold 0.1, release (50 + 150) / 500 = 0.4
    assert groups == [{"depth_db": want, "hold": 0.1, "release": 0.4, "bars": [1, 2, 3, 4]}]


def test_sidechain_groups_share_shapes_and_skip_silent_sections(bridge):
    sec = lambda a, d, p=True: {"start_bar": a, "bars": 4, "pumps": p, "depth_db": d, "attack_ms": 0,  # noqa: E731
                                "release_ms": 500}
    pump = {"pumps": True, "sections": [sec(9, 12.0), sec(1, 12.0), sec(5, 20.0, False), sec(13, 6.0)]}
    groups = bridge.sidechain_groups(pump, [{"start_bar": 1, "bars": 12}], 120.0)
    assert [(g["depth_db"], g["bars"]) for g in groups] == [(12.0, [1, 2, 3, 4, 9, 10, 11, 12])]
    assert groups[0]["release"] == 0.9 and groups[0]["hold"] == 0.0
    assert bridge.sidechain_groups({"pumps": False, "sections": []}, [], 120.0) == []


def test_level_automation_holds_a_quieter_section(bridge):
    auto = {"levels": [{"start_bar": 1, "bars": 8, "db": -9.0}], "events": []}
    assert bridge.level_automation(auto, 16) == [[0.0, -9.0], [31.98, -9.0], [32.0, 0.0], [64.0, 0.0]]
    assert bridge.level_automation({"levels": [], "events": []}, 16) is None
    assert bridge.level_automation({"levels": [{"start_bar": 1, "bars": 1, "db": -45.0}]}, 1) == \
        [[0.0, -30.0], [4.0, -30.0]]


def test_level_automation_ramps(bridge):
    rise = {"events": [{"type": "volume", "start_bar": 3, "bars": 2, "from": 0.0, "to": 6.0}]}
    assert bridge.level_automation(rise, 4) == [[0.0, 0.0], [7.98, 0.0], [8.0, -6.0], [16.0, 0.0]]
    fade = {"events": [{"type": "volume", "start_bar": 1, "bars": 4, "from": 0.0, "to": -12.0}]}
    assert bridge.level_automation(fade, 4) == [[0.0, 0.0], [16.0, -12.0]]


def test_filter_automation_sweeps_and_open_gaps(bridge):
    auto = {"events": [{"type": "filter", "filter": "lowpass", "start_bar": 5, "bars": 4, "from": 200, "to": 2000},
                       {"type": "filter", "filter": "lowpass", "start_bar": 7, "bars": 2, "from": 300, "to": 900},
                       {"type": "filter", "filter": "highpass", "start_bar": 1, "bars": 2, "from": 30, "to": 400}]}
    assert bridge.filter_automation(auto, 12, "lowpass") == [
        [0.0, None], [15.98, None], [16.0, 200.0], [31.98, 2000.0], [32.0, None], [48.0, None]]
    # a sweep cut at the song's end
    assert bridge.filter_automation(auto, 6, "lowpass")[-1] == [24.0, 1100.0]
    assert bridge.filter_automation(auto, 12, "bandpass") is None


def mix_rows(*dbs):
    return {"sections": [{"start_bar": 1 + 4 * i, "bars": 4, "parts": {"kick": {"db": d, "db_vs_mix": -6.0}}}
                         for i, d in enumerate(dbs)]}


def test_drum_section_levels_cut_what_the_hits_do_not(bridge):
    kick = {"kind": "drum", "part": "kick", "hits": [[b, s] for b in range(1, 13) for s in (0, 8)]}
    got = bridge.drum_section_levels(kick, mix_rows(0.0, -8.0, -2.0))
    assert [(r["planned_db"], r["cut"], r["db"]) for r in got] == [(0.0, 0.0, 0.0), (0.0, -8.0, -8.0),
                                                                   (0.0, -2.0, 0.0)]
    # fewer hits in a section already make it quieter: the plan needs no cut there
    sparse = {"kind": "drum", "part": "kick",
              "hits": [[b, s] for b in range(1, 5) for s in (0, 4, 8, 12)] + [[b, 0] for b in range(5, 9)]}
    got = bridge.drum_section_levels(sparse, mix_rows(0.0, -6.0))
    assert got[1]["planned_db"] == -6.0 and got[1]["db"] == 0.0
    # soft layers count by their gain
    layered = dict(kick, layer=[0, 1] * 12, layers=[{"name": "", "gain_db": 0.0}, {"name": "(soft)", "gain_db": -40.0}])
    assert bridge.drum_section_levels(layered, mix_rows(0.0))[0]["planned_db"] == 0.0
    assert bridge.drum_section_levels(kick, {"sections": [{"start_bar": 1, "bars": 4, "parts": {}}]}) == []


def test_pump_and_automation_steps_tracks(bridge):
    parts = [{"kind": "drum", "part": "kick", "name": "Kick", "hits": [[b, 0] for b in range(1, 9)]},
             {"kind": "synth", "name": "Bass", "stem": "bass", "sections": [{"start_bar": 1, "bars": 8}]},
             {"kind": "synth", "name": "Synth pad", "stem": "other", "sections": [{"start_bar": 1, "bars": 8}]}]
    legacy = bridge.pump_and_automation_steps({}, parts, 0, 120.0, 8)
    assert legacy == [{"op": "sidechain", "part": 1, "kick": 0, "track": 4}]
    recipe = {"pump": {"other": {"pumps": True, "sections": [{"start_bar": 1, "bars": 8, "pumps": True,
                                                                "depth_db": 9.0, "attack_ms": 20, "release_ms": 200}]},
                       "bass": {"pumps": False, "sections": []}},
              "automation": {"other": {"levels": [{"start_bar": 5, "bars": 4, "db": -6.0}], "events": [
                  {"type": "filter", "filter": "highpass", "start_bar": 1, "bars": 4, "from": 100, "to": 800}]}},
              "mix_sections": mix_rows(0.0, -9.0)}
    steps = bridge.pump_and_automation_steps(recipe, parts, 0, 120.0, 8)
    assert [(s["op"], s["part"], s.get("kind"), s.get("filter"), s["track"]) for s in steps] == [
        ("sidechain", 2, None, None, 4), ("automation", 2, "level", None, 6),
        ("automation", 2, "filter", "highpass", 7), ("automation", 0, "level", None, 8)]
    assert steps[0]["groups"][0]["depth_db"] == 8.0   # 9 dB: 4.5 steps of 2, ties to even
    assert steps[3]["levels"][0]["db"] == -9.0 and steps[3]["points"][0] == [0.0, 0.0]
    assert bridge.pump_and_automation_steps(recipe, parts, None, 120.0, 8)[0]["op"] == "automation"


def test_tempo_automation_of_a_steady_part_and_a_ramp(bridge):
    segs = [{"start_bar": 9, "bars": 8, "bpm": 90.0, "end_bpm": 100.0, "kind": "ramp"},
            {"start_bar": 1, "bars": 8, "bpm": 90.0, "end_bpm": 90.0, "kind": "steady"}]
    points, length, clamped = bridge.tempo_automation_points(segs)
    assert points == [(0.0, 0.25, 0), (31.99, 0.25, 0), (0.01, 0.25, 0), (32.0, 0.333333, 0)]
    assert length == 64.0 and clamped == []


def test_tempo_automation_holds_a_steady_end_and_reports_clamped_tempos(bridge):
    segs = [{"start_bar": 1, "bars": 4, "bpm": 200.0, "end_bpm": 200.0, "kind": "steady"},
            {"start_bar": 5, "bars": 4, "bpm": 120.0, "end_bpm": 120.0, "kind": "steady"}]
    points, length, clamped = bridge.tempo_automation_points(segs)
    assert points == [(0.0, 1.0, 0), (15.99, 1.0, 0), (0.01, 0.5, 0), (16.0, 0.5, 0)]
    assert length == 32.0 and clamped == [200.0]


def test_section_markers(bridge):
    recipe = {"sections": [{"start_bar": 1, "label": "intro"}, {"start_bar": 9, "label": "chorus"},
                           {"start_bar": 17, "role": "break"}, {"start_bar": 25, "label": " chorus "},
                           {"start_bar": 33}, {"label": "no start"}]}
    assert bridge.section_markers(recipe) == [(1, "Intro"), (9, "Chorus 1"), (17, "Break"), (25, "Chorus 2"),
                                              (33, "Section")]
