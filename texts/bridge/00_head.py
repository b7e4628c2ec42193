# plivetfl_bridge: the Python side of PlivetFL MCP Bridge.
#
# This module runs inside FL Studio's own Python, on FL's main thread only.
# The plug-in calls two entries: mcp_handle(body) for MCP messages and
# dispatch(line) for one-line commands. Both always return one JSON text.
# The bridge cannot open files itself: every file access and everything FL's
# Python API cannot do goes through the native module plivetfl_native.

import json
import math
import os
import sys
import time

import arrangement
import channels
import general
import mixer
import patterns
import playlist
import plugins
import transport
import ui

BRIDGE_VERSION = "@PLIVETFL_VERSION@"  # the project's version, written in by the build

FL_MODULES = ("arrangement", "channels", "general", "mixer", "patterns",
              "playlist", "plugins", "transport", "ui", "device", "ilmcp")


def _native():
    import plivetfl_native
    return plivetfl_native


def _native_fn(name):
    """The native method of that name, or None when the plug-in has no native
    module or this build lacks the method (callers then skip what it feeds)."""
    try:
        native = _native()
    except ImportError:
        return None
    return getattr(native, name, None)


def _native_value(name, default, *args):
    """The native method's answer, or default when it is missing or fails
    (a native failure has already logged itself)."""
    fn = _native_fn(name)
    if fn is None:
        return default
    try:
        return fn(*args)
    except Exception:
        return default


def _log(text):
    _native_value("log", None, str(text))


def _finite(value):
    # NaN and infinities have no JSON form; a reply carrying them would not
    # parse on the client, so they travel as null.
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


def _json(value, indent=None):
    """JSON text with the serializer's defaults (", " and ": ", pure ASCII,
    control characters escaped). The plug-in reads replies by text search, so
    these separators are part of its contract with the bridge."""
    try:
        return json.dumps(value, indent=indent, allow_nan=False)
    except ValueError:
        return json.dumps(_finite(value), indent=indent, allow_nan=False)
