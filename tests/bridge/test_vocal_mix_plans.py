"""The vocal mix plan from a vocal measurement, without FL: the chain per
vocal, levels per section from the last comparison, fader and width of the
backing against the lead, the returns and their sends, the throws and the
ducking of the competing synths."""

import copy

import pytest

LEAD = {"silent": False, "highpass_hz": 95.0,
        "resonances": [{"hz": 320.0, "cut_db": 3.0, "q": 5.0}, {"hz": 2900.0, "cut_db": 2.0, "q": 6.0}],
        "harsh": {"range_db": 6.0, "center_hz": 7000.0, "threshold_db": -28.0},
        "dynamics": {"threshold_db": -18.0, "ratio": 3.5, "attack_ms": 8, "release_ms": 120, "makeup_db": 3.0,
                     "range_db": 14.0, "crest_db": 12.0},
        "side_db": -8.0, "pan": 0.02, "presence_hz": 3100.0}
VM = {
    "bpm": 120.0, "lead": LEAD,
    "backing": dict(copy.deepcopy(LEAD), side_db=-20.0, harsh={}),
    "tone": {"moves": [{"hz": 180.0, "gain_db": -1.5, "q": 1.0}, {"hz": 10000.0, "gain_db": 2.0, "q": 0.7}]},
    "sections": [{"start_bar": 1, "bars": 8, "label": "verse", "ratio_db": -3.0},
                 {"start_bar": 9, "bars": 8, "label": "chorus", "ratio_db": -1.0}],
    "backing_vs_lead_db": -1.0,
    "phrases": {"ends": [16.0, 32.0], "phrases": [[2.0, 16.0], [18.0, 32.0]]},
    "masking": {"depth_db": 2.5, "masking_db": 4.0, "original_dip_db": 2.0},
}
SPACE = {"parts": {"vocals": {"reverb_send": 0.6, "decay_s": 2.2, "delay": None, "delay_feedback": None}},
         "reverb": {"decay_s": 1.8}, "delay": {"time": "1/8", "feedback": 0.4}}
PARTS = [("Lead vocals (original)", "lead"), ("Backing vocals (original)", "backing")]
CMP = {"loudness": {"recreation_lufs": -10.0, "original_lufs": -9.0},
       "sections": [{"start_bar": 1, "bars": 8, "level_diff_db": -1.0}, {"start_bar": 9, "bars": 8,
                                                                         "level_diff_db": 3.5}]}


def _plan(bridge, vm=VM, **more):
    args = dict(space=SPACE, installed_ff=(), cmp=None, duck_parts=["Synth lead", "Synth pad"], song_bars=16)
    args.update(more)
    return bridge.vocal_mix_plan(vm, PARTS, **args)


def _effects(plan, target):
    return {e["role"]: e for e in plan["effects"] if e["target"] == target}


def test_without_a_comparison_no_section_moves_and_the_level_clip_is_removed(bridge):
    plan = _plan(bridge)
    assert plan["report"]["measured"]["sections"] == [0.0, 0.0]
    assert "level" not in _effects(plan, "voc0")
    assert {"target": "voc0", "role": "level", "remove": True,
            "name": "PlivetFL vocal level (Lead vocals (original))"} in plan["automation"]
    assert plan["report"]["measured"]["levels_from"] == "stems (the original's ratio at unity)"


@pytest.mark.parametrize("cmp, moves", [
    (None, [0.0, 0.0]),
    (CMP, [-2.0, 2.5]),  # base -1 plus each compared section's difference
    ({"loudness": {"recreation_lufs": -9.3, "original_lufs": -9.0}, "sections": []}, [0.0, 0.0]),  # under 0.5
    ({"loudness": {"recreation_lufs": 0.0, "original_lufs": -20.0}, "sections": []}, [6.0, 6.0]),
    ({"loudness": {}, "sections": []}, [0.0, 0.0]),
])
def test_section_offsets(bridge, cmp, moves):
    assert bridge.vocal_section_offsets(VM, cmp) == moves


