import numpy as np
import pytest

import scoring_signals as S
import reference_compare as rc
import reference_score as rs

BARS = 8
SECTIONS = [{"start_bar": 1, "bars": 4, "label": "Verse"}, {"start_bar": 5, "bars": 4, "label": "Chorus"}]


def _kit_late(lates, bars=BARS, lead=0.0):
    """Drum parts whose hits are late by lates[section index][part] seconds."""
    sounds = {"kick": S.kick(), "snare": S.snare(), "hh": S.hat()}
    n = int((lead + bars * S.BAR_S + 1.0) * S.RATE)
    parts = {p: np.zeros(n) for p in sounds}
    for part, times in S.kit_hits(bars).items():
        for t in times:
            sec = min(len(lates) - 1, int(t // (4 * S.BAR_S)))
            S.place(parts[part], sounds[part], lead + t + lates[sec].get(part, 0.0))
    return parts


def _checks(orig_parts, rec_parts, lead=0.5, stems=None):
    stems = stems or ({"drums": sum(orig_parts.values())}, {"drums": sum(rec_parts.values())})
    return rc.part_checks((orig_parts, rec_parts), stems, S.RATE, S.BAR_S, BARS, SECTIONS, lead)


@pytest.mark.parametrize("late_ms, beats", [(30.0, None), (None, 0.6)])
def test_align_shift(late_ms, beats):
    rate = 44100
    _, mix = S.kit(8, rate=rate)
    beat = 60.0 / S.BPM
    late = late_ms / 1000.0 if late_ms else beats * beat
    n = rc.align_shift(mix, S.delayed(mix, late, rate), rate, S.BPM)
    expected = late if late <= beat / 2 else late - beat
    assert abs(n / rate - expected) < 0.006, n / rate
    assert rc.align_shift(mix, S.delayed(mix, late, rate), rate, S.BPM, max_ms=10.0) == 0


def test_shift_moves_audio_earlier_or_later():
    x = np.arange(1.0, 6.0)
    assert list(rc.shift(x, 2)) == [3, 4, 5, 0, 0]
    assert list(rc.shift(x, -2)) == [0, 0, 1, 2, 3]
    assert rc.shift(np.ones((2, 10)), 3)[:, -3:].sum() == 0


def test_whole_kit_late_gives_one_kit_finding():
    orig = _kit_late([{}], lead=0.5)
    rec = _kit_late([{"kick": 0.025, "snare": 0.025, "hh": 0.025}])
    res = _checks(orig, rec)
    assert len(res["checks"]) == 1, [c["detail"] for c in res["checks"]]
    f = res["checks"][0]
    assert f["kit"] and f["part"] == "drums" and f["offset_ms"] == pytest.approx(25.0, abs=2.0)
    assert f["detail"].startswith("the whole drum kit sits 25 ms late in bars 1-8 against the bass and synths")
    for part in ("kick", "snare", "hh"):
        row = res["drum_timing"][part]
        assert row["offset_ms"] == pytest.approx(25.0, abs=2.0) and row["consistent"]
        assert abs(row["relative_ms"]) < 2.0 and row["kit_offset_ms"] == pytest.approx(25.0, abs=2.0)


def test_adjacent_sections_of_late_hats_join():
    orig = _kit_late([{}], lead=0.5)
    rec = _kit_late([{"hh": 0.020}, {"hh": 0.025}])
    res = _checks(orig, rec)
    hats = [c for c in res["checks"] if c["part"] == "hh"]
    assert len(hats) == 1, [c["detail"] for c in res["checks"]]
    f = hats[0]
    assert (f["start_bar"], f["end_bar"], f["label"]) == (1, 8, None)
    assert f["offset_ms"] == pytest.approx(22.5, abs=2.0)
    assert f["detail"].startswith("the hi-hats sit 2") and "move them" in f["detail"]
    assert res["drum_timing"]["hh"]["sections"][0] == pytest.approx(20.0, abs=2.0)


def test_missing_and_extra_hits():
    orig = _kit_late([{}], lead=0.5)
    rec = _kit_late([{}])
    half = int(4 * S.BAR_S * S.RATE)
    rec["snare"][half:] = 0.0
    extra = np.zeros_like(rec["kick"])
    for b in range(4):
        S.place(extra, S.kick(), b * S.BAR_S + 4 * S.STEP_S)
        S.place(extra, S.kick(), b * S.BAR_S + 12 * S.STEP_S)
    rec["kick"] = rec["kick"] + extra
    res = _checks(orig, rec)
    by = {(c["part"], c["kind"]): c for c in res["checks"]}
    silent = by[("snare", "missing_hits")]
    assert silent["silent"] and silent["detail"] == \
        "the snare does not play in bars 5-8 (Chorus): the original has 8 hits there"
    kick = by[("kick", "extra_hits")]
    assert kick["extra"] == 8 and (kick["start_bar"], kick["end_bar"]) == (1, 4)
    assert kick["detail"] == "the kick plays 8 hits in bars 1-4 (Verse) that the original does not have: remove them"
    assert rc.part_problems(res["checks"])[0][0] == max(c["severity"] for c in res["checks"])


def test_without_a_drum_split_the_group_bands_are_used():
    orig = _kit_late([{}], lead=0.5)
    rec = _kit_late([{"kick": 0.025, "snare": 0.025, "hh": 0.025}])
    stems = ({"drums": sum(orig.values())}, {"drums": sum(rec.values())})
    res = rc.part_checks(None, stems, S.RATE, S.BAR_S, BARS, SECTIONS, 0.5)
    assert set(res["drum_timing"]) == {"kick", "snare", "hh"}
    assert all(r["from"] == "bands of the drum group" for r in res["drum_timing"].values())
    assert any(c.get("kit") for c in res["checks"])


def test_bass_an_octave_low():
    orig, rec = S.bass(BARS), S.bass(BARS, transpose=-12)
    found = rc.note_checks(orig, rec, S.RATE, SECTIONS, S.BAR_S)
    assert len(found) == 2 and all(f["kind"] == "octave" and f["octaves"] == -1 for f in found)
    joined = rc._join(found)
    assert len(joined) == 1
    assert joined[0]["detail"] == ("the bass plays an octave lower than the original in bars 1-8: "
                                   "move it up 12 semitones")
    assert rc.note_checks(orig, orig, S.RATE, SECTIONS, S.BAR_S) == []
    wrong = rc.note_checks(orig, S.bass(BARS, transpose=5), S.RATE, SECTIONS, S.BAR_S)
    assert wrong and wrong[0]["kind"] == "wrong_notes" and "A" in wrong[0]["original"]


def test_wrong_chords_in_the_synths():
    orig = S.chords(BARS)
    rec = S.chords(BARS, progression=((61, 65, 68), (63, 66, 70)))
    found = rc.harmony_checks(orig, rec, S.RATE, SECTIONS, S.BAR_S, BARS)
    assert len(found) == 2 and found[0]["kind"] == "wrong_notes"
    text = rc._join(found)[0]["detail"]
    assert text.startswith("the synths and keys play ") and text.endswith(": rewrite those notes")
    assert rc.harmony_checks(orig, orig, S.RATE, SECTIONS, S.BAR_S, BARS) == []


def test_levels_against_the_mix():
    stems, mix = S.song(BARS)
    loud_bass = stems["bass"] * 2.0
    rec_mix = stems["drums"] + loud_bass + stems["other"]
    orig = {"mix": mix, "drums": stems["drums"], "bass": stems["bass"], "synths": np.zeros_like(mix)}
    rec = {"mix": rec_mix, "drums": stems["drums"], "bass": loud_bass, "synths": np.zeros_like(mix)}
    rows, mix_row = rc.compare_levels(orig, rec, S.RATE, 0.0, S.BAR_S, BARS)
    assert "synths" not in rows and mix_row["bars"] == BARS
    assert rows["bass"]["diff_db"] == pytest.approx(6.0, abs=0.1)
    assert rows["bass"]["rel_db"] == pytest.approx(6.0 - mix_row["diff_db"], abs=0.11)
    assert rows["drums"]["rel_db"] < 0
    problems = rc.level_problems(rows, {"hh": {"rel_db": -4.0}})
    texts = [t for _, t in problems]
    assert "the drums are 4.5 dB too quiet against the rest of the mix" in texts
    assert not any(t.startswith("the bass") for t in texts)
    assert "the hi-hats are 4.0 dB too quiet against the rest of the mix" in texts


def test_drum_parts_are_measured_against_the_groups_mix():
    # The whole recording 6 dB down and its hats 4 dB under that: only the hats are off.
    n = int(BARS * S.BAR_S * S.RATE)
    parts, _ = rc.compare_levels({"kick": np.ones(n), "hh": np.ones(n)},
                                 {"kick": np.full(n, 10 ** (-6 / 20)), "hh": np.full(n, 10 ** (-10 / 20))},
                                 S.RATE, 0.0, S.BAR_S, BARS, reference=-6.0)
    assert (parts["kick"]["rel_db"], parts["hh"]["rel_db"]) == (0.0, -4.0)
    assert [t for _, t in rc.level_problems({}, parts)] == [
        "the hi-hats are 4.0 dB too quiet against the rest of the mix"]


def test_eq_and_width_rows():
    stems, mix = S.song(BARS)
    curve = rc.eq_curve(mix, mix * 0.5, S.RATE)
    assert all(p["diff_db"] in (0.0, None) for p in curve)
    assert all(abs(p["diff_db"]) <= rc.EQ_LIMIT_DB for p in rc.eq_curve(mix, stems["bass"], S.RATE)
               if p["diff_db"] is not None)
    residual = rc.residual_curve(curve, [dict(p, diff_db=None if p["diff_db"] is None else 2.0) for p in curve])
    assert all(p["diff_db"] in (0.0, None) for p in residual)
    row = rc.width_compare(S.stereo(mix, 0.0), S.stereo(mix, 0.3), S.RATE)
    assert row["original_side_db"] == -120.0 and row["diff_db"] < -20
    assert len(row["bands"]) == 3


def test_stem_scores_and_summary():
    stems, mix = S.song(BARS)
    groups, mix_row = rc.compare_levels({"mix": mix, **rc.groups_of(stems)}, {"mix": mix, **rc.groups_of(stems)},
                                        S.RATE, 0.0, S.BAR_S, BARS)
    scores = rc.stem_scores(stems, stems, S.RATE, S.BAR_S, BARS, SECTIONS, levels=(groups, {}), total=99.0)
    assert set(scores["groups"]) == {"drums", "bass", "synths"} and scores["errors"] == []
    assert all(g["score"] > 95 for g in scores["groups"].values()), scores["groups"]
    assert set(scores["stem_sound"]) == {"bass", "other"}
    text = rc.stem_scores_text(scores)
    assert text[0].startswith("drums ") and text[-1] == "total 99.0"

    score = rs.score((S.stereo(mix), S.RATE), (S.stereo(mix), S.RATE), S.recipe(BARS))
    result = rc.summarize(score, groups, {}, mix_row, {"original_peak_db": -1.0}, {"trim_seconds": 0.2},
                          "instrumental", {"stem_scores": scores})
    assert (result["format"], result["schema"], result["compared_with"]) == ("plivetfl.compare", 1, "instrumental")
    assert result["group_db"] == {g: r["rel_db"] for g, r in groups.items()}
    assert result["loudness"]["original_peak_db"] == -1.0 and "target_lufs" in result["loudness"]
    assert result["alignment"]["trim_seconds"] == 0.2 and "recreation_lag_ms" in result["alignment"]
    assert result["rumble"] is False and set(result["eq_regions"]) == {r[0] for r in rs.EQ_REGIONS}
    assert [s["level_diff_db"] for s in result["sections"]] == [0.0, 0.0]


def test_quick_mode_sections_name_the_song_bars():
    """Two excerpts laid end to end: song bars 9-12 and 33-36, weights 2 and 6."""
    _, mix = S.song(BARS)
    excerpts = [{"start_bar": 1, "bars": 4, "label": "Verse", "id": "A", "song_start_bar": 9, "weight": 2},
                {"start_bar": 5, "bars": 4, "label": "Chorus", "id": "B", "song_start_bar": 33, "weight": 6}]
    score = rs.score((S.stereo(mix), S.RATE), (S.stereo(mix * 0.5), S.RATE), S.recipe(BARS, sections=excerpts))
    result = rc.summarize(score, {}, {}, None, {}, {"fine_shift_ms": [1.5, -0.5]}, "mix",
                          {"mode": "quick", "song_bars_compared": 8})
    assert [(s["start_bar"], s["bars"], s["label"], s["weight"]) for s in result["sections"]] == [
        (9, 4, "Verse", 2), (33, 4, "Chorus", 6)]
    assert result["alignment"]["fine_shift_ms"] == [1.5, -0.5] and result["mode"] == "quick"


def test_drum_split_bleed_is_dropped():
    parts, _ = S.kit(BARS)
    tom = S.tone(110.0, 0.3, S.RATE, decay=0.08)
    toms = 0.1 * parts["kick"]
    for t in S.kit_hits(BARS)["snare"]:
        S.place(toms, 0.8 * tom, t)
    split = {"kick": parts["kick"], "toms": toms}
    kept = rc._split_hits(split, S.RATE, 0.0, rc.PART_ONSET_BANDS, True)["toms"]
    every = rc._split_hits(split, S.RATE, 0.0, rc.PART_ONSET_BANDS, False)["toms"]
    near = lambda hits, times: sum(any(abs(h[0] - t) < 0.03 for h in hits) for t in times)
    kicks, snares = S.kit_hits(BARS)["kick"], S.kit_hits(BARS)["snare"]
    assert near(every, kicks) == len(kicks) and near(kept, kicks) == 0
    assert near(kept, snares) == len(snares)
