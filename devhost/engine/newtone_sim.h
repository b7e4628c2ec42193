// The simulated Newtone in a mixer slot (see newtone_routines.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How the simulated Newtone misbehaves: its engine "missing", "not-ready",
// with a "bad-magic" AEffect or a "foreign-dispatcher" ("" for a sound one);
// a dispatcher or a state load that faults; a reply chunk that is "short",
// has a wrong "magic" or states a "length" beyond its size.
struct NewtoneScript {
    std::string engine;
    bool dispatcher_faults = false;
    bool load_faults = false;
    std::string bad_chunk;
};

struct NewtoneCalls {
    int saves = 0, loads = 0, set_chunks = 0, get_chunks = 0;
    std::string last_loaded;   // the state the last load read
    std::string last_command;  // the XML of the last effSetChunk
    std::vector<std::string> loaded_files;  // the paths FPD_LoadFile was given
};

// The plugin object of a slot that holds Newtone (made on first use).
uintptr_t engine_newtone_plugin(int track, int slot);
void engine_newtone_script(const NewtoneScript& script);
NewtoneCalls engine_newtone_calls();
// Forgets every slot's Newtone, the script and the counts.
void engine_newtone_reset();