def test_section_moves_become_a_level_clip_under_the_loudest_section(bridge):
    plan = _plan(bridge, cmp=CMP)
    assert _effects(plan, "voc0")["level"]["plugin"] == "Fruity Balance"
    clip = next(a for a in plan["automation"] if a["name"] == "PlivetFL vocal level (Lead vocals (original))")
    assert clip["kind"] == "gain_db" and clip["param"] == [["volume"]]
    assert clip["points"] == [(0.0, -4.5), (31.984375, -4.5), (32.0, 0.0), (64.0, 0.0)]
    assert max(v for _, v in clip["points"]) == 0.0
    lead, backing = plan["mix"]
    assert lead["fader_db"] == 2.5 and plan["report"]["measured"]["levels_from"] == "compare"


def test_the_backing_sits_wider_and_lower_than_the_lead(bridge):
    plan = _plan(bridge)
    lead, backing = plan["mix"]
    assert (lead["target"], lead["sep"], lead["fader_db"]) == ("voc0", -0.3, 0.0)
    # 1 dB under the lead in the original: set 2 dB lower; wider than the lead by 0.3.
    assert (backing["target"], backing["sep"], backing["fader_db"]) == ("voc1", 0.3, -2.0)
    far_under = _plan(bridge, vm=dict(VM, backing_vs_lead_db=-5.0))
    assert far_under["mix"][1]["fader_db"] == 0.0


def test_a_dry_original_vocal_gets_no_reverb_send(bridge):
    wet = _plan(bridge)["sends"]
    assert wet == [{"from": "voc0", "to": "vreverb", "db": -18.6}, {"from": "voc0", "to": "vdelay", "db": -10.0},
                   {"from": "voc1", "to": "vreverb", "db": -15.6}]
    dry_space = copy.deepcopy(SPACE)
    dry_space["parts"]["vocals"]["reverb_send"] = 0.05
    dry = _plan(bridge, space=dry_space)
    assert [s["to"] for s in dry["sends"]] == ["vdelay"]
    assert dry["report"]["measured"]["reverb_send_db"] is None


@pytest.mark.parametrize("bpm, predelay", [(120.0, 31), (60.0, 40), (200.0, 19), (300.0, 12), (400.0, 10)])
def test_the_pre_delay_follows_the_tempo(bridge, bpm, predelay):
    assert _plan(bridge, vm=dict(VM, bpm=bpm))["report"]["measured"]["predelay_ms"] == predelay


def test_stock_chain_and_returns(bridge):
    plan = _plan(bridge)
    eq = _effects(plan, "voc0")["eq"]
    assert (eq["plugin"], eq["adapter"]) == ("Fruity Parametric EQ 2", "peq2")
    finds = [s["find"][0][0] for s in eq["settings"]]
    # Low cut, two resonances, tone from band 5, and the harsh band as a static cut on band 7.
    assert sorted(set(finds)) == ["band 1", "band 2", "band 3", "band 5", "band 6", "band 7"]
    harsh = [s for s in eq["settings"] if s["find"][0][0] == "band 7"]
    assert {"find": [["band 7", "level"], ["band 7", "gain"]],
            "targets": [["db", "-3.0 dB"], ["db", "-3.0dB"], ["db", "-3.0"]], "label": False} in harsh
    assert eq["settings"][0] == {"find": [["band 1", "type"]], "choice": list(bridge.HIGHPASS_LABELS)}
    assert "deess" not in _effects(plan, "voc0")
    comp = _effects(plan, "voc0")["comp"]
    assert comp["plugin"] == "Fruity Compressor" and comp["settings"][1]["targets"][0] == [":1", "3.5:1"]
    reverb = _effects(plan, "vreverb")["reverb"]
    assert reverb["plugin"] == "Fruity Reeverb 2" and reverb["dry_off"] is True
    assert reverb["settings"][0]["targets"] == [["s", "2.2 s"], ["sec", "2.20 sec"], ["ms", "2200 ms"]]
    assert reverb["settings"][2]["targets"] == [["%", "80%"], ["", "80"]]  # 25 + 25 x 2.2
    delay = _effects(plan, "vdelay")
    assert delay["gate"]["plugin"] == "Fruity Balance"
    assert delay["delay"]["settings"][0]["choice"] == list(bridge.DELAY_TIMES["1/8"])
    assert delay["delay"]["settings"][1]["targets"] == [["%", "40%"]]
    assert plan["targets"]["vreverb"] == {"name": "PlivetFL Vocal Reverb", "kind": "return"}


