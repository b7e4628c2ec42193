"""How long Similar mode's generator keeps FL waiting: the build's start runs
`generate` on FL's main thread. A 3-minute reference (96 bars at 124 BPM) with
every one of the 12 attempts made (the originality limits set so that none
passes): bound 3 s."""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "bridge"))
import similar_fixture  # noqa: E402

ROUNDS = 5
BOUND_MS = 3000


def main():
    sim = similar_fixture.load_similar()
    sim.ORIGINALITY = dict(sim.ORIGINALITY, pitch_sim=-1.0)
    recipe = similar_fixture.recipe(repeats=4)
    minutes = recipe["duration_seconds"] / 60.0
    times = []
    for seed in range(ROUNDS):
        t0 = time.perf_counter()
        _, report = sim.generate(recipe, seed=seed)
        times.append((time.perf_counter() - t0) * 1000)
        assert report["attempts"] == sim.MAX_ATTEMPTS
    median = statistics.median(times)
    verdict = "within" if median <= BOUND_MS else "OVER"
    print("%-44s median %7.1f ms, worst %7.1f ms (bound %d ms: %s)"
          % ("generate, %.1f min, %d attempts" % (minutes, sim.MAX_ATTEMPTS), median, max(times), BOUND_MS, verdict))
    return 0 if median <= BOUND_MS else 1


if __name__ == "__main__":
    sys.exit(main())
