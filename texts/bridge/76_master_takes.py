
# ---------------------------------------------------------------------------
# Master takes: what the compare, the verify and the sound check share when
# they play the recreated project in FL and record its master. A take's
# transport record ("take": loop mode, song position, every mute it changed,
# whether it started playback) lives in the job's own state, so a reloaded
# bridge can still undo it; a window's record ("window") holds one recording
# while FL plays. Texts that differ per job are passed in.

TAKE_END_MARGIN_S = 0.15
TAKE_OVERRUN_S = 10.0
TAKE_EARLY_S = 0.5
TAKE_EXTRA_SECONDS = 30
TAKE_IDLE_SECONDS = 5
TAKE_MIN_FREE_MB = 1024
TAKE_PREROLL_BEATS = 2
TAKE_STOPPED_TEXT = "the master recording stopped by itself (disk full or too long)"
TAKE_LEFT_TEXT = ("the open project is not the recreated one any more: its mutes, loop mode and song "
                  "position were left as they are")


def _separator_busy():
    """True while a component is installed or another separator job runs: the
    worker jobs take turns."""
    return bool(_install_busy() or _job_busy())


def _take_wait_reason():
    """The build's reasons to wait (export, recording, a load, a dialog); other
    playback is stopped."""
    return _build_wait_reason()


def _take_target_open(target):
    """Whether the open project is the job's target; both untitled counts."""
    path, untitled = _open_project()
    if not target:
        return untitled
    return _same_file(path, target)


def _take_check_target(target, text):
    if not _take_target_open(target):
        raise RuntimeError(text)


# --- the transport record -------------------------------------------------------

def _take_new():
    return {"muted": [], "unmuted": [], "played": False}


def _take_song_mode(take):
    """Remembers the loop mode and song position once, then sets song mode."""
    if "loop_mode" not in take:
        take["loop_mode"] = int(transport.getLoopMode())
        take["song_pos"] = int(transport.getSongPos(SONGLENGTH_ABSTICKS))
    if int(transport.getLoopMode()) == 0:
        transport.setLoopMode()
        take["restore_loop_mode"] = True


def _take_mute(take, track, mute):
    """Mutes or unmutes one playlist track, remembering the change so that
    the restore puts back exactly what was there."""
    track = int(track)
    if bool(playlist.isTrackMuted(track)) == bool(mute):
        return
    playlist.muteTrack(track, 1 if mute else 0)
    undo, keep = (take["unmuted"], take["muted"]) if mute else (take["muted"], take["unmuted"])
    if track in undo:
        undo.remove(track)
    else:
        keep.append(track)


def _take_solo(take, tracks, keep):
    """Every track of tracks but keep muted, keep unmuted."""
    for track in tracks:
        if track != keep:
            _take_mute(take, track, True)
    if keep is not None:
        _take_mute(take, keep, False)


def _take_restore(take, target, warn, what):
    """Puts back the mutes, the loop mode and the song position, but only in
    the job's own project: after the user opened another one nothing is
    changed and warn() says so. Never fails."""
    if not take:
        return
    if not (take.get("muted") or take.get("unmuted") or "loop_mode" in take or take.get("played")):
        return
    try:
        if not _take_target_open(target):
            warn(TAKE_LEFT_TEXT)
            take.update(_take_new())
            take.pop("loop_mode", None)
            return
        if take.get("played") and transport.isPlaying():
            transport.stop()
        for track in take.get("muted") or []:
            playlist.muteTrack(int(track), 0)
        for track in take.get("unmuted") or []:
            playlist.muteTrack(int(track), 1)
        if take.get("restore_loop_mode") and int(transport.getLoopMode()) != int(take["loop_mode"]):
            transport.setLoopMode()
        if "loop_mode" in take:
            transport.setSongPos(int(take.get("song_pos") or 0), SONGLENGTH_ABSTICKS)
    except Exception as e:
        _log("%s: the transport and mutes were not all restored (%s)" % (what, e))
    take.update(_take_new())
    for key in ("loop_mode", "song_pos", "restore_loop_mode"):
        take.pop(key, None)


def _take_stop_recorder(what):
    """record_stop; (path, frames, seconds, dropped), or None when it failed."""
    try:
        return tuple(_native().record_stop()[:4])
    except Exception as e:
        _log("%s: record_stop failed: %s" % (what, e))
        return None


# --- one window while FL plays ------------------------------------------------------

def _take_now():
    # FL's process outlives a bridge reload, and so does this clock.
    return time.monotonic()


def _take_ticks_per_beat():
    try:
        return int(general.getRecPPQ()) or PPQ
    except Exception:
        return PPQ


def _take_window(path, from_beat, end_beat, bpm):
    """A window's record: the recording file, where FL jumps to (beats) and
    the window's end, with its seconds at the song's tempo."""
    beat_s = 60.0 / float(bpm)
    return {"path": path, "from_beat": float(from_beat), "end_beat": float(end_beat), "bpm": float(bpm),
            "start_s": from_beat * beat_s, "end_s": end_beat * beat_s,
            "seconds": (end_beat - from_beat) * beat_s}