def test_fabfilter_chain_when_installed(bridge):
    plan = _plan(bridge, installed_ff=("FabFilter Pro-Q 4", "FabFilter Pro-DS", "FabFilter Pro-C 2",
                                       "FabFilter Pro-R 2"))
    fx = _effects(plan, "voc0")
    assert fx["eq"]["plugin"] == "FabFilter Pro-Q 4" and fx["eq"]["adapter"] == "proq"
    values = fx["eq"]["values"]
    assert (values["Band 1 Shape"], values["Band 1 Frequency"], values["Band 1 Slope"]) == (
        "Low Cut", "95 Hz", "18 dB/oct")
    assert (values["Band 2 Shape"], values["Band 2 Gain"], values["Band 2 Q"]) == ("Bell", "-3.0 dB", "5.00")
    assert (values["Band 5 Frequency"], values["Band 6 Gain"]) == ("180 Hz", "2.0 dB")
    assert "Band 4 Used" not in values and "Band 7 Used" not in values
    assert fx["deess"]["values"] == {"Mode": "Single Vocal", "Band Processing": "Split Band", "Threshold": "-28.0 dB",
                                     "Range": "6.0 dB", "High-Pass Frequency": "4900 Hz"}
    assert fx["comp"]["values"]["Ratio"] == "3.5:1" and fx["comp"]["values"]["Auto Gain"] == "On"
    assert "deess" not in _effects(plan, "voc1")  # the backing has no harsh band
    reverb = _effects(plan, "vreverb")["reverb"]
    assert reverb["values"] == {"Space": "2.2 s", "Predelay": "31 ms", "Mix": "100%"} and not reverb["dry_off"]


def test_throws_only_without_an_echo_and_ducks_while_the_lead_sings(bridge):
    plan = _plan(bridge)
    throw = next(a for a in plan["automation"] if a["name"] == "PlivetFL vocal throw")
    assert throw["kind"] == "unit"
    assert throw["points"][:5] == [(0.0, 0.0), (14.984375, 0.0), (15.0, 1.0), (16.0, 1.0), (16.015625, 0.0)]
    echo_space = copy.deepcopy(SPACE)
    echo_space["parts"]["vocals"]["delay"] = "1/8"
    echoed = _plan(bridge, space=echo_space)
    assert {"target": "vdelay", "role": "gate", "remove": True, "name": "PlivetFL vocal throw"} in echoed["automation"]
    assert echoed["sends"][1]["db"] == -16.4  # -20 + 12 x 0.3
    duck = next(a for a in plan["automation"] if a["name"] == "PlivetFL vocal duck (Synth pad)")
    assert duck["param"] == [["band 4", "level"]]
    assert duck["points"][:6] == [(0.0, 0.0), (2.0, 0.0), (2.25, -2.5), (16.0, -2.5), (16.25, 0.0), (18.0, 0.0)]
    assert _effects(plan, "duck1")["duck"]["settings"][1]["targets"] == [["hz", "3100 Hz"]]
    calm = _plan(bridge, vm=dict(VM, masking={"depth_db": 0.5}))
    assert all(a.get("remove") for a in calm["automation"] if a["name"].startswith("PlivetFL vocal duck"))
    assert not [e for e in calm["effects"] if e["role"] == "duck"]


def test_a_silent_vocal_is_skipped_and_without_vocals_there_are_no_returns(bridge):
    plan = _plan(bridge, vm=dict(VM, backing={"silent": True}))
    assert plan["report"]["parts"]["Backing vocals (original)"] == "silent or not measured"
    assert "voc1" not in plan["targets"] and [m["target"] for m in plan["mix"]] == ["voc0"]
    none = _plan(bridge, vm=dict(VM, lead={"silent": True}, backing={}))
    assert none["targets"] == {} and none["effects"] == [] and none["sends"] == []
