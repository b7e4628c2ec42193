
# ---------------------------------------------------------------------------
# Vocal mix: the chain, levels, sends and automation of the song's own vocals,
# planned from their measurement. Pure: no call into FL.

VOCAL_MIX_FILE = "vocal_mix.json"
VOCAL_KINDS = {"Lead vocals (original)": "lead", "Vocals (original)": "lead", "Backing vocals (original)": "backing"}
VOCAL_REVERB_NAME = "PlivetFL Vocal Reverb"
VOCAL_DELAY_NAME = "PlivetFL Vocal Delay"
VOCAL_FF = {"eq": ("FabFilter Pro-Q 3", "FabFilter Pro-Q 4"), "deess": ("FabFilter Pro-DS",),
            "comp": ("FabFilter Pro-C 2",), "reverb": ("FabFilter Pro-R 2",)}
VOCAL_STOCK = {"eq": "Fruity Parametric EQ 2", "comp": "Fruity Compressor", "level": "Fruity Balance",
               "reverb": "Fruity Reeverb 2", "delay": "Fruity Delay 3", "gate": "Fruity Balance",
               "duck": "Fruity Parametric EQ 2"}
VOCAL_FF_ADAPTERS = {"eq": "proq", "deess": "prods", "comp": "proc", "reverb": "pror"}
VOCAL_STOCK_ADAPTERS = {"eq": "peq2", "comp": "fruity_comp", "reverb": "reeverb2"}
VOCAL_ROLES = ("eq", "deess", "comp", "reverb")
VOCAL_WET_SHARE = 0.5
VOCAL_BACKING_UNDER_DB = 3.0
VOCAL_BACKING_WIDER = 0.3
VOCAL_BACKING_SEND_DB = 3.0
VOCAL_THROW_DB = -10.0
VOCAL_THROW_BEATS = 1.0
VOCAL_LEVEL_MAX_DB = 6.0
VOCAL_LEVEL_MIN_DB = 0.5
VOCAL_DUCK_RAMP = 0.25
VOCAL_PREDELAY_NOTE = 1.0 / 16
VOCAL_PREDELAY_RANGE = (10.0, 40.0)
VOCAL_DUCK_BAND = 4
VOCAL_EDGE_BEATS = 1.0 / 64
HIGHPASS_LABELS = ("High pass", "Hi pass", "HP", "Low cut", "High-pass")
PEAK_LABELS = ("Peaking", "Peak", "Bell")
DELAY_TIMES = {"1/16": ("1/16", "1:16", "1 step"), "1/8": ("1/8", "1:8", "2 steps"),
               "3/16": ("3/16", "3:16", "1/8.", "1/8d", "1/8 dotted", "dotted 1/8", "3 steps"),
               "1/4": ("1/4", "1:4", "4 steps", "1 beat"),
               "3/8": ("3/8", "3:8", "1/4.", "1/4d", "1/4 dotted", "dotted 1/4", "6 steps"),
               "1/2": ("1/2", "1:2", "8 steps", "2 beats")}
UNITY_LEVEL = [["%", "100%"], ["db", "0.0 dB"]]


def _vm_set(find, targets=None, choice=None, label=False):
    if choice is not None:
        return {"find": find, "choice": list(choice)}
    return {"find": find, "targets": targets or [], "label": bool(label)}


def _vm_plugin(role, installed_ff, picks):
    """(plugin, adapter, reason) of a role: a FabFilter pick, else the first
    installed FabFilter product (without picks), else FL's own."""
    ff_adapter = VOCAL_FF_ADAPTERS.get(role)
    if picks is not None:
        pick = picks.get(role) or {}
        if ff_adapter and pick.get("adapter") == ff_adapter and pick.get("plugin"):
            return pick["plugin"], ff_adapter, pick.get("reason") or "picked"
    else:
        for name in VOCAL_FF.get(role, ()):
            if name in (installed_ff or ()):
                return name, ff_adapter, "installed"
    stock = VOCAL_STOCK.get(role)
    return stock, VOCAL_STOCK_ADAPTERS.get(role), "FL Studio's own" if stock else "none"


def _bandwidth_oct(q):
    return 2.0 / math.log(2) * math.asinh(1.0 / (2.0 * q))


def _step_points(values, total_beats):
    """Points of a value held per stretch: [(start beat, value)] in order; each
    jump is preceded by the old value 1/64 beat before; from 0 to the song's end."""
    end = max(4.0, float(total_beats))
    points = []
    for i, (beat, value) in enumerate(values):
        beat = 0.0 if i == 0 else float(beat)
        if points and points[-1][1] != value:
            points.append((round(beat - VOCAL_EDGE_BEATS, 6), points[-1][1]))
        points.append((round(beat, 6), value))
    if points:
        points.append((end, points[-1][1]))
    return points


