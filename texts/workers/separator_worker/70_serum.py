# --- Serum 2 sounds for the job's synth parts ------------------------------------

SERUM_PROGRESS_S = 2.0
SERUM_MODULES = ("numpy", "soundfile", "pedalboard", "zstandard")


def serum_ready():
    """None when the Serum sounds can be made, else why not."""
    for mod in SERUM_MODULES:
        if not _importable(mod):
            return "%s is not installed (install the stem separator again to add it)" % mod
    try:
        import serum_match as sm
    except Exception as e:  # noqa: BLE001 - a library that does not load is a reason, not a crash
        return "serum_match does not load (%s)" % err_text(e)
    if not sm.find_serum2():
        return "Serum 2 is not installed (no Serum2.vst3 in the VST3 folders)"
    if not sm.presets_dir():
        return "Serum 2's preset folder was not found"
    return None


def serum_parts(job, names=None):
    """The job's synth parts: from its recipe's plan, else from its plan.json."""
    import serum_match as sm
    recipe = sm.read_json(os.path.join(job, "recipe.json"))
    plan = sm.plan_from_recipe(recipe) if isinstance(recipe, dict) else sm.job_plan(job)[0]
    return sm.job_parts(plan, names)


class SerumWork:
    """The "serum" field of one run's status: written whole, from the part threads too."""

    def __init__(self, status):
        self.status = status
        self.lock = threading.Lock()
        self.state = {"state": "running", "parts": {}}
        self.last_progress = 0.0
        self.host = None
        self.pool = None

    def set(self, force=True, **fields):
        with self.lock:
            self.state.update(fields)
            snapshot = json.loads(json.dumps(self.state))
        self.status.update(force=force, serum=snapshot)
        return snapshot

    def part(self, row):
        """A finished part as the window lists it."""
        keys = ("similarity", "preset_name", "category", "stage", "error", "skipped")
        with self.lock:
            self.state["parts"][str(row.get("part"))] = {k: row[k] for k in keys if row.get(k) is not None}
        self.set()

    def progress(self, fraction, stage):
        """The designer's progress, written at most every SERUM_PROGRESS_S."""
        now = time.monotonic()
        if now - self.last_progress < SERUM_PROGRESS_S:
            return
        self.last_progress = now
        self.set(force=False, progress=round(min(0.99, max(0.0, float(fraction))), 3))

    def close(self):
        if self.pool is not None:
            try:
                self.pool.close()
            except Exception:  # noqa: BLE001 - closing never fails the run
                traceback.print_exc()
            self.pool = None


def _log_err(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def serum_first_sounds(job, work, names=None):
    """The instant first sound of every synth part; never raises."""
    try:
        import serum_match as sm
        import serum_design as sd
        work.set(state="running", phase="initial", stage="making the first Serum 2 sounds", progress=0.0,
                 parts={})
        sm.low_priority()
        work.host = sm.SerumHost()
        try:
            pool = sd.RenderPool(None, work.host.path, os.path.join(CACHE, sm.FL_BUSY_FILE), log=_log_err)
            work.pool = pool
            pool.ready()
        except Exception as e:  # noqa: BLE001 - the designer renders here instead
            _log_err("no render pool (%s): rendering here, one at a time" % err_text(e))
            work.close()
        sd.initial_job(job, names, log=_log_err, host=work.host, on_part=work.part, cache_dir=SERUM_DESIGN_CACHE,
                       evals=SERUM_DESIGN_EVALS, progress=work.progress)
        work.set(stage="first Serum 2 sounds ready, improving them next")
    except Exception:  # noqa: BLE001 - the improved sounds may still come
        traceback.print_exc()


def _heartbeat(work):
    """Re-writes the status every SERUM_HEARTBEAT_S so that the bridge sees the run alive."""
    stop = threading.Event()

    def run():
        while not stop.wait(SERUM_HEARTBEAT_S):
            work.set()

    threading.Thread(target=run, daemon=True).start()
    return stop.set


def serum_sounds(job, work, parts, names=None, evals=SERUM_EVALS, starts=SERUM_STARTS):
    """The searched Serum sounds of the named parts: the layered designer, else the preset matcher."""
    import serum_match as sm
    t0 = time.time()
    work.set(state="running", phase="improving", stage="improving the Serum 2 sounds of %d part(s)" % len(parts),
             progress=0.0)
    stop = _heartbeat(work)
    try:
        host = work.host or sm.SerumHost()
        try:
            import serum_design as sd
            rows = sd.design_job(job, names, evals=SERUM_DESIGN_EVALS, log=_log_err, host=host, pool=work.pool,
                                 progress=work.progress, on_part=work.part, cache_dir=SERUM_DESIGN_CACHE,
                                 busy_file=os.path.join(CACHE, sm.FL_BUSY_FILE))
        except Exception:  # noqa: BLE001 - the preset matcher is the designer's fallback
            traceback.print_exc()
            rows = sm.match_job(job, names, cache_path=SERUM_FEATURES_CACHE, evals=evals, starts=starts, host=host,
                                log=_log_err, progress=work.progress, on_part=work.part)
        matched = sum(1 for r in rows if r and not r.get("error") and not r.get("skipped"))
        return work.set(state="done", stage="Serum sounds matched for %d of %d part(s)" % (matched, len(parts)),
                        progress=1.0, seconds=round(time.time() - t0, 1))
    except Exception as e:  # noqa: BLE001 - a reference job stays done
        traceback.print_exc()
        return work.set(state="failed", stage="Serum sounds failed", error=err_text(e), progress=1.0,
                        seconds=round(time.time() - t0, 1))
    finally:
        stop()
        work.close()


def serum_command(args, status):
    """First sounds, then the improved ones, for the job of a serum run or a finished reference run."""
    job = norm_path(getattr(args, "job", None) or args.out)
    names = [p.strip() for p in args.parts.split(",") if p.strip()] if getattr(args, "parts", None) else None
    evals = getattr(args, "evals", None) or getattr(args, "serum_evals", None) or SERUM_EVALS
    starts = getattr(args, "starts", None) or getattr(args, "serum_starts", None) or SERUM_STARTS
    work = SerumWork(status)
    try:
        why = serum_ready()
        parts = [] if why else [p["name"] for p in serum_parts(job, names)]
    except Exception as e:  # noqa: BLE001 - a job without a plan has no parts to sound
        traceback.print_exc()
        return work.set(state="failed", stage="Serum sounds failed", error=err_text(e), progress=1.0)
    if why or not parts:
        return work.set(state="skipped", stage="Serum sounds skipped: %s" % (why or "no synth parts"), progress=1.0)
    serum_first_sounds(job, work, names)
    return serum_sounds(job, work, parts, names, evals, starts)
