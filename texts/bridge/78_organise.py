
# ---------------------------------------------------------------------------
# Organise: a role for every channel, insert, pattern and playlist track, from
# names, Serum preset prefixes, sample types and routing, and the producer
# profile's colour for that role.

ROLE_WORDS = (
    ("automation", ("sidechain", "automation", " auto", "lfo", "envelope")),
    ("sends", ("reverb", "delay", "verb", "send", "echo", "room", "hall")),
    ("fx", ("fx", "riser", "sweep", "impact", "uplifter", "downlifter", "whoosh", "noise", "reverse",
            "crash", "transition", "candy", "boom")),
    ("vocals", ("vox", "vocal", "voice", "chop", "acapella", "adlib", "choir")),
    ("kick", ("kick", "kik", "bd ")),
    ("snare", ("snare", "clap", "rim", "snap")),
    ("hats", ("hat", "hh", "perc", "shaker", "tamb", "ride", "cymbal", "conga", "bongo", "tom", "top")),
    ("bass", ("808", "bass", "sub", "reese")),
    ("arp", ("arp", "pluck", "bell", "seq")),
    ("lead", ("lead", "brass", "synth", "hook", "melody")),
    ("pads", ("pad", "chord", "keys", "piano", "rhodes", "string", "organ", "atmo", "drone")),
)
SERUM_PREFIXES = {"BA": "bass", "SUB": "bass", "PD": "pads", "PA": "pads", "CH": "pads", "KY": "pads",
                  "LD": "lead", "SY": "lead", "BR": "lead", "PL": "arp", "ARP": "arp", "SQ": "arp",
                  "BL": "arp", "FX": "fx", "VX": "vocals", "DR": "hats", "KD": "kick", "SN": "snare"}
TYPE_ROLES = {"808": "bass", "kick": "kick", "snare": "snare", "clap": "snare", "snap": "snare",
              "open_hat": "hats", "hat": "hats", "cymbal": "hats", "perc": "hats", "bass": "bass",
              "chord": "pads", "lead": "lead", "vocal": "vocals", "fx": "fx"}
ORGANISE_PARTS = ("channels", "mixer", "playlist", "patterns")
_SERUM_PREFIX_RE = re.compile(r"^([A-Za-z]{2,3})\s*- ")


def role_of_name(name):
    name = str(name or "")
    m = _SERUM_PREFIX_RE.match(name)
    if m and m.group(1).upper() in SERUM_PREFIXES:
        return SERUM_PREFIXES[m.group(1).upper()]
    padded = " " + name.lower() + " "
    for role, words in ROLE_WORDS:
        if any(w in padded for w in words):
            return role
    kind = _tag_sample(name)["type"] if name.strip() else "other"
    return TYPE_ROLES.get(kind)


def _majority(roles):
    counts = {}
    for r in roles:
        if r:
            counts[r] = counts.get(r, 0) + 1
    return max(counts, key=counts.get) if counts else None


def _default_insert_name(name):
    return str(name or "").startswith("Insert ")


def _organise_channels(plan, unclassified):
    targets = {}
    for i in range(channels.channelCount(True)):
        name = channels.getChannelName(i, True)
        if channels.getChannelType(i, True) == CT_AUTO_CLIP:
            role = "automation"
        else:
            role = role_of_name(name)
            if not role and _plugin_valid(i, -1):
                role = role_of_name(plugins.getPluginName(i, -1, False, True))
        try:
            targets[i] = int(channels.getTargetFxTrack(i, True))
        except Exception:
            targets[i] = 0
        plan["channels"][str(i)] = {"name": name, "role": role}
        if not role:
            unclassified.append({"kind": "channel", "index": i, "name": name})
    return targets


def _used_inserts(targets, count):
    used = {t for t in targets.values() if t > 0}
    used |= {i for i in range(1, count - 1) if not _default_insert_name(mixer.getTrackName(i))}
    return used


def _insert_routes(used):
    """Routes among the master and the used inserts. The used inserts grow by
    every insert a used one sends to, so a default-named bus fed only by
    other inserts is examined too."""
    routes, todo, count = {}, sorted(used), mixer.trackCount()
    while todo:
        src = todo.pop(0)
        routes[src] = set()
        for dst in range(count - 1):
            if dst == src:
                continue
            try:
                active = mixer.getRouteSendActive(src, dst)
            except Exception:
                continue
            if not active:
                continue
            routes[src].add(dst)
            if dst > 0 and dst not in used:
                used.add(dst)
                todo.append(dst)
    return routes


