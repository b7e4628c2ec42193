"""The Windows plug-in and host as PE images, read by MinGW-w64's objdump: the
.clap exports clap_entry alone and, like the host, imports only DLLs that
come with Windows (no C++ runtime of MinGW's)."""
import os
import re
import subprocess

import pytest

BUILD = os.environ["PLIVETFL_WINDOWS_BUILD"]
WINDOWS_DLLS = {"advapi32.dll", "bcrypt.dll", "d2d1.dll", "dwrite.dll", "gdi32.dll", "kernel32.dll",
                "mfplat.dll", "mfreadwrite.dll", "msvcrt.dll", "ole32.dll", "shell32.dll", "user32.dll",
                "version.dll", "winhttp.dll", "ws2_32.dll", "windowscodecs.dll", "oleaut32.dll",
                "shlwapi.dll", "comdlg32.dll", "psapi.dll", "crypt32.dll"}


def headers(name):
    return subprocess.run(["x86_64-w64-mingw32-objdump", "-p", os.path.join(BUILD, name)],
                          check=True, capture_output=True, text=True).stdout


def exports(text):
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        table = text.split("[Name Pointer/Ordinal] Table", 1)
    if len(table) < 2:
        return []
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table[1].split("\n\n", 1)[0], re.M)


def imports(text):
    return {m.lower() for m in re.findall(r"DLL Name: (\S+)", text)}


def test_the_plugin_exports_clap_entry_alone():
    text = headers("PlivetFL MCP Bridge.clap")
    assert "file format pei-x86-64" in text
    assert exports(text) == ["clap_entry"]


@pytest.mark.parametrize("name", ["PlivetFL MCP Bridge.clap", "plivetfl-host.exe"])
def test_only_windows_dlls_are_imported(name):
    found = imports(headers(name))
    assert "kernel32.dll" in found
    assert found <= WINDOWS_DLLS, sorted(found - WINDOWS_DLLS)
