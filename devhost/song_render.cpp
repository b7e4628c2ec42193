/*
 * Mixes a published song into stereo blocks. song_publish works out a mix's times, plain values
 * and buses before it stores the mix under the lock; song_render_block copies the mix pointer and
 * transport under the same lock and renders without it. song_render goes through a block in short
 * steps: voices are added to their inserts' buses, then the inserts run in list order and feed the
 * buses they route to. A new mix or transport sets a jump flag, which makes the next block work
 * out its seconds from ticks again. Two atomic positions keep what is rendered apart from what is
 * heard.
 */
#include "devhost/song_render.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

namespace {

// At 48 kHz a step is 64 / 48000 s, about 1.3 ms; a parameter keeps one value within it.
constexpr uint32_t STEP_FRAMES = 64;  // automation and tempo are read this often

struct SongTransport {
    bool playing = false;
    bool song_mode = false;
    // Taken and cleared in one hold of the lock, so that one request moves the play head once.
    bool jump = true;  // the next block starts at `ticks`
    double ticks = 0;
};

// The mutex covers the samples, the mix and the transport. The renderer is used outside it, so
// another thread must ask for a move through the transport and not touch `live`.
struct SongState {
    std::mutex mutex;  // short holds only: publishing and taking a snapshot
    std::map<std::string, std::shared_ptr<const SongSample>> samples;
    std::shared_ptr<const SongMix> mix = std::make_shared<SongMix>();
    SongTransport transport;
    SongRenderer live;  // the audio thread's alone
};

SongState& song() {
    static SongState state;
    return state;
}

std::atomic<double> live_ticks{0};   // where the render is: the next block starts here
std::atomic<double> heard_ticks{0};  // the play head FL shows: the end of what the master's plug-ins heard
std::atomic<float> peak_l[SONG_INSERTS], peak_r[SONG_INSERTS];

// A failed exchange loads the current peak into `old`, so the loop ends as soon as another thread
// has stored something as high. Relaxed order is enough, as no other data hangs on the peak.
void raise_peak(std::atomic<float>& peak, float value) {
    float old = peak.load(std::memory_order_relaxed);
    while (value > old && !peak.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
}

// The points must ascend in x. Outside them the nearest end value holds, and `otherwise` counts
// only when there are none. For points (0, 100) and (96, 200), x = 24 gives 100 + 100 * 24 / 96 =
// 125.
double line_at(const std::vector<std::pair<double, double>>& points, double x, double otherwise) {
    if (points.empty()) return otherwise;
    if (x <= points.front().first) return points.front().second;
    if (x >= points.back().first) return points.back().second;
    // The two returns above leave x strictly inside, so a point exists on both sides and `it - 1`
    // is valid.
    auto it = std::upper_bound(points.begin(), points.end(), x,
                               [](double v, const std::pair<double, double>& p) { return v < p.first; });
    const auto& b = *it;
    const auto& a = *(it - 1);
    double span = b.first - a.first;
    return span <= 0 ? b.second : a.second + (b.second - a.second) * (x - a.first) / span;
}

// Adds the voices sounding in this step to their inserts' buses.
void mix_voices(SongRenderer& r, double s0, double rate, uint32_t at, uint32_t frames, uint32_t block) {
    // `s0` is the song time of the step's first frame, `at` its offset in the block and `block`
    // the distance between two inserts' buses.
    const double dt = 1.0 / rate;
    for (const SongVoice* v : r.active) {
        const SongSample& sample = *v->sample;
        const size_t count = sample.frames.size() / 2;
        if (!count) continue;
        float* l = &r.bus_l[size_t(v->insert) * block + at];
        float* rr = &r.bus_r[size_t(v->insert) * block + at];
        r.fed[size_t(v->insert)] = 1;
        for (uint32_t i = 0; i < frames; ++i) {
            double t = s0 + i * dt;
            if (t < v->start_s || t >= v->end_s + v->fade_s) continue;
            // Song time becomes a position in sample frames: 0.5 s into a voice at rate 2 with
            // offset 0.25 s, a 44100 Hz sample is read at (0.5 * 2 + 0.25) * 44100 = 55125.
            double pos = ((t - v->start_s) * v->rate + v->offset_s) * sample.rate;
            auto k = static_cast<size_t>(pos);
            // Interpolation reads frame k + 1 too, so a voice falls silent at its sample's last
            // frame even when its end comes later.
            if (pos < 0 || k + 1 >= count) continue;
            double f = pos - double(k);
            // A short fade at both ends: no click where a clip or note cuts in or out.
            double env = std::min(1.0, (t - v->start_s) / 0.002);
            // prepare_mix keeps fade_s above zero, which this division needs.
            if (t >= v->end_s) env *= 1.0 - (t - v->end_s) / v->fade_s;
            float a = static_cast<float>(sample.frames[2 * k] * (1 - f) + sample.frames[2 * k + 2] * f);
            float b = static_cast<float>(sample.frames[2 * k + 1] * (1 - f) + sample.frames[2 * k + 3] * f);
            l[i] += static_cast<float>(a * v->gain_l * env);
            rr[i] += static_cast<float>(b * v->gain_r * env);
        }
    }
}

// Fader, pan (FL's balance: the far side falls) and stereo separation (mid
// and side; -1 is mono, +1 twice the side).
void insert_out(const SongInsert& in, float* l, float* r, uint32_t frames) {
    // With pan 0.5 the left gain is halved and the right stays at the fader's, as min(1, 1.5) is
    // 1. With sep 0 the side is unchanged and the samples come back as they were, apart from the
    // gain.
    const double pan = std::clamp(in.pan, -1.0, 1.0), sep = std::clamp(in.sep, -1.0, 1.0);
    const float gl = static_cast<float>(in.gain * std::min(1.0, 1 - pan));
    const float gr = static_cast<float>(in.gain * std::min(1.0, 1 + pan));
    const float side = static_cast<float>(1 + sep);
    for (uint32_t i = 0; i < frames; ++i) {
        float m = 0.5f * (l[i] + r[i]), s = 0.5f * (l[i] - r[i]) * side;
        l[i] = (m + s) * gl;
        r[i] = (m - s) * gr;
    }
}

void run_effects(const SongMix& mix, SongRenderer& r, const SongInsert& in, double tick, const SongEffectContext& ctx,
                 float* l, float* rr, uint32_t frames, int before_slot) {
    // The effects must ascend by slot, because the first one at or past before_slot ends the loop:
    // 3 runs slots 0 to 2, and -1 runs them all.
    for (const SongEffect& fx : in.effects) {
        if (before_slot >= 0 && fx.slot >= before_slot) break;
        if (fx.kind == FX_NONE) continue;
        // The prepared values are copied into the renderer's scratch vector first, since the mix
        // is shared and must stay as published. Automated parameters are then overwritten for this
        // step.
        r.plain = fx.plain;
        for (size_t k : fx.automated) {
            const SongAutomation& a = mix.automation[k];
            r.plain[size_t(a.param)] = song_param_plain(fx.params[size_t(a.param)], line_at(a.points, tick, 0));
        }
        // The state belongs to the place and not to the effect: insert 2, slot 3 uses entry 2 * 10
        // + 3 = 23. It stays with the renderer when a new mix is published, so tails can carry on.
        song_effect_process(fx.kind, r.plain, ctx, r.states[size_t(in.index) * SONG_SLOTS + size_t(fx.slot)], l, rr,
                            frames);
    }
}

}  // namespace

// The floor of 1 bpm keeps the divisions by tempo here finite.
double SongTempo::bpm_at(double ticks) const { return std::max(1.0, line_at(points, ticks, base)); }

// Without a table the tempo is constant: 96 ticks at 120 bpm are 96 * 60 / (120 * 96) = 0.5 s.
// With one, times between whole ticks are interpolated, and times beyond either end go on at the
// tempo there.
double SongTempo::seconds_at(double ticks) const {
    if (ticks <= 0) return ticks * 60.0 / (bpm_at(0) * SONG_PPQ);
    if (seconds.empty()) return ticks * 60.0 / (base * SONG_PPQ);
    auto whole = static_cast<size_t>(ticks);
    if (whole + 1 >= seconds.size()) {
        double last = double(seconds.size() - 1);
        return seconds.back() + (ticks - last) * 60.0 / (bpm_at(last) * SONG_PPQ);
    }
    return seconds[whole] + (seconds[whole + 1] - seconds[whole]) * (ticks - double(whole));
}

// The inverse of seconds_at, with the same cases, so that a position survives the way to seconds
// and back.
double SongTempo::ticks_at(double s) const {
    if (seconds.empty()) return s * base * SONG_PPQ / 60.0;
    if (s <= 0) return s * bpm_at(0) * SONG_PPQ / 60.0;
    if (s >= seconds.back()) {
        double last = double(seconds.size() - 1);
        return last + (s - seconds.back()) * bpm_at(last) * SONG_PPQ / 60.0;
    }
    // Here s lies between the first entry, 0, and the last, so the entry found has one before it
    // and k + 1 is in the table.
    auto it = std::upper_bound(seconds.begin(), seconds.end(), s);
    size_t k = size_t(it - seconds.begin()) - 1;
    double span = seconds[k + 1] - seconds[k];
    return double(k) + (span > 0 ? (s - seconds[k]) / span : 0.0);
}

SongTempo song_tempo(double base, std::vector<std::pair<double, double>> points, double end_ticks) {
    SongTempo t;
    t.base = base > 0 ? base : 140;
    std::sort(points.begin(), points.end());
    t.points = std::move(points);
    // The empty table tells seconds_at and ticks_at to use the constant tempo.
    if (t.points.empty()) return t;
    // The table reaches past both the song's end and the last tempo point: an end of 384 with a
    // last point at 192 gives 387 entries, for ticks 0 to 386. Each tick lasts as long as the
    // tempo at its middle says.
    double end = std::max(end_ticks, t.points.back().first) + 1;
    t.seconds.resize(static_cast<size_t>(end) + 2);
    t.seconds[0] = 0;
    for (size_t k = 1; k < t.seconds.size(); ++k)
        t.seconds[k] = t.seconds[k - 1] + 60.0 / (t.bpm_at(double(k) - 0.5) * SONG_PPQ);
    return t;
}

void song_render(const SongMix& mix, SongRenderer& r, double rate, float* left, float* right, uint32_t frames,
                 bool live, bool meter) {
    const double block_s0 = r.seconds, block_s1 = r.seconds + frames / rate;
    r.active.clear();
    // The voices are sorted by start_s, so none after this point can sound in the block. The
    // pointers collected below lead into the mix and hold only while the caller keeps it.
    auto last = std::upper_bound(mix.voices.begin(), mix.voices.end(), block_s1,
                                 [](double s, const SongVoice& v) { return s < v.start_s; });
    for (auto it = mix.voices.begin(); it != last; ++it)
        if (it->end_s + it->fade_s > block_s0) r.active.push_back(&*it);
    // Only the buses in use are cleared: most of FL's 127 are silent.
    r.bus_l.resize(size_t(SONG_INSERTS) * frames);
    r.bus_r.resize(size_t(SONG_INSERTS) * frames);
    for (int row : mix.rows) {
        std::fill_n(&r.bus_l[size_t(row) * frames], frames, 0.0f);
        std::fill_n(&r.bus_r[size_t(row) * frames], frames, 0.0f);
    }
    // Every step finishes the whole chain of inserts before the next begins, so that effects see
    // their automation move within a block.
    for (uint32_t at = 0; at < frames; at += STEP_FRAMES) {
        uint32_t n = std::min(STEP_FRAMES, frames - at);
        double s0 = block_s0 + at / rate;
        double tick = mix.tempo.ticks_at(s0);
        SongEffectContext ctx{rate, mix.tempo.bpm_at(tick)};
        // Voices and routes set these marks again in each step; an insert that is skipped passes
        // no mark on to its targets.
        r.fed.assign(SONG_INSERTS, 0);
        mix_voices(r, s0, rate, at, n, frames);
        for (const SongInsert& in : mix.inserts) {
            float* l = &r.bus_l[size_t(in.index) * frames + at];
            float* rr = &r.bus_r[size_t(in.index) * frames + at];
            bool master = in.index == 0;
            // An insert nothing plays into, without effects that could ring on, stays silent.
            if (!master && !r.fed[size_t(in.index)] && in.effects.empty()) continue;
            run_effects(mix, r, in, tick, ctx, l, rr, n, master && live ? mix.bridge_slot : -1);
            // The live output is taken before the fader. The fader still runs after it, because
            // the meters read its result.
            if (master && live) {
                std::copy(l, l + n, left + at);
                std::copy(rr, rr + n, right + at);
            }
            insert_out(in, l, rr, n);
            if (meter) {
                float pl = 0, pr = 0;
                for (uint32_t i = 0; i < n; ++i) pl = std::max(pl, std::fabs(l[i])), pr = std::max(pr, std::fabs(rr[i]));
                raise_peak(peak_l[in.index], pl);
                raise_peak(peak_r[in.index], pr);
            }
            if (master) {
                if (!live) std::copy(l, l + n, left + at), std::copy(rr, rr + n, right + at);
                continue;
            }
            for (const SongRoute& route : in.routes) {
                if (route.target < 0 || route.target >= SONG_INSERTS || route.target == in.index) continue;
                float* tl = &r.bus_l[size_t(route.target) * frames + at];
                float* tr = &r.bus_r[size_t(route.target) * frames + at];
                r.fed[size_t(route.target)] = 1;
                for (uint32_t i = 0; i < n; ++i) tl[i] += l[i] * route.level, tr[i] += rr[i] * route.level;
            }
        }
    }
    // The master is what writes the output, so a list that doesn't end with it gives silence
    // instead of whatever the buffers held.
    if (mix.inserts.empty() || mix.inserts.back().index != 0) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
    }
    r.seconds = block_s1;
}

