"""Simulated FL `plugins`: the plug-in of a channel (slotIndex -1) or of a mixer
slot, its parameters, their values and display texts."""

import _project
import channels as _channels
from _project import PROJECT


def _plugin(index, slotIndex=-1, useGlobalIndex=False):
    if slotIndex == -1:
        return PROJECT.channels[_channels._index(index, useGlobalIndex)].plugin
    if not 0 <= slotIndex < 10:
        raise TypeError("Mixer slot index out of range")
    return PROJECT.insert(index).slots[slotIndex]


def _need(index, slotIndex, useGlobalIndex):
    p = _plugin(index, slotIndex, useGlobalIndex)
    if p is None:
        raise TypeError("Plugin not found")
    return p


def _param(paramIndex, index, slotIndex, useGlobalIndex):
    params = _need(index, slotIndex, useGlobalIndex).params
    if not 0 <= paramIndex < len(params):
        raise TypeError("Parameter index out of range")
    return params[paramIndex]


def isValid(index, slotIndex=-1, useGlobalIndex=False):
    try:
        return int(_plugin(index, slotIndex, useGlobalIndex) is not None)
    except TypeError:
        return 0


def getPluginName(index, slotIndex=-1, userName=False, useGlobalIndex=False):
    return _need(index, slotIndex, useGlobalIndex).name


def getParamCount(index, slotIndex=-1, useGlobalIndex=False):
    return len(_need(index, slotIndex, useGlobalIndex).params)


def getParamName(paramIndex, index, slotIndex=-1, useGlobalIndex=False):
    return _param(paramIndex, index, slotIndex, useGlobalIndex).name


def getParamValue(paramIndex, index, slotIndex=-1, useGlobalIndex=False):
    return _param(paramIndex, index, slotIndex, useGlobalIndex).value


def setParamValue(value, paramIndex, index, slotIndex=-1, pickupMode=0, useGlobalIndex=False):
    plugin = _need(index, slotIndex, useGlobalIndex)
    param = _param(paramIndex, index, slotIndex, useGlobalIndex)
    plugin.set(param, min(1.0, max(0.0, float(value))), _project.current_cycle())
    PROJECT.touch()


def getParamValueString(paramIndex, index, slotIndex=-1, pickupMode=0, useGlobalIndex=False):
    plugin = _need(index, slotIndex, useGlobalIndex)
    return plugin.shown_text(_param(paramIndex, index, slotIndex, useGlobalIndex), _project.current_cycle())
