import json
import os
import re

import pytest

from test_rules import write

GENRE_IDS = [
    "afrobeats", "amapiano", "brazilian_funk", "dancehall", "deep_house", "drill_ny", "drill_uk",
    "drum_and_bass", "dubstep", "edm_big_room", "future_bass", "hardstyle", "hip_hop_boom_bap",
    "house", "hyperpop", "jersey_club", "lofi_hip_hop", "melodic_techno", "phonk", "pop",
    "psytrance", "reggaeton", "rnb", "synthwave", "tech_house", "techno", "trance", "trap",
    "uk_garage"]
FAMILIES = {"African", "Bass music", "Club", "EDM", "Hip-hop", "House", "Latin", "Pop", "Techno",
            "Trance"}
# The ear-candy words the build plan reads.
CANDY_LISTS = {"transitions": {"riser", "noise_sweep", "reverse_cymbal", "reverse_vocal", "impact",
                               "downlifter"},
               "movement": {"hat_filter", "auto_pan", "pitch_rise"},
               "perc": {"shaker", "rim", "foley"},
               "specials": {"reverse_808", "vocal_stutter", "vocal_tag"}}
PRE_DROPS = {"filter_dip", "silence", "tape_stop"}
SCALES = {"major", "natural_minor", "harmonic_minor", "melodic_minor", "dorian", "phrygian",
          "phrygian_dominant", "lydian", "mixolydian", "minor_pentatonic", "major_pentatonic",
          "blues"}


def slug(text):
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_")


@pytest.fixture
def bundle(bridge):
    return bridge._builtin_genre_docs()


def test_bundle_holds_the_built_in_genres(bridge, bundle):
    doc = bridge._builtin_json("genres.json")
    assert doc["format"] == "plivetfl-genre-bundle"
    assert [g["id"] for g in bundle] == GENRE_IDS
    assert {g["family"] for g in bundle} == FAMILIES
    assert {g["serum_recipe"] for g in bundle} <= set(bridge.SERUM_RECIPES)
    assert bridge._GENRE_STATE["errors"] == [] and bridge.reload_genres() and not \
        bridge._GENRE_STATE["errors"]
    fields = {"name", "family", "aliases", "description", "tempo", "feel", "key", "drums", "bass",
              "synths", "serum_recipe", "mix", "ear_candy", "arrangement", "detect", "rules",
              "note"}
    for g in bundle:
        assert bridge.validate_genre(g) == [], g["id"]
        assert fields <= set(g), g["id"]
    # No genre is a copy of another.
    bodies = [json.dumps({k: v for k, v in g.items() if k not in ("id", "name")}, sort_keys=True)
              for g in bundle]
    assert len(set(bodies)) == len(bodies)


def test_trap_keeps_its_values(bundle):
    trap = next(g for g in bundle if g["id"] == "trap")
    assert trap["tempo"] == {"min": 130, "max": 170, "typical": 140}
    assert trap["feel"]["swing_16_pct"] == 52 and trap["feel"]["half_time"] is True
    assert trap["drums"]["kick"] == "x......x..x....." and trap["drums"]["open_hat"] == \
        "..............x."
    assert trap["bass"]["register_hz"] == [30, 110] and trap["bass"]["glide"] is True
    assert trap["mix"]["lufs"] == [-11, -6] and trap["mix"]["sidechain_db"] == 3
    assert trap["detect"]["prompts"] == ["trap", "trap beat", "808 trap"]
    rules = {r["id"]: r["values"] for r in trap["rules"]["core"]}
    assert rules["bass.register"] == {"low_hz": 35, "high_hz": 110, "floor_hz": 30}
    assert rules["mix.analyzer"] == {"sub": [20, 30]}
    assert rules["fx.placement"]["scales"] == ["natural_minor", "harmonic_minor", "phrygian",
                                               "phrygian_dominant", "minor_pentatonic"]


