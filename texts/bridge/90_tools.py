
# ---------------------------------------------------------------------------
# The MCP tool table: name -> (handler, description, properties, required).
# tools/list shows the tools in this order; extension tools follow.

def _p(kind, enum=None, default=None, lo=None, hi=None, items=None, description=None):
    """One JSON-schema fragment of a tool argument."""
    frag = {}
    if kind is not None:
        frag["type"] = kind
    if enum is not None:
        frag["enum"] = list(enum)
    if default is not None:
        frag["default"] = default
    if lo is not None:
        frag["minimum"] = lo
    if hi is not None:
        frag["maximum"] = hi
    if items is not None:
        frag["items"] = items
    if description is not None:
        frag["description"] = description
    return frag


def _s(enum=None, default=None, description=None):
    return _p("string", enum, default, description=description)


def _i(default=None, lo=None, hi=None, description=None):
    return _p("integer", default=default, lo=lo, hi=hi, description=description)


def _n(default=None, lo=None, hi=None, description=None):
    return _p("number", default=default, lo=lo, hi=hi, description=description)


def _b(default=None, description=None):
    return _p("boolean", default=default, description=description)


def _a(items=None, description=None):
    return _p("array", items=items, description=description)


_STR_ITEMS = {"type": "string"}
_INT_ITEMS = {"type": "integer"}
_NUM_ITEMS = {"type": "number"}
_OBJ_ITEMS = {"type": "object"}
_OBJ = {"type": "object"}
_ALIGN = _s(("start", "onset", "hit", "peak"))
_FIT_KEY = {"type": ["string", "array"], "items": _OBJ_ITEMS,
            "description": "a key such as 'D minor', or a key timeline [{bar, key}, ...]"}
_SLOT_OR_CHANNEL = _i(-1, description="-1 = the channel index; 0-9 = a slot of mixer track index")

