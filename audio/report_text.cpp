/*
 * Prints report values as JSON text and converts amplitudes and powers to decibels, with -200
 * standing for silence because JSON has no infinity.
 */
#include "audio/report_text.h"

#include <cmath>
#include <cstdio>

#include "core/json_text.h"

std::string report_number(double value, int decimals) {
    if (!std::isfinite(value)) value = (std::isinf(value) && value < 0) ? -200.0 : 200.0;
    char buf[512];  // the widest double in "%f" needs 309 digits before the point
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string report_string(const std::string& text) { return json_quote(text); }

double amplitude_db(double amplitude) { return amplitude > 1e-10 ? 20.0 * std::log10(amplitude) : -200.0; }

double loudness_of_mean_square(double mean_square) {
    return mean_square > 0 ? 10.0 * std::log10(mean_square) - 0.691 : -200.0;
}

double power_db(double power) { return power > 1e-20 ? 10.0 * std::log10(power) : -200.0; }

void append_member(std::string& out, const char* key, const std::string& value) {
    // A length of 0 or 1 means no member is there yet, at most an opening brace, so the first
    // member gets no comma.
    if (out.size() > 1) out += ", ";
    out += '"';
    out += key;
    out += "\": ";
    out += value;
}
