// A small offline LV2 host: a rack of instrument instances summed into a chain
// of effects, played from MIDI events and rendered whole. It is what stands in
// for Serum 2 on this machine; its C interface is reached from Python with
// ctypes (the fake pedalboard) and from the development host.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lv2_rack lv2_rack;

typedef struct lv2_rack_event {
  long frame;            // sample offset from the start of the render
  unsigned char bytes[3];  // one short MIDI message
} lv2_rack_event;

// A rack at `rate` Hz; null with a message in `error` (of `error_size` bytes)
// when LV2's world cannot be loaded.
lv2_rack* lv2_rack_new(double rate, char* error, int error_size);
void lv2_rack_free(lv2_rack* rack);

// Adds an instance of the plugin `uri`: `instrument` 1 puts it among the
// sources that get the MIDI, 0 at the end of the effect chain. Returns its
// index, or -1 with a message.
int lv2_rack_add(lv2_rack* rack, const char* uri, int instrument, char* error, int error_size);

// Sets an input control port by symbol; 0, or -1 when there is no such port.
int lv2_rack_set(lv2_rack* rack, int instance, const char* symbol, float value);
// The port's value (its default before any set); NaN when there is no such port.
float lv2_rack_get(lv2_rack* rack, int instance, const char* symbol);

// Takes an instance out of the rack (0) or puts it back (1): an instrument
// left out adds nothing, an effect left out passes its input on. Leaving out
// what cannot be heard (a muted oscillator, a bypassed effect) saves its work.
void lv2_rack_enable(lv2_rack* rack, int instance, int on);

// The gain after the effect chain (linear).
void lv2_rack_set_gain(lv2_rack* rack, float gain);

// Deactivates and activates every instance: the plugins' own reset.
void lv2_rack_reset(lv2_rack* rack);

// Resets, then renders `frames` stereo frames of the events (sorted by frame)
// into `left` and `right`. Returns 0, or -1 when an instance is missing.
int lv2_rack_render(lv2_rack* rack, const lv2_rack_event* events, int count, long frames, float* left,
                    float* right);

#ifdef __cplusplus
}
#endif
