// The rack behind lv2_rack.h, over lilv. Every render starts from a reset, so
// equal settings give equal samples in every process.
#include "devhost/serum2/lv2_rack.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Hosts LV2 plugins and mixes them into stereo in blocks of at most 256 frames. lv2_rack_add looks
// a plugin up in lilv's world, sorts its ports and wires its buffers; lv2_rack_set then writes
// straight into the floats the plugin reads. lv2_rack_render resets the rack and walks it block by
// block: enabled instruments share the MIDI and are summed, then enabled effects process that sum
// in the order they were added. Change flags on the instances decide whether it plays once or
// repeats until the plugins have settled.
constexpr uint32_t kBlock = 256;
constexpr uint32_t kAtomCapacity = 16384;
// synthv1 rebuilds a wave table on a thread of its own after a change of
// shape or width; a render that starts before it is done differs from run to run.
constexpr auto kWaveSettle = std::chrono::milliseconds(50);
// An upper bound: with 50 ms before each try, a wave change costs at most half a second of
// waiting, and eleven renders counting the first.
constexpr int kWaveTries = 10;

// The table is only added to, so an id stays good for the life of the rack. The mutex is there
// because a plugin may map URIs from a thread of its own.
struct UridMap {
  std::mutex mutex;
  std::map<std::string, LV2_URID> ids;
};

LV2_URID map_uri(LV2_URID_Map_Handle handle, const char* uri) {
  auto* map = static_cast<UridMap*>(handle);
  std::lock_guard<std::mutex> lock(map->mutex);
  auto it = map->ids.find(uri);
  if (it != map->ids.end()) return it->second;
  // Ids start at 1, since LV2 keeps 0 for no id. Nothing is erased, so size plus one is unused:
  // with three URIs in the table the next gets 4.
  LV2_URID id = static_cast<LV2_URID>(map->ids.size() + 1);
  map->ids.emplace(uri, id);
  return id;
}

enum class PortKind { audio_in, audio_out, control_in, control_out, atom_in, atom_out, other };

struct AtomBuffer {
  std::vector<uint64_t> words;  // 8-byte aligned, as atoms must be
  LV2_Atom_Sequence* sequence() { return reinterpret_cast<LV2_Atom_Sequence*>(words.data()); }
};

struct Instance;

struct Worker {
  Instance* owner = nullptr;
  std::vector<std::vector<char>> responses;
};

// kinds, controls and atoms run in parallel, indexed by port number. The plugin holds pointers
// into controls and atoms, and worker and schedule are pointed to as well, so after instantiate
// the vectors must not be resized nor the instance moved; the rack keeps it behind a unique_ptr.
struct Instance {
  const LilvPlugin* plugin = nullptr;
  LilvInstance* lilv = nullptr;
  bool instrument = false;
  std::vector<PortKind> kinds;
  std::vector<float> controls;
  std::map<std::string, uint32_t> by_symbol;
  std::vector<AtomBuffer> atoms;
  std::vector<uint32_t> audio_in, audio_out;
  const LV2_Worker_Interface* worker_iface = nullptr;
  Worker worker;
  LV2_Worker_Schedule schedule{};
  LV2_Feature schedule_feature{};
  // Both flags start true, so the first render after an add already includes the settling pass.
  bool waves_changed = true;
  bool controls_changed = true;
  bool enabled = true;
};

LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
  auto* worker = static_cast<Worker*>(handle);
  const char* bytes = static_cast<const char*>(data);
  // The bytes are copied because the plugin's buffer need not outlive this call, while the answer
  // waits for deliver_work.
  worker->responses.emplace_back(bytes, bytes + size);
  return LV2_WORKER_SUCCESS;
}

// The plugin's work is done at once, in line; its answers reach it after the
// current run, as a worker thread's would.
LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
  auto* worker = static_cast<Worker*>(handle);
  Instance* in = worker->owner;
  if (!in->worker_iface || !in->worker_iface->work) return LV2_WORKER_ERR_UNKNOWN;
  return in->worker_iface->work(lilv_instance_get_handle(in->lilv), respond, worker, size, data);
}

void deliver_work(Instance& in) {
  if (!in.worker_iface) return;
  // The list is taken out before the loop, so work that a response schedules in turn lands in a
  // fresh list and is delivered after the next run, without disturbing the iteration.
  auto responses = std::move(in.worker.responses);
  in.worker.responses.clear();
  for (auto& r : responses)
    if (in.worker_iface->work_response)
      in.worker_iface->work_response(lilv_instance_get_handle(in.lilv), static_cast<uint32_t>(r.size()), r.data());
  if (in.worker_iface->end_run) in.worker_iface->end_run(lilv_instance_get_handle(in.lilv));
}

