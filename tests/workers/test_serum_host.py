"""The offline Serum 2 host: finding it, display values, events, machine load, and the fake
pedalboard's own rules, on the stand-in Serum 2."""

import json
import os
import threading

import pytest

import serum_support as sup
import serum_match as sm


@pytest.fixture(scope="module")
def host():
    if not os.path.isdir(sup.BUNDLE):
        pytest.fail("the stand-in Serum 2 was not built: " + sup.BUNDLE)
    return sm.SerumHost(sup.BUNDLE)


@pytest.mark.parametrize("cores,workers,env,want", [
    (8, None, None, 2), (3, None, None, 1), (8, None, "16", 6), (8, None, "nonsense", 2), (8, None, "0", 2),
    (1, None, None, 1), (8, 4, "16", 4), (15, None, None, 3),
])
def test_pool_sizes(monkeypatch, cores, workers, env, want):
    if env is None:
        monkeypatch.delenv(sm.POOL_ENV, raising=False)
    else:
        monkeypatch.setenv(sm.POOL_ENV, env)
    assert sm.pool_size(workers, cores) == want


@pytest.mark.parametrize("name,wanted,text", [
    ("Env 1 Decay", "2.72 s", None),            # through the number: 2720 ms, clamped to the knob's range
    ("Env 1 Attack", "37.0 ms", "37.0 ms"),     # an exact text
    ("Filter 1 Type", "MG Low", "MG Low 24"),   # by its leading text
    ("Filter 1 Type", "mg  LOW 12", "MG Low 12"),
    ("Env 1 Sustain", "-inf dB", "-inf dB"),   # minus infinity only matches minus infinity
    ("Env 1 Sustain", "-200 dB", "-34.0 dB"),  # a finite number never lands on -inf
    ("Filter 1 Freq", "1.5 kHz", "1.50 kHz"),
    ("Sub Level", "100%", "100% [0.0 dB]"),
    ("A Octave", "-1 oct", "-1 oct"),
    ("Transpose", "-12 semitones", "-12 semitones"),
    ("Mono Toggle", "On", "On"),
])
def test_display_values_resolve(host, name, wanted, text):
    host.reset_init()
    assert host.set_display({name: wanted}) == []
    got = sm.display_value(host.param(name))
    if text is None:
        assert got == host.param(name).valid_values[-1]  # 2720 ms lies past the top: the top
    else:
        assert got == text


def test_resolver_failures_are_listed_not_raised(host):
    host.reset_init()
    problems = host.set_display({"Filter 1 Type": "Comb 99", "No Such Knob": "1", "Env 1 Attack": "2.0 ms"})
    assert problems == ["Filter 1 Type: Filter 1 Type: no value 'Comb 99'", "No Such Knob: Serum 2 has no parameter 'No Such Knob'"]
    with pytest.raises(KeyError, match="Serum 2 has no parameter 'Nope'"):
        host.param("Nope")


def test_num_unit():
    assert sm._num_unit("2.72 s") == (2720.0, "ms")
    assert sm._num_unit("1.5 kHz") == (1500.0, "hz")
    assert sm._num_unit("-\u221e dB") == (float("-inf"), "db")
    assert sm._num_unit("MG Low") is None


def test_enabled_follows_the_module_switch(host):
    host.reset_init()
    assert host.set_display({"B Enable": "Off", "Sub Enable": "On"}) == []
    assert not host.enabled("B Level") and host.enabled("B Enable")
    assert host.enabled("Sub Level") and host.enabled("Env 1 Attack")
    assert host.enabled("C Level")  # no switch in this Serum: enabled


def test_note_events_offs_before_ons_and_clamped_velocities():
    ev = sm.note_events([(0.0, 0.5, 48.4, 0.0), (0.5, 0.5, 48, 2.0), (-1.0, 0.0, 200, 0.5), (9.5, 5.0, 60, 0.5)], 10.0)
    times = [(round(t, 3), d[0], d[1], d[2]) for d, t in ev]
    assert times == [(0.0, 0x90, 48, 1), (0.5, 0x80, 48, 0), (0.5, 0x90, 48, 127), (1.0, 0x80, 48, 0),
                     (9.5, 0x90, 60, 64), (9.999, 0x80, 60, 0)]  # the note over before 0 is left out


def test_the_stand_in_receives_the_events(host):
    host.reset_init()
    a = host.render([(0.0, 0.3, 60, 0.8), (0.3, 0.3, 60, 0.8)], 1.0)
    gap = a[int(0.295 * sm.SR):int(0.305 * sm.SR)]
    assert abs(a[:int(0.29 * sm.SR)]).max() > 0.01 and abs(a[int(0.31 * sm.SR):int(0.6 * sm.SR)]).max() > 0.01
    assert len(a) == sm.SR and abs(gap).max() < abs(a).max()


