
# ---------------------------------------------------------------------------
# Ear candy: the amount a build asks for and the genre's ear-candy profile.

EAR_CANDY_AMOUNTS = ("off", "low", "medium", "high")
EAR_CANDY_MODE_DEFAULT = {"similar": "medium", "recreate": "off"}
EAR_CANDY_DEFAULT_GENRE = {
    "transitions": ["riser", "reverse_cymbal", "impact", "downlifter", "reverse_vocal"],
    "pre_drop": "filter_dip", "rolls": False, "movement": ["hat_filter", "auto_pan"],
    "perc": ["shaker", "rim"], "specials": [], "filter_rides": False, "level_db": 0.0,
}


def ear_candy_amount(value=None, mode=None):
    if value is None or value == "auto":
        return EAR_CANDY_MODE_DEFAULT.get(mode or "recreate", "off")
    if value is True or value in ("on", "enhance"):
        return "medium"
    if value is False or value in ("", "none", "no"):
        return "off"
    amount = str(value).lower()
    if amount == "enhance":
        return "medium"
    if amount not in EAR_CANDY_AMOUNTS:
        raise ValueError("ear_candy must be one of ['off', 'low', 'medium', 'high', 'enhance']")
    return amount


def ear_candy_genre(genre):
    profile = json.loads(json.dumps(EAR_CANDY_DEFAULT_GENRE))
    gid = resolve_genre(genre) if genre else None
    doc = genres().get(gid) if gid else None
    for key, value in ((doc or {}).get("ear_candy") or {}).items():
        if value is not None:
            profile[key] = value
    profile["id"] = gid or genre
    return profile


def ear_candy_text(plan):
    counts = {}
    for e in plan.get("events") or []:
        counts[e.get("kind")] = counts.get(e.get("kind"), 0) + 1
    head = "Ear candy (%s, %s): " % (plan.get("amount"), plan.get("genre"))
    if not counts:
        return head + "nothing fitted"
    return head + ", ".join("%d %s" % (n, k) for k, n in counts.items())