void copy_error(const std::string& text, char* error, int size) {
  if (!error || size <= 0) return;
  std::snprintf(error, static_cast<size_t>(size), "%s", text.c_str());
}

bool is_wave_port(const std::string& symbol) {
  return symbol.find("SHAPE") != std::string::npos || symbol.find("WIDTH") != std::string::npos;
}

}  // namespace

struct lv2_rack {
  double rate = 44100.0;
  LilvWorld* world = nullptr;
  UridMap urids;
  LV2_URID_Map map{};
  LV2_Feature map_feature{};
  LV2_URID midi_event = 0, atom_sequence = 0, atom_chunk = 0;
  std::vector<std::unique_ptr<Instance>> instances;
  float gain = 1.0f;
};

extern "C" lv2_rack* lv2_rack_new(double rate, char* error, int error_size) {
  // synthv1 makes a Qt application when it is instantiated; without a display
  // it needs Qt's offscreen platform.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  auto rack = std::make_unique<lv2_rack>();
  rack->rate = rate;
  rack->world = lilv_world_new();
  if (!rack->world) {
    copy_error("LV2's world could not be created", error, error_size);
    return nullptr;
  }
  lilv_world_load_all(rack->world);
  // These pointers lead into the rack itself, which works because it is already on the heap:
  // release hands over the same address.
  rack->map.handle = &rack->urids;
  rack->map.map = map_uri;
  rack->map_feature.URI = LV2_URID__map;
  rack->map_feature.data = &rack->map;
  rack->midi_event = map_uri(&rack->urids, LV2_MIDI__MidiEvent);
  rack->atom_sequence = map_uri(&rack->urids, LV2_ATOM__Sequence);
  rack->atom_chunk = map_uri(&rack->urids, LV2_ATOM__Chunk);
  return rack.release();
}

extern "C" void lv2_rack_free(lv2_rack* rack) {
  if (!rack) return;
  // Instances go before the world, because the plugin descriptions they were made from belong to
  // it.
  for (auto& in : rack->instances) {
    lilv_instance_deactivate(in->lilv);
    lilv_instance_free(in->lilv);
  }
  lilv_world_free(rack->world);
  delete rack;
}