def _take_position_s(window):
    """The song position in seconds at the window's tempo. FL's ticks are
    whole ticks (5 ms at 124 BPM); the fraction of the song, times its
    length in ticks, gives the same position to the sample."""
    ticks = float(transport.getSongPos(SONGLENGTH_ABSTICKS))
    try:
        length = float(transport.getSongLength(SONGLENGTH_ABSTICKS))
        exact = float(transport.getSongPos()) * length
        if length > 0 and abs(exact - ticks) <= 1.0:
            ticks = exact
    except Exception:
        pass
    return ticks / _take_ticks_per_beat() * 60.0 / window["bpm"]


def _take_received_s():
    """The seconds the recorder has received since it started (as the audio
    arrives, before the writer passes them to the file); None from a native
    module that does not count them."""
    fn = _native_fn("record_status")
    status = tuple(fn()) if fn is not None else ()
    return float(status[5]) if len(status) > 5 else None


def _take_clock(window):
    """(song position s, seconds the recorder has received) read as one pair.
    The play head moves on with each block the master's plug-ins have heard,
    so the position minus the received seconds is the song time of the
    recording's first sample, however late Python reads them. A block that
    arrives between the reads makes them read again."""
    for _ in range(3):
        before = _take_received_s()
        pos = _take_position_s(window)
        received = _take_received_s()
        if received == before:
            break
    return pos, received


def _take_begin(take, window, save):
    """Jumps to the window's first beat, starts the recorder, saves the job
    (a reloaded bridge must know the recorder runs) and plays when FL is not
    playing yet."""
    transport.setSongPos(int(round(window["from_beat"] * _take_ticks_per_beat())), SONGLENGTH_ABSTICKS)
    answer = _native().record_start(window["path"], window["seconds"] + TAKE_EXTRA_SECONDS,
                                    TAKE_IDLE_SECONDS, TAKE_MIN_FREE_MB)
    if answer:
        raise RuntimeError(answer)
    now = _take_now()
    window.update(recording=True, began=now, seen_s=None, seen_at=None)
    take["recording"] = window["path"]
    save()
    if not transport.isPlaying():
        transport.start()
        take["played"] = True


def _take_recorder_active():
    status = _recorder_status()
    return status is None or bool(status.get("active"))


def _take_poll(take, window, texts, grace_s=None):
    """One look at a window being recorded: True once it is recorded (then
    the window holds song_start_s, recorded_seconds and dropped). texts holds
    the job's "early" and "short" failures."""
    now = _take_now()
    playing = bool(transport.isPlaying())
    pos, received = _take_clock(window)
    if playing and pos >= window["start_s"] - TAKE_EARLY_S and (
            window.get("seen_s") is None or pos >= window["seen_s"]):
        window.update(seen_s=pos, seen_at=now, seen_received_s=received)
    elapsed = now - window["began"]
    seen = window.get("seen_s")
    if not playing and seen is None and grace_s is not None:
        if elapsed < grace_s:
            return False
        if not window.get("restarted"):
            window["restarted"] = True
            transport.start()
            take["played"] = True
            return False
    if not _take_recorder_active():
        raise RuntimeError(TAKE_STOPPED_TEXT)
    beat_s = 60.0 / window["bpm"]
    if not playing:
        if seen is None or seen < window["end_s"] - beat_s:
            raise RuntimeError(texts["early"])
    elif (seen is None or seen < window["end_s"] + TAKE_END_MARGIN_S) and \
            elapsed < window["seconds"] + TAKE_OVERRUN_S:
        return False
    if seen is None or seen < window["end_s"] - beat_s:
        raise RuntimeError(texts["short"])
    _take_end(take, window, seen, window["seen_at"], window.get("seen_received_s"))
    return True


def _take_song_start_s(pos_s, pos_at, received_s, stopped_at, seconds):
    """The song time of a recording's first sample: the position less what
    the recorder had received when it was read; without that count, the
    position carried on to the stop less the recording's length."""
    if received_s is not None:
        return pos_s - received_s
    return pos_s + (stopped_at - pos_at) - seconds


def _take_end(take, window, pos_s, pos_at, received_s=None):
    """record_stop and where the recording sits in the song: song_start_s is
    the song time of its first sample."""
    stopped_at = _take_now()
    path, frames, seconds, dropped = _native().record_stop()[:4]
    take.pop("recording", None)
    now = _take_now()
    start = _take_song_start_s(pos_s, pos_at, received_s, stopped_at, float(seconds))
    window.update(recording=False, recorded_seconds=round(float(seconds), 4), dropped=int(dropped or 0),
                  song_start_s=round(start, 4), played_ms=int((now - window["began"]) * 1000))
    return window


def _take_dropped(window, text):
    """The job's warning about dropped frames ("<n>" in text), else None."""
    n = int(window.get("dropped") or 0)
    return text.replace("<n>", str(n)) if n else None


def _take_abort(take, what):
    """Stops the recorder this take runs (when it does); never fails."""
    if take and take.get("recording"):
        _take_stop_recorder(what)
        take.pop("recording", None)
