/*
 * Shares the sample rate and the offline flag through atomics; the rate is stored as a double's
 * bit pattern and reads 44100 until a positive one arrives.
 */
#include "core/host_state.h"

#include <atomic>
#include <bit>
#include <cstdint>

namespace {

std::atomic<uint64_t> sample_rate_bits{std::bit_cast<uint64_t>(44100.0)};
std::atomic<uint8_t> offline_render{0};

}  // namespace

void set_sample_rate(double rate) {
    if (rate > 0) sample_rate_bits.store(std::bit_cast<uint64_t>(rate));
}

double host_sample_rate() { return std::bit_cast<double>(sample_rate_bits.load()); }

void set_offline_render(bool on) { offline_render.store(on ? 1 : 0); }

bool is_offline_render() { return offline_render.load() != 0; }