static bool classify_ports(lv2_rack* rack, Instance& in) {
  LilvNode* audio = lilv_new_uri(rack->world, LILV_URI_AUDIO_PORT);
  LilvNode* control = lilv_new_uri(rack->world, LILV_URI_CONTROL_PORT);
  LilvNode* atom = lilv_new_uri(rack->world, LV2_ATOM__AtomPort);
  LilvNode* input = lilv_new_uri(rack->world, LILV_URI_INPUT_PORT);
  uint32_t count = lilv_plugin_get_num_ports(in.plugin);
  in.kinds.assign(count, PortKind::other);
  in.controls.assign(count, 0.0f);
  in.atoms.resize(count);
  // NaN marks a port without a default, which becomes 0 below; the null arguments skip the minimum
  // and maximum.
  std::vector<float> defaults(count, NAN);
  lilv_plugin_get_port_ranges_float(in.plugin, nullptr, nullptr, defaults.data());
  bool ok = true;
  for (uint32_t i = 0; i < count; ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(in.plugin, i);
    bool is_input = lilv_port_is_a(in.plugin, port, input);
    in.by_symbol[lilv_node_as_string(lilv_port_get_symbol(in.plugin, port))] = i;
    if (lilv_port_is_a(in.plugin, port, audio)) {
      in.kinds[i] = is_input ? PortKind::audio_in : PortKind::audio_out;
      (is_input ? in.audio_in : in.audio_out).push_back(i);
    } else if (lilv_port_is_a(in.plugin, port, control)) {
      in.kinds[i] = is_input ? PortKind::control_in : PortKind::control_out;
      in.controls[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
    } else if (lilv_port_is_a(in.plugin, port, atom)) {
      in.kinds[i] = is_input ? PortKind::atom_in : PortKind::atom_out;
      in.atoms[i].words.assign(kAtomCapacity / 8, 0);
    } else if (!lilv_port_has_property(in.plugin, port, lilv_new_uri(rack->world, LV2_CORE__connectionOptional))) {
      ok = false;
    }
  }
  lilv_node_free(audio);
  lilv_node_free(control);
  lilv_node_free(atom);
  lilv_node_free(input);
  // run_block uses audio_out[0] unchecked, so a plugin without an audio output must be refused
  // here.
  return ok && in.audio_out.size() >= 1;
}

// Serves the first start and again lv2_rack_reset. Control ports are connected to the instance's
// existing floats, so a plugin made anew reads the values already set. Audio ports are left to
// run_block, because their buffers live only as long as one render.
static bool instantiate(lv2_rack* rack, Instance& in) {
  const LV2_Feature* features[] = {&rack->map_feature, &in.schedule_feature, nullptr};
  in.lilv = lilv_plugin_instantiate(in.plugin, rack->rate, features);
  if (!in.lilv) return false;
  in.worker_iface = static_cast<const LV2_Worker_Interface*>(
      lilv_instance_get_extension_data(in.lilv, LV2_WORKER__interface));
  for (uint32_t i = 0; i < in.kinds.size(); ++i) {
    if (in.kinds[i] == PortKind::control_in || in.kinds[i] == PortKind::control_out)
      lilv_instance_connect_port(in.lilv, i, &in.controls[i]);
    else if (in.kinds[i] == PortKind::atom_in || in.kinds[i] == PortKind::atom_out)
      lilv_instance_connect_port(in.lilv, i, in.atoms[i].words.data());
  }
  lilv_instance_activate(in.lilv);
  return true;
}

extern "C" int lv2_rack_add(lv2_rack* rack, const char* uri, int instrument, char* error, int error_size) {
  LilvNode* node = lilv_new_uri(rack->world, uri);
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(rack->world), node);
  lilv_node_free(node);
  if (!plugin) {
    copy_error(std::string("the LV2 plugin ") + uri + " is not installed", error, error_size);
    return -1;
  }
  auto in = std::make_unique<Instance>();
  in->plugin = plugin;
  in->instrument = instrument != 0;
  if (!classify_ports(rack, *in)) {
    copy_error(std::string("the LV2 plugin ") + uri + " has ports this host cannot connect", error, error_size);
    return -1;
  }
  // The worker's pointers must be in place before instantiate, because the plugin receives the
  // schedule feature there and may keep it.
  in->worker.owner = in.get();
  in->schedule.handle = &in->worker;
  in->schedule.schedule_work = schedule_work;
  in->schedule_feature.URI = LV2_WORKER__schedule;
  in->schedule_feature.data = &in->schedule;
  if (!instantiate(rack, *in)) {
    copy_error(std::string("the LV2 plugin ") + uri + " could not be instantiated", error, error_size);
    return -1;
  }
  // Instances are only appended, so the returned index stays valid and the order of effects in the
  // vector is the order of the chain.
  rack->instances.push_back(std::move(in));
  return static_cast<int>(rack->instances.size() - 1);
}

static Instance* instance_at(lv2_rack* rack, int index) {
  if (!rack || index < 0 || index >= static_cast<int>(rack->instances.size())) return nullptr;
  return rack->instances[static_cast<size_t>(index)].get();
}

extern "C" int lv2_rack_set(lv2_rack* rack, int instance, const char* symbol, float value) {
  Instance* in = instance_at(rack, instance);
  if (!in) return -1;
  auto it = in->by_symbol.find(symbol);
  if (it == in->by_symbol.end() || in->kinds[it->second] != PortKind::control_in) return -1;
  // Compared before the write: setting the value a port already has leaves the flags alone and
  // spares the next render a settling pass.
  if (in->controls[it->second] != value) {
    in->controls_changed = true;
    if (is_wave_port(symbol)) in->waves_changed = true;
  }
  in->controls[it->second] = value;
  return 0;
}

extern "C" float lv2_rack_get(lv2_rack* rack, int instance, const char* symbol) {
  Instance* in = instance_at(rack, instance);
  if (!in) return NAN;
  auto it = in->by_symbol.find(symbol);
  if (it == in->by_symbol.end()) return NAN;
  return in->controls[it->second];
}

extern "C" void lv2_rack_enable(lv2_rack* rack, int instance, int on) {
  Instance* in = instance_at(rack, instance);
  if (!in || in->enabled == (on != 0)) return;
  in->enabled = on != 0;
  // An instance put back has missed the settling of its controls.
  in->controls_changed = true;
}

// Raises no change flag, as the gain is applied after the plugins and has nothing to settle.
extern "C" void lv2_rack_set_gain(lv2_rack* rack, float gain) { rack->gain = gain; }

