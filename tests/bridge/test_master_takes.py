"""Master takes: the mutes, loop mode and song position a job changes are put
back exactly (and only in its own project), and one window is recorded while
FL plays, with the job's own texts for a stop before its end."""
import json
import sys
import time

import pytest

from compare_fixture import Clock, use_clock

TEXTS = {"early": "stopped before the end", "short": "did not reach the end"}


@pytest.fixture
def clock(bridge, project):
    c = Clock()
    use_clock(bridge, c)
    return c


def mutes(bridge, tracks):
    return [bool(bridge.playlist.isTrackMuted(t)) for t in tracks]


@pytest.mark.parametrize("before, solos", [
    ([False, True, True, False], [3]),
    ([False, True, True, False], [3, 1, 2]),
    ([True, True, True, True], [4, None]),
    ([False, False, False, False], [1, 1, 4]),
])
def test_solos_are_undone_exactly(bridge, project, before, solos):
    tracks = [1, 2, 3, 4]
    for t, m in zip(tracks, before):
        bridge.playlist.muteTrack(t, int(m))
    take = bridge._take_new()
    for keep in solos:
        bridge._take_solo(take, tracks, keep)
        assert mutes(bridge, tracks) == [t != keep for t in tracks]
    warnings = []
    bridge._take_restore(take, "", warnings.append, "test")
    assert mutes(bridge, tracks) == before and warnings == []
    assert take["muted"] == [] and take["unmuted"] == []


def test_loop_mode_and_position_are_remembered_once(bridge, project):
    bridge.transport.setSongPos(960, bridge.SONGLENGTH_ABSTICKS)
    take = bridge._take_new()
    bridge._take_song_mode(take)
    assert bridge.transport.getLoopMode() == 1
    bridge.transport.setSongPos(0, bridge.SONGLENGTH_ABSTICKS)
    bridge._take_song_mode(take)
    bridge._take_restore(take, "", [].append, "test")
    assert bridge.transport.getLoopMode() == 0
    assert bridge.transport.getSongPos(bridge.SONGLENGTH_ABSTICKS) == 960


def test_song_mode_already_on_stays_on(bridge, project):
    bridge.transport.setLoopMode()
    take = bridge._take_new()
    bridge._take_song_mode(take)
    bridge._take_restore(take, "", [].append, "test")
    assert bridge.transport.getLoopMode() == 1


def test_another_open_project_is_left_as_it_is(bridge, project, tmp_path):
    project.path = str(tmp_path / "Song (PlivetFL).flp")
    take = bridge._take_new()
    bridge._take_song_mode(take)
    bridge._take_solo(take, [1, 2], 1)
    project.path = str(tmp_path / "Other.flp")
    warnings = []
    bridge._take_restore(take, str(tmp_path / "Song (PlivetFL).flp"), warnings.append, "test")
    assert warnings == [bridge.TAKE_LEFT_TEXT]
    assert mutes(bridge, [1, 2]) == [False, True] and bridge.transport.getLoopMode() == 1


def window(bridge, tmp_path, from_beat=6, end_beat=16, bpm=120.0):
    return bridge._take_window(str(tmp_path / "take.wav"), from_beat, end_beat, bpm)


def test_a_window_records_from_its_jump_to_its_end(bridge, project, native, clock, tmp_path, monkeypatch):
    project.tempo = 120.0
    take, w = bridge._take_new(), window(bridge, tmp_path)
    saved = []
    bridge._take_begin(take, w, lambda: saved.append(native.recorder))
    assert saved == [w["path"]] and take["recording"] == w["path"] and take["played"]
    assert native.recordings[-1][1:] == (5.0 + 30, 5, 1024)
    assert bridge.transport.getSongPos(bridge.SONGLENGTH_ABSTICKS) == 6 * 96
    clock.t += 2.0
    assert not bridge._take_poll(take, w, TEXTS)
    clock.t += 3.2
    # The writer's last round and the join take their time: the recording
    # grows, but its first sample stays where it was in the song.
    module = sys.modules["plivetfl_native"]
    stop = module.record_stop

    def slow_stop():
        clock.t += 0.02
        return stop()
    monkeypatch.setattr(module, "record_stop", slow_stop)
    assert bridge._take_poll(take, w, TEXTS)
    assert native.recorder is None and "recording" not in take
    # The song time of the last position seen, less what the recorder had received then.
    assert w["recorded_seconds"] == pytest.approx(5.22, abs=1e-4)
    assert w["song_start_s"] == pytest.approx(3.0, abs=1e-4)


@pytest.mark.parametrize("case, text", [
    ("stopped", TEXTS["early"]), ("slow", TEXTS["short"]), ("recorder", None)])
def test_a_window_that_ends_badly_fails_with_the_job_text(bridge, project, native, clock, tmp_path,
                                                           case, text):
    project.tempo = 30.0 if case == "slow" else 120.0
    take, w = bridge._take_new(), window(bridge, tmp_path)
    bridge._take_begin(take, w, lambda: None)
    clock.t += 2.0
    assert not bridge._take_poll(take, w, TEXTS)
    if case == "stopped":
        bridge.transport.stop()
    elif case == "recorder":
        native.recorder = None
    clock.t += 14.0
    with pytest.raises(RuntimeError) as e:
        bridge._take_poll(take, w, TEXTS)
    assert str(e.value) == (text or bridge.TAKE_STOPPED_TEXT)
    bridge._take_abort(take, "test")
    assert native.recorder is None


def test_a_start_that_fl_does_not_see_is_played_again_after_the_grace(bridge, project, native, clock,
                                                                         tmp_path, monkeypatch):
    take, w = bridge._take_new(), window(bridge, tmp_path)
    monkeypatch.setattr(bridge.transport, "start", lambda: None)
    bridge._take_begin(take, w, lambda: None)
    started = []
    monkeypatch.setattr(bridge.transport, "start", lambda: started.append(1))
    clock.t += 1.0
    assert not bridge._take_poll(take, w, TEXTS, grace_s=4.0) and started == []
    clock.t += 3.5
    assert not bridge._take_poll(take, w, TEXTS, grace_s=4.0) and started == [1]


def test_the_separator_is_busy_while_another_job_runs(bridge, native, tmp_path):
    assert not bridge._separator_busy()
    status = tmp_path / "status.json"
    status.write_text(json.dumps({"state": "running", "updated": time.time()}))
    bridge._SEP_JOBS["job-1"] = {"status": str(status), "handle": 0, "started": time.time()}
    assert bridge._separator_busy()
    status.write_text(json.dumps({"state": "done"}))
    assert not bridge._separator_busy()
