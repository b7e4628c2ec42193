// FL's project writer as found in FL's engine, for the diagnostics.
#pragma once

#include <string>

std::string project_writer_text();
