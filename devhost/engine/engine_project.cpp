/*
 * Holds the one process-wide set of project hooks, which each set call replaces whole.
 */
#include "devhost/engine/engine_project.h"

namespace {

EngineProjectHooks& hooks() {
    static EngineProjectHooks h;
    return h;
}

}  // namespace

void engine_set_project_hooks(const EngineProjectHooks& h) { hooks() = h; }

const EngineProjectHooks& engine_project_hooks() { return hooks(); }