def test_load_preset_keeps_the_instance_keys_and_renames_macros(host, tmp_path):
    patch = {"Macro0": {"name": "Cutoff", "kParamValue": 0.5}, "Oscillator0": {"WTOsc0": {"kParamTablePos": 129.0}}}
    path = tmp_path / "x.SerumPreset"
    path.write_bytes(sm.xfer_pack({"fileType": "SerumPreset"}, patch))
    host.load_preset(str(path))
    now = host.patch()
    assert now["instanceId"] == host.init_patch["instanceId"] and "fileType" not in now
    assert host.has("Cutoff") and not host.has("Macro 1") and host.param("Cutoff").raw_value == 0.5
    assert sm.display_value(host.param("A WT Pos")) == "129"


@pytest.mark.parametrize("note,age,want", [
    ({"busy": True, "why": "exports"}, 1, "FL exports"), ({"busy": True, "why": ""}, 1, "FL is busy"),
    ({"busy": True, "why": "plays"}, 21, ""), ({"busy": False, "why": "plays"}, 1, ""), ("not json", 1, ""),
])
def test_busy_note(tmp_path, note, age, want):
    p = tmp_path / "fl_busy.json"
    now = 1000.0
    p.write_text(json.dumps(dict(note, t=now - age)) if isinstance(note, dict) else note)
    assert sm.fl_busy(str(p), now) == want


def test_load_keeps_its_answer_two_seconds():
    calls = []
    load = sm.Load(probe=lambda: calls.append(1) or "CPU at 99 %", check_s=2.0)
    assert load.busy() == "CPU at 99 %" and load.busy() == "CPU at 99 %" and len(calls) == 1
    cpu, free = sm.cpu_percent(), sm.free_memory()
    assert cpu is None or 0.0 <= cpu <= 100.0
    assert free is None or free > 0


def test_finding_serum2(tmp_path):
    assert sm.find_serum2([str(tmp_path)]) is None
    with pytest.raises(RuntimeError, match=r"Serum 2 \(Serum2.vst3\) was not found in the VST3 folders"):
        with sup.home_of(str(tmp_path)):
            sm.SerumHost()
    (tmp_path / "Serum2.vst3").mkdir()
    assert sm.find_serum2([str(tmp_path / "none"), str(tmp_path)]) == str(tmp_path / "Serum2.vst3")


def test_preset_root_from_prefs_then_documents(tmp_path):
    with sup.home_of(str(tmp_path)):
        assert sm.presets_dir() is None
        docs = tmp_path / "Documents" / "Xfer" / "Serum 2 Presets" / "Presets"
        docs.mkdir(parents=True)
        assert sm.presets_dir() == str(docs.parent)
        other = tmp_path / "lib"
        (other / "Presets").mkdir(parents=True)
        prefs = tmp_path / ".config" / "Xfer" / "Serum 2" / "Serum2Prefs.json"
        prefs.parent.mkdir(parents=True)
        prefs.write_text(json.dumps({"Serum Presets Path": str(other)}))
        assert sm.presets_dir() == str(other)
        (other / "Presets" / "a.SERUMPRESET").write_bytes(b"")
        (other / "Presets" / "b.txt").write_bytes(b"")
        assert sm.list_presets(str(other)) == [str(other / "Presets" / "a.SERUMPRESET")]


def test_fake_pedalboard_hosts_only_the_stand_in(tmp_path):
    import pedalboard
    fake = tmp_path / "Other.vst3"
    fake.mkdir()
    for path in (str(fake), str(tmp_path / "Serum2.vst3"), "/usr/lib/lv2/synthv1.lv2"):
        with pytest.raises(ImportError, match="Unable to load plugin"):
            pedalboard.load_plugin(path)
    plugin = pedalboard.load_plugin(sup.BUNDLE, plugin_name="Serum 2")
    errors = []

    def off_main():
        try:
            plugin([], duration=0.1, sample_rate=44100)
        except RuntimeError as e:
            errors.append(str(e))
    t = threading.Thread(target=off_main)
    t.start()
    t.join()
    assert errors and "main thread" in errors[0]


@pytest.mark.parametrize("wanted,raw", [("0.90", 0.9), ("0.9", 0.9), ("0", 0.0), ("0.12", 0.12)])
def test_numbers_never_match_a_shorter_number_by_its_leading_text(host, wanted, raw):
    host.reset_init()
    assert host.set_display({"A Uni Detune": wanted}) == []
    assert host.param("A Uni Detune").raw_value == pytest.approx(raw)


def test_the_plugin_gets_the_events_with_a_reset(host):
    got = []
    real = host.plugin.process

    def spy(midi_messages, duration, sample_rate, num_channels=2, buffer_size=8192, reset=True):
        got.append((list(midi_messages), duration, sample_rate, num_channels, reset))
        return real(midi_messages, duration, sample_rate, num_channels, buffer_size, reset)
    host.plugin.process = spy
    try:
        out = host.render([(0.0, 0.25, 60, 0.001), (0.25, 0.25, 60, 1.0)], 0.6)
    finally:
        del host.plugin.process
    (msgs, duration, rate, channels, reset), = got
    assert (duration, rate, channels, reset) == (0.6, 44100, 2, True) and out.ndim == 1
    assert [(round(t, 3), m[0], m[2]) for m, t in msgs] == [(0.0, 0x90, 1), (0.25, 0x80, 0), (0.25, 0x90, 127),
                                                          (0.5, 0x80, 0)]
