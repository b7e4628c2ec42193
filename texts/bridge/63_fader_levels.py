
# ---------------------------------------------------------------------------
# Fader and dB helpers shared by the build, space, vocal-mix, balance and
# plugin lines. FL shows a fader's level in dB; these set a level by searching
# on that reading, and fall back to FL's fader law where FL gives no reading.

FADER_CURVE = 2.89       # 0.8 of the fader is 0 dB, 1.0 is +5.6 dB
FADER_UNITY = 0.8
FADER_MAX_DB = 5.6
CHANNEL_UNITY = 0.78125  # FL's channel volume default, 0 dB
_FADER_ROUNDS = 24


def _clamp(x, lo, hi):
    return lo if x < lo else hi if x > hi else x


def _db_texts(db):
    """The display forms a plugin may show for a dB value, one decimal."""
    forms = ("%+.1f dB" % db, "%.1f dB" % db, "%+.1fdB" % db, "%.1fdB" % db, "%.1f" % db)
    out = []
    for f in forms:
        if f not in out:
            out.append(f)
    return out


def _law_value(db, unity):
    """The knob value of a level by FL's fader law, 0..1."""
    return _clamp(unity * 10 ** (db / (20.0 * FADER_CURVE)), 0.0, 1.0)


def _law_db(value, unity):
    return -200.0 if value <= 0 else 20.0 * FADER_CURVE * math.log10(value / unity)


def _fader_reading(track):
    """FL's dB reading of an insert's fader, or None when FL has none."""
    try:
        return float(mixer.getTrackVolume(track, 1))
    except TypeError:
        return None


def _fader_db(track):
    db = _fader_reading(track)
    return db if db is not None else _law_db(mixer.getTrackVolume(track), FADER_UNITY)


def _bisect_level(read, write, target, lo, hi, rounds):
    """Bisects a knob on a rising dB reading; leaves it at whichever end of the
    last interval reads closer and returns that reading."""
    for _ in range(rounds):
        mid = (lo + hi) / 2.0
        write(mid)
        if read() < target:
            lo = mid
        else:
            hi = mid
    best = None
    for v in (lo, hi):
        write(v)
        got = read()
        if best is None or abs(got - target) < abs(best[1] - target):
            best = (v, got)
    write(best[0])
    return best[1]


def _set_fader_db(track, db):
    """Sets an insert's fader to show db (at most +5.6 dB); returns the dB shown."""
    db = min(float(db), FADER_MAX_DB)
    if _fader_reading(track) is None:
        mixer.setTrackVolume(track, _law_value(db, FADER_UNITY))
        return round(_law_db(mixer.getTrackVolume(track), FADER_UNITY), 1)
    got = _bisect_level(lambda: _fader_reading(track), lambda v: mixer.setTrackVolume(track, v),
                        db, 0.0, 1.0, _FADER_ROUNDS)
    return round(got, 1)


def _bridge_slot():
    """The master slot that holds this plug-in, or None."""
    for slot in range(10):
        try:
            if plugins.isValid(0, slot) and "plivetfl" in plugins.getPluginName(0, slot).lower():
                return slot
        except Exception:
            continue
    return None