def _throw_points(ends, total_beats):
    """The delay gate: closed (0), open (1) over the last beat of each phrase."""
    e = VOCAL_EDGE_BEATS
    points = [(0.0, 0.0)]
    for end in sorted(float(x) for x in ends or []):
        start = max(points[-1][0] + e, end - VOCAL_THROW_BEATS)
        points += [(round(start - e, 6), 0.0), (round(start, 6), 1.0), (round(end, 6), 1.0),
                   (round(end + e, 6), 0.0)]
    points.append((max(4.0, float(total_beats), points[-1][0]), 0.0))
    return points


def _duck_points(phrases, depth, total_beats):
    """The competing synths' presence band: 0 dB, ramping into -depth over each phrase."""
    points = [(0.0, 0.0)]
    for start, end in sorted((float(a), float(b)) for a, b in phrases or [] if b > a):
        start = max(start, points[-1][0])
        down = min(start + VOCAL_DUCK_RAMP, end)
        points += [(round(start, 6), 0.0), (round(down, 6), -depth), (round(end, 6), -depth),
                   (round(end + VOCAL_DUCK_RAMP, 6), 0.0)]
    points.append((max(4.0, float(total_beats), points[-1][0]), 0.0))
    return points


def vocal_section_offsets(vm, cmp):
    """Per measured section the level move that keeps the original's vocal to
    instrumental ratio over the recreated beat; 0 without a comparison."""
    sections = (vm or {}).get("sections") or []
    loud = (cmp or {}).get("loudness") or {}
    if not cmp or not _known(loud.get("recreation_lufs")) or not _known(loud.get("original_lufs")):
        return [0.0 for _ in sections]
    base = loud["recreation_lufs"] - loud["original_lufs"]
    compared = [s for s in cmp.get("sections") or [] if s.get("start_bar") and s.get("bars")]
    out = []
    for s in sections:
        if s.get("ratio_db") is None:
            out.append(0.0)
            continue
        bar = int(s.get("start_bar") or 1)
        holder = next((c for c in compared if int(c["start_bar"]) <= bar < int(c["start_bar"]) + int(c["bars"])),
                      None)
        move = _clamp(base + float((holder or {}).get("level_diff_db") or 0.0), -VOCAL_LEVEL_MAX_DB,
                      VOCAL_LEVEL_MAX_DB)
        out.append(round(move, 1) if abs(move) >= VOCAL_LEVEL_MIN_DB else 0.0)
    return out


def _proq_band(n, shape, hz, gain=None, q=None, slope=None):
    values = {"Band %d Used" % n: "Used", "Band %d Enabled" % n: "Enabled", "Band %d Shape" % n: shape,
              "Band %d Frequency" % n: "%.0f Hz" % hz}
    if gain is not None:
        values["Band %d Gain" % n] = "%.1f dB" % gain
    if q is not None:
        values["Band %d Q" % n] = "%.2f" % q
    if slope is not None:
        values["Band %d Slope" % n] = slope
    return values


def _peq2_band(n, labels, hz, gain=None, q=None):
    band = "band %d" % n
    out = [_vm_set([[band, "type"]], choice=labels), _vm_set([[band, "freq"]], [["hz", "%.0f Hz" % hz]])]
    if gain is not None:
        out.append(_vm_set([[band, "level"], [band, "gain"]], [["db", t] for t in _db_texts(gain)]))
    if q is not None:
        out.append(_vm_set([[band, "width"], [band, "bw"]], [["oct", "%.2f oct" % _bandwidth_oct(q)]]))
    return out


def _eq_bands(profile, tone, last_band):
    """(band, kind, hz, gain, q): the low cut, up to 3 resonance cuts, then 2 tone moves from band 5 on."""
    bands = [(1, "cut", float(profile.get("highpass_hz") or 80.0), None, None)]
    for r in (profile.get("resonances") or [])[:3]:
        bands.append((len(bands) + 1, "bell", float(r["hz"]), -abs(float(r.get("cut_db") or 0.0)),
                      float(r.get("q") or 4.0)))
    first = max(len(bands) + 1, 5)
    for i, m in enumerate((tone.get("moves") or [])[:2]):
        if first + i <= last_band:
            bands.append((first + i, "bell", float(m["hz"]), float(m.get("gain_db") or 0.0), float(m.get("q") or 1.0)))
    return bands