def test_each_genre_suits_its_readers(bridge, bundle):
    core = {r["id"]: r for r in bridge._RULE_DEFAULTS["core"]["rules"]}
    for g in bundle:
        gid = g["id"]
        for part in ("kick", "snare", "hat", "open_hat", "ride"):
            if part in g["drums"]:
                assert re.fullmatch(r"[x.]{16}", g["drums"][part]), (gid, part)
        assert g["drums"]["steps"] == 16
        assert set(g["rules"]) == {"core"}
        assert bridge.validate_ruleset(bridge._genre_ruleset_doc(g))[1] == [], gid
        rules = {r["id"]: r for r in g["rules"]["core"]}
        assert set(rules) <= set(core), gid
        for rid, r in rules.items():
            # Only values the core rule has, each of the same kind.
            defaults = core[rid]["values"]
            assert set(r["values"]) <= set(defaults), (gid, rid)
            for k, v in r["values"].items():
                assert isinstance(v, type(defaults[k])) or (
                    isinstance(v, (int, float)) and isinstance(defaults[k], (int, float))), (gid, k)
        loud = rules["mix.loudness"]["values"]
        assert [loud["min_lufs"], loud["max_lufs"]] == g["mix"]["lufs"], gid
        low, high = g["bass"]["register_hz"]
        reg = rules["bass.register"]["values"]
        assert low <= reg["low_hz"] < reg["high_hz"] == high and reg["floor_hz"] <= reg["low_hz"]
        assert set(rules["fx.placement"]["values"]["scales"]) <= SCALES, gid
        candy = g["ear_candy"]
        assert set(candy) == set(CANDY_LISTS) | {"pre_drop", "rolls", "filter_rides", "level_db"}
        for key, words in CANDY_LISTS.items():
            assert set(candy[key]) <= words, (gid, key)
        assert candy["pre_drop"] in PRE_DROPS
        assert isinstance(candy["rolls"], bool) and isinstance(candy["filter_rides"], bool)
        assert isinstance(candy["level_db"], (int, float))
        assert g["tempo"]["min"] <= g["tempo"]["typical"] <= g["tempo"]["max"]


def test_names_aliases_and_prompts_are_unique_across_genres(bundle):
    owners = {}
    for g in bundle:
        words = {slug(g["name"]), g["id"]} | {slug(a) for a in g["aliases"]} | \
            {slug(p) for p in g["detect"]["prompts"]}
        for word in words:
            assert owners.setdefault(word, g["id"]) == g["id"], (word, owners[word], g["id"])


def test_every_detail_section_renders(bridge, bundle):
    sections = {"Tempo and feel", "Drum pattern (one bar of 16ths)", "Bass", "Synths and sound",
                "Mix targets", "Arrangement", "Rules (when this genre is in use)", "Notes"}
    for g in bundle:
        rows = bridge.genre_detail_rows(g["id"])
        assert rows[0][:3] == ["head", g["id"], g["name"]], rows[0]
        assert {r[1] for r in rows if r[0] == "sec"} >= sections - ({"Notes"} if not g["note"]
                                                                   else set()), g["id"]
        rules = [r[1] for r in rows[rows.index(["sec", "Rules (when this genre is in use)"]) + 1:]
                 if r[0] == "text"]
        assert any(t.startswith("Bass notes ") for t in rules) and not any(
            t.startswith("bass.register:") for t in rules), g["id"]


