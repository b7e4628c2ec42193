// The Windows development host leaves the simulated Newtone out: its engine
// reads its XML commands with libexpat, which this cross-build does not carry,
// and without Python nothing here calls Newtone's natives. A slot given
// Newtone holds no plugin.
#include "devhost/engine/newtone_sim.h"

uintptr_t engine_newtone_plugin(int, int) { return 0; }

void engine_newtone_script(const NewtoneScript&) {}

NewtoneCalls engine_newtone_calls() { return {}; }

void engine_newtone_reset() {}
