// Reads {"keys": [{"tonic": "A", "mode": "minor", "chords": ["Am", ...]}]} on
// standard input and answers, per key, the chords that are not one of the
// key's diatonic triads by tonal's Key (natural minor for minor keys), with
// each chord compared by its pitch classes so sharps and flats agree.
import { Chord, Key, Note } from "tonal";

const input = JSON.parse(await new Promise((resolve) => {
  let text = "";
  process.stdin.on("data", (d) => (text += d));
  process.stdin.on("end", () => resolve(text));
}));

const chromas = (notes) => notes.map((n) => Note.chroma(n)).sort((a, b) => a - b).join(",");

const out = input.keys.map(({ tonic, mode, chords }) => {
  const triads = mode === "major" ? Key.majorKey(tonic).triads : Key.minorKey(tonic).natural.triads;
  const allowed = new Set(triads.map((t) => chromas(Chord.get(t).notes)));
  const bad = chords.filter((c) => {
    const chord = Chord.get(c);
    return chord.empty || !allowed.has(chromas(chord.notes));
  });
  return { tonic, mode, triads, bad };
});
process.stdout.write(JSON.stringify(out));
