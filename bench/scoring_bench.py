"""Score and compare of two 3-minute mixes, as real-time factors (seconds of song per second of work)."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("PLIVETFL_SOURCE", "."), "tests", "workers"))

import numpy as np  # noqa: E402

import scoring_signals as S  # noqa: E402
import reference_compare as rc  # noqa: E402
import reference_score as rs  # noqa: E402

RATE = 44100
BARS = 90  # 3 minutes at 120 bpm


def main():
    stems, mix = S.song(BARS, rate=RATE)
    rec_stems = {k: S.delayed(v, 0.012, RATE) * (0.8 if k == "bass" else 1.0) for k, v in stems.items()}
    rec_mix = sum(rec_stems.values())
    seconds = len(mix) / float(RATE)
    recipe = S.recipe(BARS, sections=[{"start_bar": 1 + 16 * i, "bars": 16, "label": "S%d" % i} for i in range(5)])

    t = time.perf_counter()
    result = rs.score((S.stereo(mix, 0.2), RATE), (S.stereo(rec_mix, 0.2), RATE), recipe)
    score_s = time.perf_counter() - t

    t = time.perf_counter()
    sections = recipe["sections"]
    orig = {"mix": mix, **rc.groups_of(stems)}
    rec = {"mix": rec_mix, **rc.groups_of(rec_stems)}
    groups, mix_row = rc.compare_levels(orig, rec, RATE, 0.0, S.BAR_S, BARS)
    rc.eq_curves(orig, rec, RATE)
    rc.width_compare(S.stereo(mix, 0.2), S.stereo(rec_mix, 0.3), RATE)
    checks = rc.part_checks(None, (stems, rec_stems), RATE, S.BAR_S, BARS, sections, 0.0)
    rc.stem_scores(stems, rec_stems, RATE, S.BAR_S, BARS, sections, levels=(groups, {}), total=result["overall"])
    compare_s = time.perf_counter() - t

    print("song %.0f s: score %.1f s (%.1fx real time), compare %.1f s (%.1fx real time), overall %.1f, %d findings"
          % (seconds, score_s, seconds / score_s, compare_s, seconds / compare_s, result["overall"],
             len(checks["checks"])))


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
