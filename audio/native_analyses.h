// The native analyses as the bridge calls them: a path and the method's
// arguments in, the one-line JSON report out, or false and the error text.
#pragma once

#include <string>

bool audio_analyze(const std::string& path, double max_seconds, std::string& report, std::string& error);

// `edges`: seconds separated by commas.
bool loudness_report(const std::string& path, const std::string& edges, double max_seconds, std::string& report,
                     std::string& error);

// `bands`: "name:lo:hi" entries separated by ";".
bool mix_analyze(const std::string& path, const std::string& bands, int fft, double slope, double avg, double start,
                 double length, std::string& report, std::string& error);