extern "C" void lv2_rack_reset(lv2_rack* rack) {
  for (auto& in : rack->instances) {
    lilv_instance_deactivate(in->lilv);
    // Answers left from the render before must not reach the plugin in the next one.
    in->worker.responses.clear();
    // An instrument keeps its instance, so the tables synthv1 rebuilds on its own thread carry
    // over from one render to the next, which the repeated renders rely on.
    if (in->instrument) {
      lilv_instance_activate(in->lilv);
      continue;
    }
    // Calf's effects keep smoothed controls and filter memories through a
    // deactivate; a fresh instance (cheap: no voices, no tables) is their reset.
    lilv_instance_free(in->lilv);
    if (!instantiate(rack, *in)) in->enabled = false;
  }
}

namespace {

// An input becomes an empty sequence, whose size counts only the 8-byte body header, with times in
// frames. An output is offered as a chunk whose size tells the plugin its room: 16384 - 8 = 16376
// bytes. Both are redone before each run, since the last one may have changed them.
void clear_sequence(lv2_rack* rack, AtomBuffer& buffer, bool input) {
  LV2_Atom_Sequence* seq = buffer.sequence();
  if (input) {
    seq->atom.type = rack->atom_sequence;
    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
    seq->body.unit = 0;
    seq->body.pad = 0;
  } else {
    seq->atom.type = rack->atom_chunk;
    seq->atom.size = kAtomCapacity - sizeof(LV2_Atom);
  }
}

// synthv1's filters can run away at extreme resonance; what leaves a plugin
// is kept finite and within +-16 so one wild setting never poisons the chain.
float bounded(float v) {
  if (!std::isfinite(v)) return 0.0f;
  return std::max(-16.0f, std::min(16.0f, v));
}

struct MidiAtom {
  LV2_Atom_Event event;
  uint8_t bytes[8];
};

void append_midi(lv2_rack* rack, AtomBuffer& buffer, uint32_t frame, const unsigned char* bytes) {
  LV2_Atom_Sequence* seq = buffer.sequence();
  MidiAtom ev{};
  ev.event.time.frames = frame;
  ev.event.body.type = rack->midi_event;
  ev.event.body.size = 3;
  std::memcpy(ev.bytes, bytes, 3);
  // The 16-byte header and 3 message bytes make 19, padded to 24 because each event must begin on
  // an 8-byte boundary. An empty sequence takes 16 bytes, so 682 events fit in a buffer; those
  // after that are dropped.
  uint32_t need = lv2_atom_pad_size(sizeof(LV2_Atom_Event) + 3);
  if (sizeof(LV2_Atom) + seq->atom.size + need > kAtomCapacity) return;
  auto* end = reinterpret_cast<char*>(lv2_atom_sequence_end(&seq->body, seq->atom.size));
  std::memcpy(end, &ev, sizeof(LV2_Atom_Event) + 3);
  seq->atom.size += need;
}

// Runs one block of every instance: instruments get the block's events and
// are summed, then the sum passes through the effects in order.
void run_block(lv2_rack* rack, const lv2_rack_event* events, int count, int& next, long start, uint32_t n,
               std::vector<float>& mix_l, std::vector<float>& mix_r, std::vector<float>& tmp_l,
               std::vector<float>& tmp_r, std::vector<float>& silence) {
  std::fill(mix_l.begin(), mix_l.end(), 0.0f);
  std::fill(mix_r.begin(), mix_r.end(), 0.0f);
  // next is the render's cursor into the events; first up to next is the slice every enabled
  // instrument reads. This relies on sorted frames: an early event listed behind a later one would
  // wait for that one's block and land at offset 0. With start 256, an event at frame 300 goes to
  // offset 44.
  int first = next;
  while (next < count && events[next].frame < start + n) ++next;
  for (auto& in : rack->instances) {
    if (!in->instrument || !in->enabled) continue;
    for (uint32_t i = 0; i < in->kinds.size(); ++i) {
      if (in->kinds[i] == PortKind::atom_in) {
        clear_sequence(rack, in->atoms[i], true);
        for (int e = first; e < next; ++e)
          append_midi(rack, in->atoms[i], static_cast<uint32_t>(std::max(0L, events[e].frame - start)),
                      events[e].bytes);
      } else if (in->kinds[i] == PortKind::atom_out) {
        clear_sequence(rack, in->atoms[i], false);
      }
    }
    // The buffers belong to the current render, so audio ports are connected anew in each block.
    // Instruments with audio inputs hear silence.
    for (uint32_t p : in->audio_in) lilv_instance_connect_port(in->lilv, p, silence.data());
    lilv_instance_connect_port(in->lilv, in->audio_out[0], tmp_l.data());
    lilv_instance_connect_port(in->lilv, in->audio_out.size() > 1 ? in->audio_out[1] : in->audio_out[0],
                               tmp_r.data());
    lilv_instance_run(in->lilv, n);
    deliver_work(*in);
    for (uint32_t i = 0; i < n; ++i) {
      mix_l[i] += bounded(tmp_l[i]);
      mix_r[i] += bounded(in->audio_out.size() > 1 ? tmp_r[i] : tmp_l[i]);
    }
  }
  for (auto& in : rack->instances) {
    if (in->instrument || !in->enabled) continue;
    for (uint32_t i = 0; i < in->kinds.size(); ++i) {
      if (in->kinds[i] == PortKind::atom_in) clear_sequence(rack, in->atoms[i], true);
      if (in->kinds[i] == PortKind::atom_out) clear_sequence(rack, in->atoms[i], false);
    }
    // The first input takes the left channel and any further one the right: inputs 0, 1 and 2 get
    // left, right, right. Outputs go to the tmp buffers and are copied back, so an effect is never
    // given one buffer for both input and output.
    std::vector<float>* ins[2] = {&mix_l, &mix_r};
    for (size_t k = 0; k < in->audio_in.size(); ++k)
      lilv_instance_connect_port(in->lilv, in->audio_in[k], ins[std::min<size_t>(k, 1)]->data());
    lilv_instance_connect_port(in->lilv, in->audio_out[0], tmp_l.data());
    lilv_instance_connect_port(in->lilv, in->audio_out.size() > 1 ? in->audio_out[1] : in->audio_out[0],
                               tmp_r.data());
    lilv_instance_run(in->lilv, n);
    deliver_work(*in);
    for (uint32_t i = 0; i < n; ++i) {
      mix_l[i] = bounded(tmp_l[i]);
      mix_r[i] = bounded(tmp_r[i]);
    }
  }
}

}  // namespace