def _vocal_eq(key, profile, tone, plugin, adapter, deesser):
    harsh = profile.get("harsh") or {}
    static_harsh = deesser is None and harsh.get("range_db")
    bands = _eq_bands(profile, tone, 24 if adapter == "proq" else (6 if static_harsh else 7))
    effect = {"target": key, "role": "eq", "plugin": plugin, "adapter": adapter, "load": plugin, "dry_off": False}
    if adapter == "proq":
        values = {}
        for n, kind, hz, gain, q in bands:
            values.update(_proq_band(n, "Low Cut", hz, slope="18 dB/oct") if kind == "cut"
                          else _proq_band(n, "Bell", hz, gain, q))
        effect["values"] = values
        return effect
    settings = []
    for n, kind, hz, gain, q in bands:
        settings += _peq2_band(n, HIGHPASS_LABELS, hz) if kind == "cut" else _peq2_band(n, PEAK_LABELS, hz, gain, q)
    if static_harsh:
        settings += _peq2_band(7, PEAK_LABELS, float(harsh.get("center_hz") or 6000.0),
                               -abs(float(harsh["range_db"])) / 2.0, 2.0)
    effect["settings"] = settings
    return effect


def _vocal_deesser(key, harsh, plugin, adapter):
    centre = float(harsh.get("center_hz") or 6000.0)
    return {"target": key, "role": "deess", "plugin": plugin, "adapter": adapter, "load": plugin, "dry_off": False,
            "values": {"Mode": "Single Vocal", "Band Processing": "Split Band",
                       "Threshold": "%.1f dB" % float(harsh.get("threshold_db") if harsh.get("threshold_db")
                                                      is not None else -30.0),
                       "Range": "%.1f dB" % float(harsh["range_db"]),
                       "High-Pass Frequency": "%d Hz" % round(_clamp(0.7 * centre, 3000.0, 8000.0))}}


def _vocal_compressor(key, dyn, plugin, adapter):
    effect = {"target": key, "role": "comp", "plugin": plugin, "adapter": adapter, "load": plugin, "dry_off": False}
    t, r = float(dyn["threshold_db"]), float(dyn.get("ratio") or 3.0)
    a, rel = dyn.get("attack_ms") or 10, dyn.get("release_ms") or 100
    if adapter == "proc":
        effect["values"] = {"Style": "Vocal", "Threshold": "%.1f dB" % t, "Ratio": "%.1f:1" % r,
                            "Attack": "%g ms" % a, "Release": "%g ms" % rel, "Auto Gain": "On"}
        return effect
    effect["settings"] = [
        _vm_set([["threshold"]], [["db", x] for x in _db_texts(t)]),
        _vm_set([["ratio"]], [[":1", "%.1f:1" % r], ["", "%.1f" % r]]),
        _vm_set([["attack"]], [["ms", "%g ms" % a]]), _vm_set([["release"]], [["ms", "%g ms" % rel]]),
        _vm_set([["gain"]], [["db", x] for x in _db_texts(float(dyn.get("makeup_db") or 0.0))])]
    return effect


def _vocal_space(vm, space):
    """Reverb and delay of the vocals' returns from the space analysis and the tempo."""
    space = space or {}
    parts = space.get("parts") or {}
    own = parts.get("vocals") or parts.get("vocals_lead") or {}
    song_delay = (space.get("delay") or {}).get("time")
    bpm = float((vm or {}).get("bpm") or 120.0)
    decay = own.get("decay_s") or (space.get("reverb") or {}).get("decay_s") or 1.5
    wet = own.get("reverb_send") if own.get("reverb_send") is not None else own.get("wetness")
    wet = 0.3 if wet is None else float(wet)
    echo = song_delay in DELAY_TIMES and own.get("delay") == song_delay
    time = song_delay if song_delay in DELAY_TIMES else own.get("delay") if own.get("delay") in DELAY_TIMES else "1/4"
    feedback = own.get("delay_feedback")
    if feedback is None:
        feedback = (space.get("delay") or {}).get("feedback")
    return {"decay_s": _clamp(float(decay), 0.5, 4.0),
            "predelay_ms": int(round(_clamp(60000.0 / bpm * VOCAL_PREDELAY_NOTE, *VOCAL_PREDELAY_RANGE))),
            "reverb_db": round(-24 + 18 * _clamp(VOCAL_WET_SHARE * wet, 0.1, 1.0), 1) if wet >= 0.1 else None,
            "echo": echo, "delay": time,
            "delay_db": round(-20 + 12 * min(1.0, float(own.get("delay_send") or 0.3)), 1) if echo else VOCAL_THROW_DB,
            "feedback": _clamp(float(0.3 if feedback is None else feedback), 0.0, 0.6)}