def test_genre_origins_reset_and_broken_files(rpc, bridge, native, bundle):
    trap = dict(next(g for g in bundle if g["id"] == "trap"), name="Trap (mine)")
    write(native, trap, "genres", "trap.json")
    write(native, {"format": "plivetfl-genre", "name": "Night Drive", "family": "Learned",
                   "tempo": {"min": 90, "max": 96, "typical": 93},
                   "learned": {"from": ["a.wav"], "songs": 1}}, "genres", "night_drive.json")
    write(native, "{oops", "genres", "broken.json")
    write(native, {"format": "plivetfl-genre", "id": "bad", "name": " "}, "genres", "bad.json")
    write(native, {"format": "something else"}, "genres", "other.json")
    write(native, {"format": "plivetfl-genre", "id": "mine", "name": "Mine",
                   "aliases": ["house", "Mine Alias"]}, "genres", "mine.json")
    bridge.reload_genres()
    info = {g: bridge._GENRE_INFO[g]["origin"] for g in ("trap", "night_drive", "mine", "house")}
    assert info == {"trap": "edited", "night_drive": "learned", "mine": "yours",
                    "house": "built-in"}
    errors = bridge._GENRE_STATE["errors"]
    assert len(errors) == 2
    # In the files' name order.
    assert errors[0] == "bad.json: name is required"
    assert errors[1].startswith(native.user_file("genres", "broken.json") + " is not valid JSON")
    # An alias equal to another genre's id is ignored.
    assert bridge.resolve_genre("house") == "house" and bridge.resolve_genre("mine alias") == "mine"
    assert bridge.resolve_genre("genre:night_drive") == "night_drive"
    reset = json.loads(rpc.tool("fl_genres", {"action": "reset", "id": "trap"})[1])
    assert reset["origin"] == "edited" and bridge.genres()["trap"]["name"] == "Trap"
    assert bridge._GENRE_INFO["trap"]["origin"] == "built-in"
    is_error, text = rpc.tool("fl_genres", {"action": "reset", "id": "trap"})
    assert is_error and text.endswith("Trap is built in and not edited: nothing to reset")


def test_using_and_resetting_the_active_learned_genre(rpc, bridge, native):
    write(native, {"format": "plivetfl-genre", "id": "night_drive", "name": "Night Drive",
                   "learned": {"from": ["a.wav"], "songs": 1}}, "genres", "night_drive.json")
    bridge.reload_genres()
    used = json.loads(rpc.tool("fl_genres", {"action": "use", "id": "night_drive"})[1])
    # A genre without rules changes no overrides but becomes active.
    assert used == {"active": "night_drive", "name": "Night Drive"}
    assert not os.path.exists(native.user_file("rules", "core.json"))
    assert bridge.active_genre() == "night_drive"
    rpc.tool("fl_genres", {"action": "reset", "id": "night_drive"})
    assert bridge.active_genre() is None
    is_error, text = rpc.tool("fl_genres", {"action": "use", "id": "polka"})
    assert is_error and text.endswith("no genre 'polka' (fl_genres action=list)")


def test_open_writes_a_built_in_genre_as_an_edited_copy(rpc, bridge, native):
    opened = json.loads(rpc.tool("fl_genres", {"action": "open", "id": "house"})[1])["opened"]
    assert opened == native.user_file("genres", "house.json") and native.opened == [opened]
    assert bridge._GENRE_INFO["house"]["origin"] == "edited"


def test_genres_for_the_worker(bridge):
    listing = bridge.genres_for_worker()
    assert listing["format"] == "plivetfl-genre-list"
    trap = listing["genres"]["trap"]
    assert trap == {"name": "Trap", "prompts": ["trap", "trap beat", "808 trap"],
                    "tempo": [130, 170], "serum_recipe": "trap", "family": "Hip-hop",
                    "aliases": ["trap beat", "808 trap", "atlanta trap"], "learned": False}
    assert bridge.genre_serum_recipe("hip_hop") == "hip_hop"
    assert bridge.genre_serum_recipe("polka") == "pop_edm"


def test_finished_jobs_announce_their_genre_once(bridge, native):
    rec = {"id": "job1", "song": "Night.wav"}
    done = {"state": "done", "genre": {"id": "trap", "song": "Night.wav"}}
    assert bridge._job_genre_announce(rec, done) == "Night.wav: Trap"
    assert bridge._job_genre_announce(rec, done) is None
    write(native, {"format": "plivetfl-genre", "id": "night_drive", "name": "Night Drive",
                   "learned": {"from": ["Night.wav"], "songs": 1}}, "genres", "night_drive.json")
    learned = {"state": "done", "genre": {"song": "Night.wav", "learned": {"id": "night_drive"}}}
    assert bridge._job_genre_announce({"id": "job2"}, learned) == \
        "New genre learned: Night Drive (from Night.wav)"
    assert bridge._GENRE_INFO["night_drive"]["origin"] == "learned"
    assert native.panels["activity"].split("\n")[-1].endswith("New genre learned: Night Drive "
                                                              "(from Night.wav)")
    assert bridge._job_genre_announce({"id": "job3"}, {"state": "running"}) is None
