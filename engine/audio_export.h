// The song rendered to a WAV or MP3 file through FL's own export: FL's entry
// is called from a thread timer, and a 100 ms timer drives FL's save dialog
// and render window while FL's modal export runs.
#pragma once

#include <cstdint>
#include <string>

constexpr int EXPORT_FORMAT_WAV = 3, EXPORT_FORMAT_MP3 = 4;

enum ExportState : int32_t { EXPORT_IDLE = 0, EXPORT_PENDING = 1, EXPORT_DONE = 2, EXPORT_FAILED = 3 };

bool resolve_export_routine(std::string& error);
bool request_export(const std::string& path, int format, bool overwrite, std::string& error);
ExportState export_state(std::string& message, std::string& phase);
const char* export_state_name(ExportState state);

void forget_export_lookup();