def _return_effects(sp, installed_ff, picks):
    plugin, adapter, _ = _vm_plugin("reverb", installed_ff, picks)
    size = int(round(_clamp(25 + 25 * sp["decay_s"], 20, 100)))
    reverb = {"target": "vreverb", "role": "reverb", "plugin": plugin, "adapter": adapter, "load": plugin}
    if adapter == "pror":
        reverb.update(dry_off=False, values={"Space": "%.1f s" % sp["decay_s"], "Predelay": "%d ms" % sp["predelay_ms"],
                                             "Mix": "100%"})
    else:
        d = sp["decay_s"]
        reverb.update(dry_off=True, settings=[
            _vm_set([["decay"]], [["s", "%.1f s" % d], ["sec", "%.2f sec" % d], ["ms", "%.0f ms" % (d * 1000)]]),
            _vm_set([["pre", "delay"], ["predelay"]], [["ms", "%d ms" % sp["predelay_ms"]]]),
            _vm_set([["size"]], [["%", "%d%%" % size], ["", "%d" % size]]),
            _vm_set([["low", "cut"], ["lowcut"]], [["hz", "250 Hz"]])])
    gate = {"target": "vdelay", "role": "gate", "plugin": VOCAL_STOCK["gate"], "adapter": None,
            "load": VOCAL_STOCK["gate"], "dry_off": False, "settings": [_vm_set([["volume"]], UNITY_LEVEL)]}
    delay = {"target": "vdelay", "role": "delay", "plugin": VOCAL_STOCK["delay"], "adapter": "delay3",
             "load": VOCAL_STOCK["delay"], "dry_off": True,
             "settings": [_vm_set([["time"]], choice=DELAY_TIMES[sp["delay"]]),
                          _vm_set([["feedback"]], [["%", "%.0f%%" % (sp["feedback"] * 100)]])]}
    return [reverb, gate, delay]


