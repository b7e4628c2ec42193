
# ---------------------------------------------------------------------------
# Similar builds: a new song in the style of an analysed reference, generated
# by "similar.py" and built by the ordinary build plan.

SIMILAR_RECIPE_FILE = "similar_recipe.json"
SIMILAR_REPORT_FILE = "similar.json"


def _similar_genre_doc(gid):
    """The genre document the generator applies, with its id."""
    doc = genres().get(gid) if isinstance(gid, str) else None
    return dict(doc, id=gid) if isinstance(doc, dict) else {"id": gid}


def similar_build_plan(recipe, seed=0, variation=None, genre=None, drum_source="original",
                       timing="grid", velocity=True, ear_candy="off"):
    """(plan, new recipe) of a new song like the reference recipe: the same
    genre, tempo and key, new notes; no vocals and no copy of the original."""
    tempo, grid = recipe.get("tempo") or {}, recipe.get("grid") or {}
    bpm = round(float(tempo.get("bpm") or grid.get("bpm") or 120.0), 3)
    gid = build_genre(bpm, genre, (recipe.get("key") or {}).get("mode"), recipe)
    variation = _clamp(float(SIMILAR_VARIATION if variation is None else variation), 0.0, 1.0)
    new, report = similar_module().generate(recipe, seed=seed, variation=variation,
                                            genre=_similar_genre_doc(gid))
    plan = reference_build_plan(new, genre=genre, vocals=False, synth_source="serum", drum_source=drum_source,
                                timing=timing, velocity=velocity, ear_candy=ear_candy)
    plan["steps"] = [s for s in plan["steps"] if s.get("op") != "reference"]
    plan["mode"] = "similar"
    plan["similar"] = report
    return plan, new


def _similar_plan_for_job(args, recipe):
    """The Similar branch of the build start: the seed, the plan and the new recipe."""
    seed = _similar_seed(args.get("seed"))
    plan, new = similar_build_plan(
        recipe, seed=seed, variation=args.get("variation"), genre=args.get("genre"),
        drum_source=args.get("drum_source") or "original", timing=args.get("timing") or "grid",
        velocity=args.get("velocity", True) is not False, ear_candy=args.get("ear_candy") or "off")
    return plan, new


def _write_similar_files(folder, plan, new):
    _write_json_file(os.path.join(folder, SIMILAR_RECIPE_FILE), new)
    _write_json_file(os.path.join(folder, SIMILAR_REPORT_FILE), plan["similar"])


def _similar_name(song):
    """The file name the new song's project is named after: "<stem> similar"."""
    stem, ext = os.path.splitext(song)
    return stem + " similar" + ext


def _similar_warning(report):
    o = report.get("originality") or {}
    if o.get("ok", True):
        return None
    return ("the new notes stay close to the original (%s): try another seed or a higher variation"
            % "; ".join((o.get("reasons") or [])[:3]))


def similar_preview(plan):
    report = plan.get("similar") or {}
    return {"seed": report.get("seed"), "summary": similar_module().summary(report),
            "originality": report.get("originality"), "progression": report.get("progression")}