// One whole render from a reset into left and right.
static void render_once(lv2_rack* rack, const lv2_rack_event* events, int count, long frames, float* left,
                        float* right) {
  std::vector<float> mix_l(kBlock), mix_r(kBlock), tmp_l(kBlock), tmp_r(kBlock), silence(kBlock, 0.0f);
  lv2_rack_reset(rack);
  int next = 0;
  for (long start = 0; start < frames; start += kBlock) {
    // The last block may be short: 600 frames run as 256, 256 and 88.
    uint32_t n = static_cast<uint32_t>(std::min<long>(kBlock, frames - start));
    run_block(rack, events, count, next, start, n, mix_l, mix_r, tmp_l, tmp_r, silence);
    for (uint32_t i = 0; i < n; ++i) {
      left[start + i] = mix_l[i] * rack->gain;
      right[start + i] = mix_r[i] * rack->gain;
    }
  }
}

extern "C" int lv2_rack_render(lv2_rack* rack, const lv2_rack_event* events, int count, long frames, float* left,
                               float* right) {
  if (!rack || rack->instances.empty()) return -1;
  bool settle = false, waves = false;
  for (auto& in : rack->instances) {
    // An instance left out is not heard, so its changes call for no settling now; lv2_rack_enable
    // raises controls_changed when it returns.
    if (!in->enabled) continue;
    settle = settle || in->controls_changed;
    waves = waves || in->waves_changed;
  }
  if (!settle) {
    render_once(rack, events, count, frames, left, right);
    return 0;
  }
  for (auto& in : rack->instances) in->controls_changed = in->waves_changed = false;
  // The plugins glide to new control values, and neither a reset nor silence
  // skips the glide: the same render played once before this one leaves every
  // render a function of its settings and events alone. After a change of
  // wave, synthv1 rebuilds its tables on a thread of its own: renders repeat
  // until two in a row agree.
  std::vector<float> prev_l(static_cast<size_t>(frames)), prev_r(static_cast<size_t>(frames));
  render_once(rack, events, count, frames, prev_l.data(), prev_r.data());
  for (int tries = 0; tries < kWaveTries; ++tries) {
    if (waves) std::this_thread::sleep_for(kWaveSettle);
    render_once(rack, events, count, frames, left, right);
    // Without a wave change the first try is final. Otherwise every sample must match exactly,
    // which bounded helps with, as a NaN from a plugin would never equal itself. If no two renders
    // agree, the last one stands.
    if (!waves || (std::equal(prev_l.begin(), prev_l.end(), left) && std::equal(prev_r.begin(), prev_r.end(), right)))
      break;
    std::copy(left, left + frames, prev_l.begin());
    std::copy(right, right + frames, prev_r.begin());
  }
  return 0;
}
