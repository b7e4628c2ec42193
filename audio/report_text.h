// How the native analyses print numbers and texts and measure levels.
#pragma once

#include <string>

// "%.*f"; NaN and +infinity print as 200, -infinity as -200.
std::string report_number(double value, int decimals);

// A JSON string; control characters are escaped, so a report is always valid JSON.
std::string report_string(const std::string& text);

// 20·log10(a), -200 at or below 1e-10.
double amplitude_db(double amplitude);

// 10·log10(z) - 0.691, -200 when z is not above 0.
double loudness_of_mean_square(double mean_square);

// 10·log10(p), -200 at or below 1e-20.
double power_db(double power);

// Appends `"key": value` with the separator the reports use.
void append_member(std::string& out, const char* key, const std::string& value);
