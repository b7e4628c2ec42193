// Until project save and open are built, FL's project writer is not searched.
#include "engine/project_writer.h"

std::string project_writer_text() { return "project writer: not searched (project save is not in this build yet)"; }