def _organise_mixer(plan, unclassified, targets):
    count = mixer.trackCount()
    used = _used_inserts(targets, count)
    routes = _insert_routes(used)
    channel_roles = plan["channels"]
    feeds = {}
    for ch, t in targets.items():
        feeds.setdefault(t, []).append(channel_roles[str(ch)]["role"])
    plan["mixer"]["0"] = {"name": mixer.getTrackName(0), "role": "master", "bus": False}
    roles = {}
    for i in sorted(used):
        name = mixer.getTrackName(i)
        roles[i] = role_of_name(name) if not _default_insert_name(name) else _majority(feeds.get(i, []))
    for i in sorted(used):
        sources = [s for s in used if i in routes.get(s, ())]
        bus = False
        if i not in feeds and sources:
            if all(0 in routes.get(s, ()) for s in sources) and roles[i] in (None, "sends"):
                roles[i] = "sends"
            else:
                bus = True
                roles[i] = roles[i] or _majority(roles.get(s) for s in sources)
        name = mixer.getTrackName(i)
        plan["mixer"][str(i)] = {"name": name, "role": roles[i], "bus": bus}
        if not roles[i]:
            unclassified.append({"kind": "insert", "index": i, "name": name})


def _organise_patterns(plan):
    for n in range(1, patterns.patternCount() + 1):
        name = patterns.getPatternName(n)
        plan["patterns"][str(n)] = {"name": name, "role": role_of_name(name)}


def _organise_playlist(plan, unclassified):
    by_track = {}
    for clip in cmd_playlist_list({}):
        if "pattern" in clip:
            role = role_of_name(patterns.getPatternName(clip["pattern"]))
        else:
            role = (plan["channels"].get(str(clip["channel"])) or {}).get("role")
        by_track.setdefault(clip["track"], []).append(role)
    for track in sorted(by_track):
        name = playlist.getTrackName(track)
        role = _majority(by_track[track])
        plan["playlist"][str(track)] = {"name": name, "role": role}
        if not role:
            unclassified.append({"kind": "playlist track", "index": track, "name": name})


def organise_plan(only=None):
    only = list(only or ORGANISE_PARTS)
    plan = {part: {} for part in ORGANISE_PARTS}
    unclassified = []
    targets = _organise_channels(plan, unclassified)
    _organise_mixer(plan, unclassified, targets)
    _organise_patterns(plan)
    _organise_playlist(plan, unclassified)
    kinds = {"channels": "channel", "mixer": "insert", "playlist": "playlist track"}
    for part in ORGANISE_PARTS:
        if part not in only:
            del plan[part]
            unclassified = [u for u in unclassified if u["kind"] != kinds.get(part)]
    plan["unclassified"] = unclassified
    return plan


_ORGANISE_SETTERS = {
    "channels": lambda i, c: channels.setChannelColor(i, c, True),
    "mixer": lambda i, c: mixer.setTrackColor(i, c),
    "playlist": lambda i, c: playlist.setTrackColor(i, c),
    "patterns": lambda i, c: patterns.setPatternColor(i, c),
}


def cmd_organise(args):
    only = args.get("only")
    if only is not None and (not isinstance(only, list) or any(p not in ORGANISE_PARTS for p in only)):
        raise ValueError("only must be a list of channels, mixer, playlist, patterns")
    dry_run = bool(args.get("dry_run", False))
    plan = organise_plan(only)

    def color_of(entry):
        rgb = profile_color(entry["role"], entry.get("bus", False)) if entry.get("role") else None
        return rgb

    colored = 0
    if not dry_run:
        general.saveUndo("PlivetFL organise", 0)
    for part in ORGANISE_PARTS:
        for index, entry in (plan.get(part) or {}).items():
            rgb = color_of(entry)
            if rgb is None:
                continue
            entry["color"] = "#%06X" % rgb
            if dry_run:
                continue
            try:
                _ORGANISE_SETTERS[part](int(index), rgb)
                colored += 1
            except Exception as e:
                entry["error"] = str(e)
    plan["colored"] = colored
    plan["dry_run"] = dry_run
    return plan
