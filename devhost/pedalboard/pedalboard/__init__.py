"""A stand-in for the pedalboard package, with pedalboard's own names for the
calls the Serum workers make. It hosts only the stand-in Serum 2 that the build
packs as "Serum2.vst3" (synthv1 and Calf Saturator through devhost/serum2), so
the workers run unchanged on the real package."""

import os
import re
import threading

import numpy as np

from . import _serum2

__all__ = ["load_plugin", "VST3Plugin", "AudioProcessorParameter"]

_MARKER = os.path.join("Contents", "Resources", "serum2_params.json")


def _python_name(name):
    return re.sub(r"[^a-z0-9]+", "_", name.lower()).strip("_")


def _main_thread_only():
    if threading.current_thread() is not threading.main_thread():
        raise RuntimeError("Plugins can only be used from the main thread.")


class AudioProcessorParameter:
    """One automatable parameter, as pedalboard shows it."""

    def __init__(self, plugin, name, key):
        self._plugin = plugin
        self.name = name
        self._key = key
        law = plugin._engine.laws[key]
        n = law.steps()
        self._raws = [k / (n - 1) for k in range(n)]
        self.valid_values = [law.text(r) for r in self._raws]
        self.label = law.label()
        self.num_steps = n

    @property
    def raw_value(self):
        return self._plugin._engine.raw(self._key)

    @raw_value.setter
    def raw_value(self, value):
        _main_thread_only()
        self._plugin._engine.store(self._plugin._engine.patch, self._key, float(value))

    @property
    def string_value(self):
        return self._plugin._engine.laws[self._key].text(self.raw_value)

    def __repr__(self):
        return '<pedalboard.AudioProcessorParameter name="%s" raw_value=%g>' % (self.name, self.raw_value)


class VST3Plugin:
    """A loaded VST3 plugin: parameters, raw_state, reset() and rendering MIDI."""

    def __init__(self, path_to_plugin_file, parameter_values=None, plugin_name=None):
        _main_thread_only()
        path = os.path.abspath(path_to_plugin_file)
        if os.path.basename(path.rstrip(os.sep)) != "Serum2.vst3" or not os.path.isfile(os.path.join(path, _MARKER)):
            raise ImportError("Unable to load plugin %s: unsupported plugin format or load failure." % path_to_plugin_file)
        if plugin_name not in (None, "Serum 2"):
            raise ValueError('The plugin "%s" is not in %s; it holds "Serum 2".' % (plugin_name, path_to_plugin_file))
        self.path_to_plugin_file = path
        self.name = "Serum 2"
        self.is_instrument = True
        self._engine = _serum2.Engine(path)
        for k, v in (parameter_values or {}).items():
            self.parameters[k].raw_value = v

    @property
    def parameters(self):
        out = {}
        for name, key in self._engine.names():
            out.setdefault(_python_name(name), AudioProcessorParameter(self, name, key))
        return out

    @property
    def raw_state(self):
        return _serum2.state_pack(self._engine.meta, self._engine.patch)

    @raw_state.setter
    def raw_state(self, state):
        _main_thread_only()
        meta, patch = _serum2.state_unpack(bytes(state))
        if not isinstance(patch, dict):
            raise ValueError("the state's patch is not a map")
        self._engine.meta, self._engine.patch = meta, patch

    def reset(self):
        _main_thread_only()
        for rack, _ in self._engine.racks.values():
            self._engine.lib.lv2_rack_reset(rack)

    def process(self, midi_messages, duration, sample_rate, num_channels=2, buffer_size=8192, reset=True):
        _main_thread_only()
        frames = int(round(float(duration) * float(sample_rate)))
        events = []
        for m in midi_messages:
            if hasattr(m, "bytes"):
                data, t = bytes(m.bytes()), float(getattr(m, "time", 0.0))
            else:
                data, t = bytes(m[0]), float(m[1])
            events.append((min(max(0, frames - 1), max(0, int(round(t * sample_rate)))), data))
        events.sort(key=lambda e: e[0])
        out = self._engine.render(events, frames, int(sample_rate))
        if num_channels == 1:
            return out.mean(axis=0, keepdims=True).astype(np.float32)
        return out

    def __call__(self, *args, **kwargs):
        return self.process(*args, **kwargs)

    def __repr__(self):
        return '<pedalboard.VST3Plugin "Serum 2" at %s>' % self.path_to_plugin_file


def load_plugin(path_to_plugin_file, parameter_values=None, plugin_name=None, initialization_timeout=10.0):
    """Loads a VST3 plugin by path, as pedalboard.load_plugin does."""
    if not str(path_to_plugin_file).lower().endswith(".vst3"):
        raise ImportError("Unable to load plugin %s: unsupported plugin format or load failure." % path_to_plugin_file)
    return VST3Plugin(path_to_plugin_file, parameter_values, plugin_name)
