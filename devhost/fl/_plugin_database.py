"""FL's plugin database as the dev host lays it out: one .fst file per
installed plugin under "Installed/Effects/<format>" or
"Installed/Generators/<format>", and the ".Plugins.ini" index FL keeps beside
them, both written from the one table below."""

import os

import _flp

# (folder, format, name, vendor key, plugin file, category)
PLUGINS = (
    ("Effects", "Fruity", "Fruity Parametric EQ 2", "Image-Line", "", "Filter"),
    ("Effects", "Fruity", "Fruity Compressor", "Image-Line", "", "Dynamics"),
    ("Effects", "Fruity", "Fruity Limiter", "Image-Line", "", "Dynamics"),
    ("Effects", "Fruity", "Fruity Reeverb 2", "Image-Line", "", "Reverb"),
    ("Effects", "Fruity", "Fruity Delay 3", "Image-Line", "", "Delay"),
    ("Effects", "Fruity", "Fruity Soft Clipper", "Image-Line", "", "Distortion"),
    ("Effects", "Fruity", "Fruity Multiband Compressor", "Image-Line", "", "Dynamics"),
    ("Effects", "Fruity", "Fruity Balance", "Image-Line", "", "Misc"),
    # One plugin as VST3 and as VST; the VST's file names no vendor folder.
    ("Effects", "VST3", "Pro-C 2", "",
     "C:\\Program Files\\Common Files\\VST3\\FabFilter\\FabFilter Pro-C 2.vst3", "Dynamics"),
    ("Effects", "VST", "Pro-C 2", "", "C:\\Program Files\\VSTPlugins\\FabFilter Pro-C 2 x64.dll",
     "Dynamics"),
    # A FabFilter plugin that FL lists under Effects and under Generators.
    ("Effects", "VST3", "Pro-Q 3", "FabFilter",
     "C:\\Program Files\\Common Files\\VST3\\FabFilter Pro-Q 3.vst3", "EQ"),
    ("Generators", "VST3", "Pro-Q 3", "FabFilter",
     "C:\\Program Files\\Common Files\\VST3\\FabFilter Pro-Q 3.vst3", "EQ"),
    ("Generators", "VST3", "Serum 2", "Xfer Records",
     "C:\\Program Files\\Common Files\\VST3\\Serum2.vst3", "Synth"),
    ("Generators", "Fruity", "3x Osc", "Image-Line", "", "Synth"),
)


def shared_data_folder():
    # The folder the host's registry file names as FL's "Shared data"
    # (devhost/registry_file.cpp), so fl_paths and the database agree.
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(
        os.environ.get("HOME") or "/tmp", ".local", "share")
    return os.path.join(base, "Image-Line", "FL Studio Shared")


_WRITTEN = []


def current_shared_folder():
    """The Shared data folder of the database written last (FL's own)."""
    return _WRITTEN[-1] if _WRITTEN else shared_data_folder()


def database_folder(shared=None):
    return os.path.join(shared or shared_data_folder(), "FL Studio", "Presets", "Plugin database")


def plugins_ini():
    lines = []
    for folder, fmt, name, vendor, file, category in PLUGINS:
        lines.append("[%s\\%s\\%s]" % (folder, fmt, name))
        lines.append("ps_name=%s" % name)
        if vendor:
            lines.append("ps_file_vendorname_0=%s" % vendor)
        if file:
            lines.append("ps_file_filename_0=%s" % file)
        lines.append("ps_file_category_0=%s" % category)
        lines.append("")
    return "\ufeff" + "\r\n".join(lines)


def write_database(shared=None):
    """Writes the .fst files and .Plugins.ini; returns the database folder."""
    root = database_folder(shared)
    _WRITTEN[:] = [shared or shared_data_folder()]
    installed = os.path.join(root, "Installed")
    for folder, fmt, name, _, _, _ in PLUGINS:
        target = os.path.join(installed, folder, fmt)
        os.makedirs(target, exist_ok=True)
        with open(os.path.join(target, name + ".fst"), "wb") as f:
            f.write(_flp.preset_bytes(name, folder == "Generators"))
    with open(os.path.join(installed, ".Plugins.ini"), "w", encoding="utf-8", newline="") as f:
        f.write(plugins_ini())
    return root
