"""The panels the window reads, compared with the golden texts in
tests/fixtures/panels/ (one file per panel, shared with the page tests).
PLIVETFL_UPDATE_PANELS=1 rewrites the files from what the bridge publishes."""

import json
import os

import pytest

from conftest import command
from test_rules import write

PANELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "panels")


def golden(name, text):
    path = os.path.join(PANELS, name + ".txt")
    if os.environ.get("PLIVETFL_UPDATE_PANELS") == "1":
        os.makedirs(PANELS, exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text + "\n")
    with open(path, encoding="utf-8") as f:
        assert text + "\n" == f.read(), name


def rows(native, key):
    return [line.split("\t") for line in native.panels[key].split("\n")]


def pipe(bridge, cmd, **args):
    return command(bridge, cmd, args)


@pytest.fixture
def saved(bridge, native):
    write(native, {"name": "Mo Beats"}, "profiles", "Mo Beats.json")
    write(native, {"format": "plivetfl-ruleset", "schema": 2, "scopes": {}}, "rules", "sets",
          "Club.json")
    write(native, {"name": "Mo Beats", "genres": ["trap", "drill_uk"],
                   "loudness_target_lufs": -9,
                   "guidance": [{"text": "No sub layers: my 808s carry the low end",
                                 "replaces": "bass.sub_layer"}],
                   "plugins": {"comp": "Fruity Compressor"},
                   "tricks": [{"what": "808", "how": "soft clip before the limiter"}]},
          "profile.json")
    bridge.reload_rules()
    return native


def test_rules_panels(bridge, saved):
    assert pipe(bridge, "rules", action="status")["ok"]
    golden("rules", saved.panels["rules"])
    detail = pipe(bridge, "rules", action="detail", kind="scope", id="core")
    golden("rules_detail", saved.panels["rules_detail"])
    assert detail["result"]["rows"] == rows(saved, "rules_detail")
    profile = pipe(bridge, "rules", action="detail", kind="profile", id="active")["result"]["rows"]
    assert profile[0] == ["head", "profile", "active", "Mo Beats",
                          "Your style: it wins over the default style (1 guidance)"]
    texts = [r[5] for r in profile[1:]]
    assert all(r[:5] == ["text", "", "", "", ""] for r in profile[1:])
    assert texts[0] == ("Guidance: No sub layers: my 808s carry the low end (instead of rule "
                        "bass.sub_layer)")
    assert "genres trap, drill_uk" in texts and "loudness -9 LUFS" in texts
    assert texts[-1] == "tricks: 808 -> soft clip before the limiter"
    genre = pipe(bridge, "rules", action="detail", kind="set", id="genre:trap")["result"]["rows"]
    assert genre[0] == ["head", "set", "genre:trap", "Trap", "Genre preset, 130-170 BPM"]
    empty = bridge.rules_detail_rows("set", "Club")
    assert empty == [["head", "set", "Club", "Club", "Your saved rule set"],
                     ["text", "", "", "", "", "Use it to switch all rules to this saved set."]]
    assert bridge.rules_detail_rows("scope", "nope") == [
        ["text", "", "", "", "", "Could not show this entry: Unknown rule scope 'nope' (scopes: "
         "core)"]]


def test_switching_a_rule_off_from_the_window(bridge, native):
    pipe(bridge, "rules", action="status")
    before = rows(native, "rules")[0]
    reply = pipe(bridge, "rules", action="disable", scope="core", rule_id="mix.highs_wide")
    assert reply["ok"], reply
    golden("rules_msg", native.panels["rules_msg"])
    after = rows(native, "rules")[0]
    assert before[4] == "23 rules (8 facts, 15 default style; 0 yours, 0 off)"
    assert after[4] == "22 rules (8 facts, 14 default style; 1 yours, 1 off)"
    reply = pipe(bridge, "rules", action="disable", rule_id="no.rule")
    assert not reply["ok"]
    assert native.panels["rules_msg"] == "Could not disable: Scope core has no rule 'no.rule'"
    assert any(line.startswith("py: rules disable failed: ") for line in native.log)


def test_genres_panels(bridge, native):
    reply = pipe(bridge, "genres", action="status")
    assert len([r for r in reply["result"]["rows"] if r[0] == "genre"]) == 29
    golden("genres", native.panels["genres"])
    pipe(bridge, "genres", action="detail", id="trap")
    golden("genre_detail", native.panels["genre_detail"])
    pipe(bridge, "genres", action="use", id="trap")
    golden("genres_msg", native.panels["genres_msg"])
    assert rows(native, "genres")[0] == ["active", "trap", "Trap"]
    assert rows(native, "genre_detail")[0][-1] == "1"
    auto = pipe(bridge, "genres", action="detail")["result"]["rows"]
    assert auto[0] == ["head", "", "Auto", "Recreate uses the genre PlivetFL recognises in each "
                       "song (or the tempo when it is not sure)", "auto", "0"]
    assert auto[-1][1].startswith("Genre recognition is not installed yet")
    assert native.panels["activity"].endswith("\t1\tGenre: Trap")


