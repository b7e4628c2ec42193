// A call into FL written as a lambda: its captures are the context that
// guarded_call hands to the routine.
#pragma once

#include <string>

#include "engine/fault_guard.h"

template <class Body>
bool fl_guarded(const std::string& label, Body&& body, std::string& error) {
    using Fn = std::remove_reference_t<Body>;
    return guarded_call(label, [](void* context) { (*static_cast<Fn*>(context))(); },
                        const_cast<void*>(static_cast<const void*>(&body)), error);
}

// The flag is set before the search, so a failed search is not repeated either.
template <class State, class Search>
State& searched_once(State& state, Search search) {
    if (!state.searched) {
        state.searched = true;
        search(state);
    }
    return state;
}