// The sample is built before the lock is taken. A key already in use gets a new object, so holders
// of the old one are not changed while they read.
void song_set_sample(const std::string& key, std::vector<float> frames, double rate) {
    auto sample = std::make_shared<SongSample>();
    sample->frames = std::move(frames);
    sample->rate = rate > 0 ? rate : 44100;
    std::lock_guard<std::mutex> lock(song().mutex);
    song().samples[key] = std::move(sample);
}

std::shared_ptr<const SongSample> song_sample(const std::string& key) {
    std::lock_guard<std::mutex> lock(song().mutex);
    auto it = song().samples.find(key);
    return it == song().samples.end() ? nullptr : it->second;
}

void song_drop_sample(const std::string& key) {
    std::lock_guard<std::mutex> lock(song().mutex);
    song().samples.erase(key);
}

namespace {

// The seconds of every voice, the plain values and automation lines of every
// effect, and the buses in use: what the render reads, worked out once.
void prepare_mix(SongMix* mix) {
    // Ticks become seconds by the mix's own tempo map. An end before the start is raised to the
    // start, leaving just the fade.
    for (SongVoice& v : mix->voices) {
        v.start_s = mix->tempo.seconds_at(v.start_tick);
        v.end_s = std::max(v.start_s, mix->tempo.seconds_at(v.end_tick));
        v.fade_s = std::max(v.fade_s, 1e-4);
    }
    // song_render's binary search needs this order.
    std::stable_sort(mix->voices.begin(), mix->voices.end(),
                     [](const SongVoice& a, const SongVoice& b) { return a.start_s < b.start_s; });
    for (SongInsert& in : mix->inserts)
        for (SongEffect& fx : in.effects) {
            // Values are appended in the order of the parameters, so `plain` and `params` share an
            // index. Because of the appending, a mix must go through here once only.
            for (const SongParam& p : fx.params) fx.plain.push_back(song_param_plain(p, p.value));
            for (size_t k = 0; k < mix->automation.size(); ++k) {
                const SongAutomation& a = mix->automation[k];
                // The range check lets run_effects index by `param` without one of its own.
                if (a.insert == in.index && a.slot == fx.slot && a.param >= 0 && size_t(a.param) < fx.params.size())
                    fx.automated.push_back(k);
            }
        }
    // A voice's or insert's index must lie in 0 to SONG_INSERTS - 1 here; only route targets are
    // checked.
    std::vector<bool> used(SONG_INSERTS, false);
    for (const SongVoice& v : mix->voices) used[size_t(v.insert)] = true;
    for (const SongInsert& in : mix->inserts) {
        used[size_t(in.index)] = true;
        for (const SongRoute& route : in.routes)
            if (route.target >= 0 && route.target < SONG_INSERTS) used[size_t(route.target)] = true;
    }
    for (int i = 0; i < SONG_INSERTS; ++i)
        if (used[size_t(i)]) mix->rows.push_back(i);
}

}  // namespace