def test_a_broken_genre_file_leaves_one_error_row(bridge, native):
    write(native, "{oops", "genres", "broken.json")
    panel = pipe(bridge, "genres", action="status")["result"]["rows"]
    errors = [r for r in panel if r[0] == "error"]
    assert len(errors) == 1 and errors[0][1] == ""
    assert errors[0][2].startswith(native.user_file("genres", "broken.json"))
    assert len([r for r in panel if r[0] == "genre"]) == 29


def test_the_genres_folder_is_made_before_it_opens(bridge, native):
    folder = native.user_file("genres")
    assert not os.path.exists(folder)
    reply = pipe(bridge, "genres", action="folder")
    assert os.path.isdir(folder) and os.listdir(folder) == []
    assert reply["ok"] and native.opened == [folder]


def test_activity_keeps_the_last_80(bridge, native, monkeypatch):
    clock = iter(range(1000, 2000))
    monkeypatch.setattr(bridge.time, "time", lambda: next(clock))
    for i in range(81):
        bridge.activity("step\t%d\nnext" % i, ok=i % 2 == 0)
    lines = native.panels["activity"].split("\n")
    assert len(lines) == 80 and lines[0] == "1001\t0\tstep 1 next"
    bridge._ACTIVITY[:] = bridge._ACTIVITY[:3]
    bridge.activity("x" * 200)
    golden("activity", native.panels["activity"])


ACTIVITY_CASES = [
    ("fl_rules", {"action": "get"}, None),
    ("fl_rules", {}, None),
    ("fl_rules", {"action": "disable"}, "Updated the rules"),
    ("fl_profile", {"action": "plugins"}, None),
    ("fl_genres", {"action": "use", "id": "trap"}, "Genre: trap"),
    ("fl_genres", {"action": "use"}, "Genre: auto"),
    ("fl_genres", {"action": "reset", "id": "trap"}, "Updated a genre"),
    ("fl_separators", {"action": "install", "component": "demucs"}, "Install demucs"),
    ("fl_separators", {"action": "status"}, None),
    ("fl_reference_analyse", {"path": "C:\\songs\\My Song.mp3"}, "Started recreating My Song"),
    ("fl_reference_analyse", {"job": "j1"}, None),
    ("fl_separate", {"path": ""}, "Started separating ?"),
    ("fl_reference_compare", {}, None),
    ("fl_load_sample", {"sample": "/s/kick 01.wav"}, "Loaded sample kick 01"),
    ("fl_mixer_add_effect", {"plugin": "Fruity Limiter", "track": 3},
     "Added Fruity Limiter on mixer insert 3"),
    ("fl_write_notes", {"notes": [{}, {}, {}]}, "Wrote 3 notes"),
    ("fl_playlist_add_many", {"clips": [{}, {}]}, "Placed 2 clips in the playlist"),
    ("fl_new_pattern", {}, "Made pattern"),
    ("fl_new_pattern", {"name": "Drop"}, "Made pattern Drop"),
    ("fl_new_pattern", {"pattern": 4}, "Made pattern 4"),
    ("fl_call", {"module": "mixer", "function": "setTrackVolume"}, "Ran mixer.setTrackVolume"),
    ("fl_export", {"format": "mp3"}, "Exported the song (mp3)"),
    ("fl_export", {"action": "status"}, None),
    ("fl_vocal_mix", {"action": "plan"}, None),
    ("fl_vocal_mix", {}, "Mixed the vocals"),
    ("fl_generate_vocals", {}, None),
    ("fl_mix_check", {}, "Checked the mix"),
    ("fl_state", {}, None),
    ("fl_plugin_calibrate", {}, "Ran plugin calibrate"),
]


@pytest.mark.parametrize("tool, args, words", ACTIVITY_CASES)
def test_activity_words(bridge, tool, args, words):
    assert bridge._activity_text(tool, args) == words


def test_plain_errors(bridge):
    cases = [("RuntimeError: no genre 'x'\nmore", "No genre 'x'"),
             (ValueError("path must be absolute"), "Path must be absolute"),
             ("", "Unknown error"), ("x" * 200, "X" + "x" * 159)]
    for error, text in cases:
        assert bridge._plain_error(error) == text