TOOLS = {
    "fl_ping": (cmd_ping, "Check the connection to FL Studio.", {}, []),
    "fl_transport": (cmd_transport,
        "FL's transport: action stop / play / position (bar, 1-based) / status (playing, "
        "recording, bar). Allowed while FL plays: stop it before a change, or pass "
        "stop_playback=true to the changing tool.",
        {"action": _s(("stop", "play", "position", "status"), "status"), "bar": _n()}, []),
    "fl_mix_check": (cmd_mix_check,
        "Check the mix: plays the song for bars bars (default 8) from start_bar while the "
        "master is recorded, samples the mixer insert peaks, analyses the spectrum and the "
        "loudness and lists the issues found against the production rules, with what to "
        "fix. curve=true adds the spectrum curve. The song plays during the check; it runs "
        "in steps until it is done.",
        {"bars": _n(8), "start_bar": _n(1), "curve": _b(False)}, []),
    "fl_organise": (cmd_organise,
        "Organise the project: detect each element's role (kick, bass, lead, ...) and colour "
        "the channels, mixer inserts, playlist tracks and patterns from the producer "
        "profile's colours. dry_run=true only reports what it would change; only limits it "
        "to some of channels, mixer, playlist, patterns.",
        {"dry_run": _b(False),
         "only": _a(_s(("channels", "mixer", "playlist", "patterns")))}, []),
    "fl_rules": (cmd_rules,
        "Show and edit PlivetFL's production rules (facts about FL and the plugins, and the "
        "default style). Actions: get and list show them (scope: core or an extension id); "
        "set, add, disable, enable and reset change the user's override of a scope (rule, "
        "rule_id); export and import write or read a rules file (path, mode merge or "
        "replace); save_set and use keep and switch named rule sets (name); reload reads the "
        "files again.",
        {"action": _s(("get", "set", "add", "disable", "enable", "reset", "export", "import",
                       "list", "use", "save_set", "reload")),
         "scope": _s(), "rule": _p("object"), "rule_id": _s(), "path": _s(),
         "mode": _s(("merge", "replace")), "name": _s()}, []),
    "fl_genres": (cmd_genres,
        "Genres PlivetFL knows (built-in, edited and learned): list them, get one (id), use "
        "one for the next builds, show the active one, open its file to edit it, reset an "
        "edited or learned genre, reload the files.",
        {"action": _s(("list", "get", "use", "active", "open", "reset", "reload")),
         "id": _s()}, []),
    "fl_profile": (cmd_profile,
        "Read and edit the producer profile (the producer's style, plugins and guidance, "
        "which win over the default style): get and set a value by path, export and import "
        "the profile (path, mode merge or replace), save and use named profiles (name), "
        "list them, reset to the template, plugins shows the chosen plugin per role, and "
        "guidance_list, guidance_add (entry) and guidance_remove (index) edit the guidance.",
        {"action": _s(("get", "set", "export", "import", "use", "save", "list", "reset",
                       "plugins", "guidance_list", "guidance_add", "guidance_remove")),
         "path": _s(), "value": {"description": "any JSON value"}, "name": _s(),
         "entry": _p("object"), "index": _i(), "replaces": _s(),
         "mode": _s(("merge", "replace"))}, []),
    "fl_reference_analyse": (cmd_reference_analyse,
        "Analyse a reference song in the background (does not touch the project): separate "
        "it into stems (stems6 or stems4; none with a stem pack) and analyse tempo, key, "
        "sections, parts, notes, sounds and mix into a recipe. path = the song, or stem_pack "
        "= a folder of stems. Options: drums (split the drums), transcribe (notes), karaoke, "
        "dereverb, bpm (when known), full. Returns a job id: call again with job=<id> until "
        "state is done.",
        {"path": _s(), "stem_pack": _s(), "job": _s(), "stems": _s(("stems6", "stems4", "none")),
         "drums": _b(), "transcribe": _b(), "karaoke": _b(), "dereverb": _b(), "bpm": _n(),
         "full": _b(False)}, []),
    "fl_separate": (cmd_separate,
        "Split a song into stems in the background (does not touch the project). model: "
        "stems4 = drums, bass, other, vocals; stems6 = + guitar, piano (BS-Roformer-SW on a "
        "GPU, else Demucs htdemucs / htdemucs_6s); drums = the drum stem split into kick, "
        "snare, toms, hh, ride, crash (MDX23C DrumSep; direct=true when the file already is "
        "a drum loop). Returns a job id: call again with job=<id> until state is done; the "
        "reply lists the WAV files (in the PlivetFL cache, not Downloads).",
        {"path": _s(), "model": _s(("stems4", "stems6", "drums"), "stems4"), "direct": _b(False),
         "job": _s()}, []),
    "fl_separators": (cmd_separators,
        "PlivetFL's optional components (demucs stem separator, drumsep drum splitter, "
        "transcriber, vocalgen AI vocals): status shows what is installed and running; "
        "install and remove a component (torch picks the PyTorch build: auto, cu128, cu126 "
        "or cpu), cancel a running install or job, open the folder. An install runs in the "
        "background: poll with action status.",
        {"action": _s(("status", "install", "remove", "cancel", "open")),
         "component": _s(("demucs", "drumsep", "transcriber", "vocalgen")),
         "torch": _s(("auto", "cu128", "cu126", "cpu")), "job": _s()}, []),
    "fl_reference_build": (cmd_reference_build,
        "Rebuild an analysed reference song (job from fl_reference_analyse) as a new FL "
        "project with the user's own samples and Serum 2 sounds (mode recreate), or write a "
        "new song in its style (mode similar, seed, variation). Runs in background steps: "
        "call action=status until state=done; preview shows the plan, cancel stops it. "
        "Options: drum_source, vocals, timing, velocity, ear_candy, genre, synth_source, "
        "name_suffix, stem_fallback, verify, stem_audio; save_first saves the open project "
        "first. Stop playback first.",
        {"action": _s(("start", "preview", "status", "cancel")), "job": _s(),
         "mode": _s(("recreate", "similar"), "recreate"), "seed": _i(),
         "variation": _n(0.5, 0, 1), "save_first": _b(True),
         "drum_source": _s(("original", "library", "layer"), "original"), "vocals": _b(True),
         "timing": _s(("grid", "feel", "straight"), "grid"), "velocity": _b(True),
         "ear_candy": _s(("off", "low", "medium", "high", "enhance"), "off"), "genre": _s(),
         "synth_source": _s(("serum", "stem", "both"), "serum"), "name_suffix": _s(),
         "stem_fallback": _b(False), "verify": _s(("normal", "quick", "off")),
         "stem_audio": _s(("wet", "dry"), "wet")}, []),
    "fl_reference_compare": (cmd_reference_compare,
        "Compare the recreation with the original: records the recreated song (mode quick "
        "plays excerpts, full the whole song) and compares it part by part with the "
        "reference; apply=true then matches the mix. balance matches the levels only; undo "
        "takes the last mix match back. Runs in the background: call action=status until "
        "state=done; cancel stops it. Stop playback first.",
        {"action": _s(("start", "balance", "status", "cancel", "undo")), "job": _s(),
         "apply": _b(False), "mode": _s(("quick", "full"), "quick"), "verify": _b(),
         "render": _s(), "vocals": _b(False), "full": _b(False)}, []),
    "fl_reference_verify": (cmd_reference_verify,
        "Verify each recreated part: plays every part solo per section, records it and "
        "checks it against the original part's stem (mode normal or quick; parts limits "
        "it). settings sets after_recreate (the verify that follows a build). Runs in the "
        "background: call action=status until state=done; cancel stops it. Stop playback "
        "first.",
        {"action": _s(("start", "status", "cancel", "settings")), "job": _s(),
         "mode": _s(("normal", "quick"), "normal"), "parts": _a(_STR_ITEMS),
         "after_recreate": _s(("normal", "quick", "off")), "full": _b(False)}, []),
    "fl_vocal_mix": (cmd_vocal_mix,
        "Mix the original vocals of a recreation (job): effects, levels and ducking of the "
        "beat under the vocals on the vocal inserts. action plan shows what it would set "
        "without changing anything; apply (the default) sets it, in steps. inserts limits "
        "it; duck and levels switch those parts off.",
        {"job": _s(), "action": _s(("apply", "plan"), "apply"), "inserts": _a(_STR_ITEMS),
         "duck": _b(True), "levels": _b(True)}, []),
    "fl_serum_sound_check": (cmd_serum_sound_check,
        "Check the Serum 2 sounds of a recreation (job): plays each Serum part solo for bars "
        "bars, records it and scores its sound against the original stem; refine = the "
        "number of refinement rounds towards target (score 0-100). Runs in the background: "
        "call action=status until state=done; cancel stops it. Stop playback first.",
        {"action": _s(("start", "status", "cancel")), "job": _s(), "parts": _a(_STR_ITEMS),
         "bars": _i(4), "refine": _i(0), "target": _n(80.0)}, []),
    "fl_extension_install": (cmd_extension_install,
        "Download and install (or update) a PlivetFL extension from its release bundle URL "
        "(.pflx; signature at URL + '.sig'). Only bundles signed by PlivetFL install. Loads "
        "it right away.",
        {"url": _s(), "id": _s()}, []),
    "fl_plugin_state": (cmd_plugin_state,
        "Debug: layout of a VST/CLAP plugin's saved state (sections, sizes, leading bytes) "
        "for a channel, or a mixer track + slot.",
        {"channel": _i(), "track": _i(), "slot": _i()}, []),
    "fl_remove_channel": (cmd_remove_channel,
        "Remove a channel from the Channel Rack (global index).",
        {"channel": _i()}, ["channel"]),
    "fl_extensions": (cmd_extensions,
        "List the installed PlivetFL extensions with their version, their tools and any "
        "load errors.", {}, []),
    "fl_plugins": (cmd_plugins,
        "The installed plugins (FL's plugin database) and which one PlivetFL uses for each "
        "role (eq, comp, limiter, reverb, delay, deess, saturation, multiband, synth), with "
        "why. Order: the profile's plugins.<role> (when installed and PlivetFL can set it), "
        "plugins loaded extensions declare (e.g. FabFilter), PlivetFL's own candidates, FL's "
        "own plugin. Filters: role, kind (effect/generator), vendor, query (name text); "
        "refresh re-reads the database.",
        {"role": _s(), "kind": _s(("effect", "generator")), "vendor": _s(), "query": _s(),
         "limit": _i(), "refresh": _b()}, []),
    "fl_record_start": (cmd_record_start,
        "Record FL's master output to a 32-bit float WAV (the bridge must be on the master). "
        "Start playback yourself; stop with fl_record_stop. The recording also ends by "
        "itself after max_seconds (default 600), after playback has been stopped for "
        "idle_seconds (default 30; 0 = never), or when the disk gets low.",
        {"path": _s(), "max_seconds": _n(600), "idle_seconds": _n(30)}, ["path"]),
    "fl_record_stop": (cmd_record_stop,
        "Stop the master recording; returns path, length and dropped frames.", {}, []),
    "fl_record_status": (cmd_record_status,
        "Is the master recording running; its path, length, and why it stopped by itself "
        "(if it did).", {}, []),
    "fl_export": (cmd_export,
        "Export the song with FL's own renderer (format wav, mp3 or both; path, or the "
        "project's export folder; overwrite; start_bar, end_bar) and measure the result "
        "(loudness, true peak, spectrum; overview_bars sets the overview's bar size). The "
        "export runs outside the request: poll with action status until it is done. Stop "
        "playback first.",
        {"action": _s(("start", "status"), "start"), "format": _s(("wav", "mp3", "both"), "wav"),
         "path": _s(), "overwrite": _b(False), "start_bar": _n(1), "end_bar": _n(),
         "overview_bars": _i()}, []),
    "fl_generate_vocals": (cmd_generate_vocals,
        "Generate AI vocal takes of the user's lyrics (optional component vocalgen) and "
        "place them in the project: mode over_beat sings over the song's beat (exported "
        "first from start_bar to end_bar, or beat = a file), text from the lyrics and style "
        "alone; takes 1-8, seeds, strength, beat_lock, bpm, key, language; separate_vocals "
        "keeps only the voice; place puts the takes on the playlist. Runs in the background: "
        "call action=status until state=done; cancel stops it. allow_cpu permits a slow run "
        "without a GPU.",
        {"action": _s(("start", "status", "cancel"), "start"), "lyrics": _s(), "style": _s(),
         "takes": _i(3, 1, 8), "seeds": _a(_INT_ITEMS),
         "mode": _s(("over_beat", "text"), "over_beat"), "strength": _n(0.7, 0.05, 1),
         "beat_lock": _n(0.0, 0, 1), "beat": _s(), "bpm": _n(), "key": _s(),
         "start_bar": _n(1), "end_bar": _n(), "language": _s(default="en"),
         "separate_vocals": _b(True), "place": _b(True), "output_folder": _s(),
         "allow_cpu": _b(False)}, []),
    "fl_ready": (lambda args: _ready_report(),
        "Is FL ready for changes? Reports playing/recording/exporting, an open dialog, the "
        "loading warm-up, the piano roll and any PlivetFL routine disabled after a caught "
        "fault. Changing tools refuse with a 'FL is busy' error while FL is not ready; wait "
        "and retry.", {}, []),
    "fl_call": (cmd_call,
        "Call any function of FL's scripting API modules (arrangement, channels, general, "
        "mixer, patterns, playlist, plugins, transport, ui), e.g. module='mixer', "
        "function='setTrackVolume', args=[1, 0.8]. Use fl_probe to list functions.",
        {"module": _s(), "function": _s(), "args": _a()}, ["module", "function"]),
    "fl_playlist_list": (cmd_playlist_list,
        "List every clip in the playlist (bar, track, pattern or channel).", {}, []),
    "fl_playlist_add": (cmd_playlist_add,
        "Place a clip in the playlist. Pattern clip: pattern, bars. Audio clip: channel (an "
        "audio-clip channel) plus sample (path, sets the length like drag and drop) or "
        "ticks. Position: bar (1-based) and beat; track is 1-based. align='hit'/'peak'/"
        "'onset' puts the sample's hit, peak (riser top) or first sound exactly on bar/beat "
        "instead of the file start; fit_key='D minor' transposes a tonal sample by the best "
        "semitone shift (channel pitch; reported). Playback must be stopped.",
        {"pattern": _i(), "channel": _i(), "sample": _s(), "ticks": _i(), "bar": _n(1),
         "beat": _n(0), "bars": _n(1), "track": _i(1),
         "align": _s(("start", "onset", "hit", "peak"), "start"), "fit_key": _FIT_KEY}, []),
    "fl_sample_info": (cmd_sample_info,
        "Analyse a sample file (WAV, MP3) without changing FL: length (seconds, beats and "
        "bars at the project tempo), onset (first sound), hit (loudest transient) and peak "
        "(riser top) times, tail end, peak/RMS level, tonality (0 noise..1 tone), detected "
        "key and chroma, dominant pitch, low/sub energy. key='D minor' also reports the best "
        "transposition. Check samples (length, key, where the hit is) before placing them.",
        {"sample": _s(), "key": _s()}, ["sample"]),
    "fl_add_instrument": (cmd_add_instrument,
        "Add an instrument (generator) from the plugin database to the Channel Rack, e.g. "
        "plugin='Serum 2'; returns its channel index.",
        {"plugin": _s(), "name": _s()}, ["plugin"]),
    "fl_new_pattern": (cmd_new_pattern,
        "Create a new empty pattern (or select pattern N), name it and set its length in "
        "bars.", {"pattern": _i(), "name": _s(), "bars": _n()}, []),
    "fl_write_notes": (cmd_write_notes,
        "Write MIDI notes for a channel into a pattern. notes: list of {note (MIDI number, "
        "60 = C5), time (beats from pattern start), length (beats), velocity (0-1), slide "
        "(optional: an FL slide note, it bends the playing note to its pitch over its length "
        "without a new attack: 808 glides on a Sampler), porta (optional: glides in from the "
        "previous note)}.",
        {"channel": _i(), "pattern": _i(), "notes": _a(_OBJ_ITEMS), "clear": _b(True)},
        ["channel", "pattern", "notes"]),
    "fl_load_sample": (cmd_load_sample,
        "Create a new channel from a sample file and return its index. kind='audio_clip': "
        "like dropping it on the playlist (place it with fl_playlist_add); kind='sampler': a "
        "Sampler channel like dropping it on the Channel Rack (retriggers per note: program "
        "it in a pattern). Default: the producer profile's workflow (drums / samples).",
        {"sample": _s(), "name": _s(), "kind": _s(("audio_clip", "sampler")),
         "mixer_track": _i()}, ["sample"]),
    "fl_mixer_add_track": (cmd_mixer_add_track,
        "Add mixer inserts like the Mixer's '+' button (FL 2026 projects show a limited "
        "number of inserts); one undo step each. Returns the new insert indexes; name names "
        "them.", {"count": _i(1), "name": _s()}, []),
    "fl_save": (cmd_save,
        "Save the current project to its .flp like Ctrl+S (scheduled outside the plugin "
        "callback; check fl_save_status). Untitled projects need Save as in FL first.", {}, []),
    "fl_save_status": (cmd_save_status,
        "Result of the last fl_save: state idle/pending/saved/failed and the path or error. A "
        "save is verified to be a plain FL project.", {}, []),
    "fl_open": (cmd_open,
        "Open a .flp project in the running FL (saves the current named project first by "
        "default). The bridge reconnects after the load.",
        {"path": _s(), "save_first": _b(True)}, ["path"]),
    "fl_find_samples": (cmd_find_samples,
        "Search all folders of FL's browser (extra search folders, favorites, Packs, user "
        "data; or one root) for .wav/.mp3 (types: e.g. '.wav;.mp3;.flac;.aif') by type "
        "(kick, snare, clap, snap, hat, open_hat, cymbal, perc, 808, bass, chord, lead, "
        "vocal, fx), key (e.g. 'G', 'Am'), bpm (+-bpm_range), loop (true/false) and text "
        "words.",
        {"root": _s(), "types": _s(), "type": _s(), "key": _s(), "bpm": _i(),
         "bpm_range": _i(2), "loop": _b(), "text": _s(), "limit": _i(50), "rescan": _b()}, []),
    "fl_dialog": (cmd_dialog,
        "Read FL's open dialog (e.g. 'Save changes?', 'plugin could not be opened') and "
        "optionally answer it: answer = ok, cancel, yes or no. FL's API is blocked while one "
        "is open.", {"answer": _s(("", "ok", "cancel", "yes", "no"))}, []),
    "fl_reload": (cmd_reload,
        "Reload the bridge's Python code (bridge.py) without restarting FL.", {}, []),
    "fl_sidechain": (cmd_sidechain,
        "FL-style sidechain: create an automation clip on a mixer plugin parameter "
        "(default: 'Volume' of Fruity Balance in that slot) that ducks on every beat, and "
        "place it at the given bars on a playlist track. depth = low/full ratio, release in "
        "beats.",
        {"track": _i(), "slot": _i(0), "param": _s(default="Volume"), "bars": _i(4),
         "depth": _n(0.3), "release": _n(0.75), "at_bars": _a(_NUM_ITEMS),
         "hits": _a(_NUM_ITEMS), "playlist_track": _i(11),
         "track_name": _s(default="Sidechain")}, ["track"]),
    "fl_count_notes": (cmd_count_notes,
        "Debug: report how many notes a channel has in a pattern.",
        {"channel": _i(), "pattern": _i()}, ["channel", "pattern"]),
    "fl_mixer_add_effect": (cmd_add_effect_named,
        "Load an effect from the plugin database into a mixer track slot (0-9), e.g. "
        "plugin='Fruity Parametric EQ 2'.",
        {"plugin": _s(), "track": _i(), "slot": _i(0, 0, 9)}, ["plugin", "track"]),
    "fl_plugin_params": (cmd_plugin_params,
        "List a plugin's parameters (index = mixer track with slot 0-9, or channel with slot "
        "-1), optionally filtered by name.",
        {"index": _i(), "slot": _SLOT_OR_CHANNEL, "match": _s(), "limit": _i()}, ["index"]),
    "fl_plugin_set_text": (cmd_set_text_step,
        "Set plugin parameters to displayed values in real units or labels (e.g. {'Filter 1 "
        "Freq': '180 Hz', 'Filter 1 Type': 'MG Low 24', 'A Octave': '-1 oct', 'Sub Enable': "
        "'On'}). Works in steps: first call with values, then call again with the same "
        "index/slot (no values) until done=true; the final reply shows what the plugin "
        "displays. Only the named parameters are touched.",
        {"index": _i(), "slot": _SLOT_OR_CHANNEL, "values": _OBJ, "points": _i(96)}, ["index"]),
    "fl_plugin_calibrate": (cmd_calibrate,
        "Calibrate a plugin's parameter value<->display text mapping for "
        "fl_plugin_set_params_text. Call repeatedly (one step per call) until done=true; "
        "original values are restored at the end. Optional names limits the parameters.",
        {"index": _i(), "slot": _SLOT_OR_CHANNEL, "points": _i(65), "names": _a(_STR_ITEMS)},
        ["index"]),
    "fl_plugin_set_params_text": (cmd_set_params_text,
        "Set plugin parameters by their displayed value in real units or labels, e.g. "
        "{'Filter 1 Freq': '180 Hz', 'A Octave': '-1 oct', 'Filter 1 Type': 'MG Low 24', 'Sub "
        "Enable': 'On'}; the bridge finds the knob position. index = channel (slot -1) or "
        "mixer track with slot.",
        {"index": _i(), "slot": _SLOT_OR_CHANNEL, "values": _OBJ}, ["index", "values"]),
    "fl_plugin_set_params": (cmd_set_params,
        "Set plugin parameters by name or index to normalized values 0-1.",
        {"index": _i(), "slot": _SLOT_OR_CHANNEL, "values": _OBJ}, ["index", "values"]),
    "fl_playlist_add_many": (cmd_playlist_add_many,
        "Place many clips at once as one undo step: clips is a list of objects with the "
        "same fields as fl_playlist_add (align, fit_key also for all clips at the top "
        "level). choke='auto' (default) cuts short one-shots (drums) at the next hit of the "
        "same channel and leaves FX, vocals, loops and samples over 1 bar alone; true/false "
        "chokes all/none.",
        {"clips": _a(_OBJ_ITEMS),
         "choke": {"type": ["string", "boolean"], "enum": ["auto", True, False],
                   "default": "auto"},
         "align": _ALIGN, "fit_key": _FIT_KEY}, ["clips"]),
    "fl_playlist_remove_many": (cmd_playlist_remove_many,
        "Remove all playlist clips matching a selection in one step (one refresh, one "
        "undo): channels (indexes or names), patterns, tracks (1-based), from_bar/to_bar "
        "(to_bar exclusive). Criteria combine with AND.",
        {"channels": _a({"type": ["integer", "string"]}), "patterns": _a(_INT_ITEMS),
         "tracks": _a(_INT_ITEMS), "from_bar": _n(), "to_bar": _n()}, []),
    "fl_playlist_clear": (cmd_playlist_clear,
        "Remove all playlist clips, or only those on the given 1-based tracks, as one undo "
        "step.", {"tracks": _a(_INT_ITEMS)}, []),
    "fl_playlist_remove": (cmd_playlist_remove,
        "Remove the playlist clip with the given index (from fl_playlist_list).",
        {"index": _i(lo=0)}, ["index"]),
    "fl_state": (cmd_state,
        "Read tempo, transport, channels, patterns, playlist and mixer track names.", {}, []),
    "fl_probe": (cmd_probe,
        "List the functions of every FL scripting module available to the bridge.", {}, []),
    "fl_browser": (cmd_browser,
        "List FL browser entries, e.g. installed plugins under 'Plugin database'.",
        {"path": _s(default="Plugin database"), "recursive": _i(0)}, []),
    "fl_add_channel": (cmd_add_channel,
        "Add an instrument to the Channel Rack by its exact plugin database name (look it "
        "up with fl_browser first).", {"plugin": _s()}, ["plugin"]),
    "fl_add_effect": (cmd_add_effect,
        "Load an effect into a mixer track slot by its exact plugin database name. An "
        "occupied slot is refused unless replace=true.",
        {"plugin": _s(), "track": _i(), "slot": _i(0, 0, 9), "replace": _b(False)},
        ["plugin", "track"]),
}

_BUILTIN_TOOLS = frozenset(TOOLS)


def tool_schema(name):
    handler, description, properties, required = TOOLS[name]
    props = dict(properties)
    read_only = _is_read_only(name, {})
    if not read_only:
        props.setdefault("expect_project", EXPECT_PROJECT_SCHEMA)
    if name != "fl_transport" and (not read_only or name == "fl_reference_build"):
        props.setdefault("stop_playback", STOP_PLAYBACK_SCHEMA)
    return {"name": name, "description": description + tool_rule_lines(name),
            "inputSchema": {"type": "object", "properties": props, "required": list(required)}}