def vocal_mix_plan(vm, vocal_parts, space=None, installed_ff=(), cmp=None, duck_parts=(), song_bars=None,
                   picks=None):
    """The vocal mix of a project: vocal_parts [(insert name, "lead"|"backing")],
    duck_parts [name] (the synths that compete with the lead)."""
    vm = vm or {}
    total = 4.0 * float(song_bars or max([int(s.get("start_bar", 1)) + int(s.get("bars", 0)) - 1
                                          for s in vm.get("sections") or []] or [1]))
    targets, effects, mix, sends, automation = {}, [], [], [], []
    plugins = {r: _vm_plugin(r, installed_ff, picks) for r in VOCAL_ROLES}
    report = {"plugins": {r: p[0] for r, p in plugins.items()}, "plugin_reasons": {r: p[2] for r, p in plugins.items()},
              "parts": {}}
    sp = _vocal_space(vm, space)
    moves = vocal_section_offsets(vm, cmp)
    sections = vm.get("sections") or []
    top = max(moves) if moves else 0.0
    lead_sep = None
    for i, (name, kind) in enumerate(vocal_parts):
        key = "voc%d" % i
        profile = vm.get(kind) or {}
        if not profile or profile.get("silent"):
            report["parts"][name] = "silent or not measured"
            continue
        targets[key] = {"name": name, "kind": "vocal"}
        harsh = profile.get("harsh") or {}
        deesser = plugins["deess"][0] if plugins["deess"][1] == "prods" and harsh.get("range_db") else None
        effects.append(_vocal_eq(key, profile, vm.get("tone") or {}, plugins["eq"][0], plugins["eq"][1], deesser))
        if deesser:
            effects.append(_vocal_deesser(key, harsh, deesser, "prods"))
        dyn = profile.get("dynamics") or {}
        if dyn.get("threshold_db") is not None:
            effects.append(_vocal_compressor(key, dyn, plugins["comp"][0], plugins["comp"][1]))
        level_name = "PlivetFL vocal level (%s)" % name
        if any(m != top for m in moves):
            effects.append({"target": key, "role": "level", "plugin": VOCAL_STOCK["level"], "adapter": None,
                            "load": VOCAL_STOCK["level"], "dry_off": False,
                            "settings": [_vm_set([["volume"]], UNITY_LEVEL)]})
            points = _step_points([((int(s.get("start_bar") or 1) - 1) * 4.0, round(m - top, 1))
                                   for s, m in zip(sections, moves)], total)
            automation.append({"target": key, "role": "level", "param": [["volume"]], "kind": "gain_db",
                               "points": points, "name": level_name})
        else:
            automation.append({"target": key, "role": "level", "remove": True, "name": level_name})
        sep = -0.3 if (profile.get("side_db") is not None and profile["side_db"] > -12.0) else 0.0
        fader = top
        if kind == "backing":
            sep = _clamp(max(sep, lead_sep if lead_sep is not None else sep) + VOCAL_BACKING_WIDER, -1.0, 0.6)
            under = vm.get("backing_vs_lead_db")
            if under is not None and under > -VOCAL_BACKING_UNDER_DB:
                fader = top - VOCAL_BACKING_UNDER_DB - under
        elif lead_sep is None:
            lead_sep = sep
        mix.append({"target": key, "pan": 0.0, "sep": round(sep, 2), "fader_db": round(fader, 1)})
        if sp["reverb_db"] is not None:
            sends.append({"from": key, "to": "vreverb",
                          "db": round(sp["reverb_db"] + (VOCAL_BACKING_SEND_DB if kind == "backing" else 0.0), 1)})
        if kind != "backing":
            sends.append({"from": key, "to": "vdelay", "db": sp["delay_db"]})
        report["parts"][name] = {
            "highpass_hz": profile.get("highpass_hz"), "resonances": profile.get("resonances") or [],
            "tone": (vm.get("tone") or {}).get("moves") or [], "deess_db": harsh.get("range_db"),
            "deess_hz": harsh.get("center_hz"),
            "compressor": {k: dyn.get(k) for k in ("ratio", "threshold_db", "attack_ms", "release_ms", "range_db",
                                                    "crest_db")},
            "measured_pan": profile.get("pan"), "side_db": profile.get("side_db"), "pan": 0.0, "sep": round(sep, 2),
            "fader_db": round(fader, 1)}
    phrases = vm.get("phrases") or {}
    masking = vm.get("masking") or {}
    lead = vm.get("lead") or {}
    if targets:
        targets["vreverb"] = {"name": VOCAL_REVERB_NAME, "kind": "return"}
        targets["vdelay"] = {"name": VOCAL_DELAY_NAME, "kind": "return"}
        effects += _return_effects(sp, installed_ff, picks)
        if not sp["echo"] and phrases.get("ends"):
            automation.append({"target": "vdelay", "role": "gate", "param": [["volume"]], "kind": "unit",
                               "points": _throw_points(phrases["ends"], total), "name": "PlivetFL vocal throw"})
        else:
            automation.append({"target": "vdelay", "role": "gate", "remove": True, "name": "PlivetFL vocal throw"})
        depth = float(masking.get("depth_db") or 0.0)
        hz = float(lead.get("presence_hz") or 2500.0)
        for i, name in enumerate(duck_parts):
            key = "duck%d" % i
            targets[key] = {"name": name, "kind": "duck"}
            duck_name = "PlivetFL vocal duck (%s)" % name
            if depth >= 1.0 and phrases.get("phrases"):
                effects.append({"target": key, "role": "duck", "plugin": VOCAL_STOCK["duck"], "adapter": "peq2",
                                "load": VOCAL_STOCK["duck"], "dry_off": False,
                                "settings": _peq2_band(VOCAL_DUCK_BAND, PEAK_LABELS, hz, 0.0, 1.0)})
                automation.append({"target": key, "role": "duck", "param": [["band %d" % VOCAL_DUCK_BAND, "level"]],
                                   "kind": "gain_db", "points": _duck_points(phrases["phrases"], depth, total),
                                   "name": duck_name})
            else:
                automation.append({"target": key, "role": "duck", "remove": True, "name": duck_name})
    report["measured"] = {
        "reverb_decay_s": round(sp["decay_s"], 2), "predelay_ms": sp["predelay_ms"], "reverb_send_db": sp["reverb_db"],
        "delay": sp["delay"], "delay_send_db": sp["delay_db"], "feedback": round(sp["feedback"], 2),
        "throw": not sp["echo"] and bool(phrases.get("ends")), "throws": len(phrases.get("ends") or []),
        "duck_db": float(masking.get("depth_db") or 0.0), "duck_hz": float(lead.get("presence_hz") or 2500.0),
        "masking_db": masking.get("masking_db"), "original_dip_db": masking.get("original_dip_db"),
        "backing_vs_lead_db": vm.get("backing_vs_lead_db"), "sections": moves,
        "levels_from": "compare" if any(moves) else "stems (the original's ratio at unity)"}
    return {"targets": targets, "effects": effects, "mix": mix, "sends": sends, "automation": automation,
            "report": report}
