"""Match the mix end to end in the development host: the fixture song built
from its mix and matched once (a build sets no levels: its first match gives
it the original's balance), then its bass insert made 6 dB hot and
fl_reference_compare with apply again: the first pass finds the bass
hot against every other group, the balance brings it down, the last pass
finds it within 1.5 dB of the original's and scores higher; the undo puts every fader, width and
parameter back as the build left them and leaves the effects in their slots."""
import json
import os

import reference_fixture as rf
from test_mix_check import tool

COMPARE_WAIT_S = 900
HOT_DB = 6.0
# How much of the 6 dB the first pass must find against each other group:
# the stem separator files most of the kick and a third of the pad with the
# bass, and they stay where they were, so the bass stem rises by about 4 dB.
FOUND_DB = 3.0
FADER_TOP_DB = 5.6


def call(module, function, *args):
    failed, reply = tool("fl_call", {"module": module, "function": function, "args": list(args)})
    assert not failed, reply
    return reply["result"] if isinstance(reply, dict) and "result" in reply else reply


def set_fader_db(track, db):
    # FL's fader law: 0.8 of the fader is 0 dB, 1.0 is +5.6 dB.
    call("mixer", "setTrackVolume", track, 0.8 * 10 ** (db / (20 * 2.89)))
    assert abs(call("mixer", "getTrackVolume", track, 1) - db) < 0.1


def mix_state(tracks):
    """Every fader, width and plugin parameter of the tracks, and the slots' plugins."""
    out = {}
    for t in tracks:
        out["fader %d" % t] = call("mixer", "getTrackVolume", t)
        out["sep %d" % t] = call("mixer", "getTrackStereoSep", t)
        for s in range(10):
            if not call("plugins", "isValid", t, s):
                continue
            out["plugin %d/%d" % (t, s)] = call("plugins", "getPluginName", t, s)
            for p in range(call("plugins", "getParamCount", t, s)):
                out["param %d/%d/%d" % (t, s, p)] = call("plugins", "getParamValue", p, t, s)
    return out


def playlist():
    """The playlist's clips without their list indexes, which a clip placed again changes."""
    return sorted(json.dumps({k: v for k, v in c.items() if k != "index"}, sort_keys=True)
                  for c in tool("fl_playlist_list")[1])


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def compare(host, job):
    """fl_reference_compare with apply of the built job until it is done; its results, first pass first."""
    failed, reply = tool("fl_reference_compare", {"job": job, "apply": True})
    assert not failed and reply["state"] == "running", reply
    status = rf.poll("the compare", lambda: tool("fl_reference_compare", {"action": "status"}), COMPARE_WAIT_S)
    rf.wait_ready()
    assert status["state"] == "done", status
    return read_json(os.path.join(host.user, "cache", "compare_state.json"))["results"]


def make_hot(plan, inserts, bass):
    """The bass 6 dB over the rest: up as far as its fader goes, the others down for what is left."""
    now = call("mixer", "getTrackVolume", bass, 1)
    up = min(FADER_TOP_DB, now + HOT_DB) - now
    set_fader_db(bass, now + up)
    if HOT_DB - up > 0.05:
        for k, t in enumerate(inserts):
            if t != bass and plan["parts"][k]["kind"] != "vocals":
                set_fader_db(t, call("mixer", "getTrackVolume", t, 1) - (HOT_DB - up))


def test_a_hot_bass_is_found_matched_and_put_back():
    with rf.start_host() as host:
        job = host.fixture["jobs"]["mix"]
        status = rf.build(host, job)
        # A build whose timing gate fails is still a whole project to compare.
        assert status["stage"].startswith("Recreated in"), status
        plan = read_json(os.path.join(rf.job_folder(host, job), "plan.json"))
        build = read_json(os.path.join(host.user, "cache", "build.json"))
        inserts = build["inserts"]
        bass = next(inserts[k] for k, p in enumerate(plan["parts"])
                    if p.get("stem") == "bass" and not p.get("sine") and p["kind"] != "vocals")
        # The undo goes back to before the first match: the build's own mix.
        tracks = sorted(set(inserts) | {build["bus"], 0})
        before = mix_state(tracks)
        clips = playlist()
        matched = compare(host, job)[-1]
        print("the build matched: bass %+.1f dB, score %.1f" % (matched["group_db"]["bass"], matched["score"]))
        make_hot(plan, inserts, bass)
        results = compare(host, job)
        status = tool("fl_reference_compare", {"action": "status"})[1]
        first, last = results[0], results[-1]
        print("bass hot %+.1f dB, matched %+.1f; score %.1f -> %.1f; applied %s" % (
            first["group_db"]["bass"], last["group_db"]["bass"], first["score"], last["score"],
            json.dumps(status.get("applied"))[:400]))
        moved = {g: first["group_db"][g] - matched["group_db"][g] for g in first["group_db"]}
        assert all(moved["bass"] - d >= FOUND_DB for g, d in moved.items() if g != "bass"), \
            (matched["group_db"], first["group_db"])
        bass_row = next(r for r in status["applied"]["faders"] if r["track"] == bass)
        assert bass_row["change_db"] < 0, status["applied"]["faders"]
        assert abs(last["group_db"]["bass"]) <= 1.5, last["group_db"]
        assert last["score"] > first["score"]
        assert status["stage"] == "Match with the original: %.0f → %.0f / 100" % (first["score"], last["score"])
        balance = read_json(os.path.join(host.user, "cache", "build.json"))["balance"]
        effects = [(e["track"], e["slot"], e["plugin"]) for e in balance["effects"]]
        failed, undo = tool("fl_reference_compare", {"action": "undo", "job": job})
        assert not failed, undo
        rf.wait_ready()
        after = mix_state(tracks)
        assert {k: v for k, v in after.items() if k in before} == before
        assert all(call("plugins", "getPluginName", t, s) == name for t, s, name in effects)
        assert playlist() == clips