// The mix must not be null, and the caller must not change it afterwards, as the audio thread
// reads it without a lock.
void song_publish(std::shared_ptr<SongMix> mix) {
    prepare_mix(mix.get());
    if (mix->loop) prepare_mix(mix->loop.get());
    std::lock_guard<std::mutex> lock(song().mutex);
    // A jump keeps its place in ticks when the tempo map changes under it.
    song().transport.ticks = live_ticks.load();
    // Tick 960 is 5 s at 120 bpm but 10 s at 60 bpm; the jump makes the next block work out the
    // seconds from the new map.
    song().transport.jump = true;
    song().mix = std::move(mix);
}

std::shared_ptr<const SongMix> song_mix() {
    std::lock_guard<std::mutex> lock(song().mutex);
    return song().mix;
}

void song_set_transport(bool playing, bool song_mode, double ticks) {
    std::lock_guard<std::mutex> lock(song().mutex);
    SongTransport& t = song().transport;
    t.playing = playing;
    t.song_mode = song_mode;
    t.ticks = ticks;
    t.jump = true;
    // The rendered position moves at once too, so that a publish before the next block picks up
    // this target and not the old place.
    live_ticks.store(ticks);
    heard_ticks.store(ticks);
}

bool song_render_block(uint64_t, double sample_rate, float* left, float* right, uint32_t frames) {
    std::shared_ptr<const SongMix> mix;
    SongTransport t;
    SongRenderer& live = song().live;
    {
        std::lock_guard<std::mutex> lock(song().mutex);
        t = song().transport;
        song().transport.jump = false;
        mix = song().mix;
    }
    // Song mode plays the song; pattern mode loops the current pattern.
    const SongMix* playing = t.song_mode ? mix.get() : mix->loop.get();
    if (t.jump && playing) live.seconds = playing->tempo.seconds_at(t.ticks);
    if (!t.playing || !playing) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return t.playing;
    }
    const double loop_s = t.song_mode ? 0.0 : playing->tempo.seconds_at(playing->end_ticks);
    // A jump past the pattern's end wraps: 5 s in a 2 s loop starts at 1 s.
    if (loop_s > 0 && live.seconds >= loop_s) live.seconds = std::fmod(live.seconds, loop_s);
    uint32_t done = 0;
    while (done < frames) {
        uint32_t n = frames - done;
        // The loop's end falls in this block: render up to it, then on from the pattern's start.
        if (loop_s > 0) {
            // With 0.01 s left at 44100 Hz this is 441 frames. At least one frame is rendered, so
            // the loop always moves on.
            auto to_end = static_cast<uint32_t>(std::ceil((loop_s - live.seconds) * sample_rate));
            n = std::min(n, std::max<uint32_t>(1, to_end));
        }
        song_render(*playing, live, sample_rate, left + done, right + done, n, true, true);
        // Half a frame of tolerance absorbs rounding just short of the end. Subtracting, not
        // zeroing, keeps the part of a frame by which the head ran over, so the loop doesn't
        // drift.
        if (loop_s > 0 && live.seconds >= loop_s - 0.5 / sample_rate)
            live.seconds = std::max(0.0, live.seconds - loop_s);
        done += n;
    }
    double ticks = playing->tempo.ticks_at(live.seconds);
    std::lock_guard<std::mutex> lock(song().mutex);
    // A jump asked for while this block rendered wins over where it ended.
    if (!song().transport.jump) live_ticks.store(ticks);
    return true;
}

void song_block_heard() {
    // The lock keeps a jump from falling between the load and the store, where the old position
    // would overwrite the new one.
    std::lock_guard<std::mutex> lock(song().mutex);
    heard_ticks.store(live_ticks.load());
}

double song_position_ticks() { return heard_ticks.load(); }

void song_take_peaks(int insert, float& left, float& right) {
    if (insert < 0 || insert >= SONG_INSERTS) {
        left = right = 0;
        return;
    }
    // Reading and resetting are one atomic step, so a peak raised meanwhile counts for this read
    // or the next. Each read empties the meter, for every other reader too.
    left = peak_l[insert].exchange(0.0f);
    right = peak_r[insert].exchange(0.0f);
}
