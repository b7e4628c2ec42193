"""The component setup script, checked statically (PowerShell does not run
here): it parses without error nodes under tree-sitter's PowerShell grammar,
and its parameters, functions, pins, package lists, stages and progress
points are the ones below. The dev host's PowerShell stand-in and the
separator worker name the same packages and checkpoints."""

import importlib.machinery
import importlib.util
import json
import os
import re
import subprocess

import pytest

from conftest import ROOT

SCRIPT = os.path.join(ROOT, "texts", "workers", "separator_setup.ps1")
CHECKER = os.path.join(ROOT, "tests", "workers", "setup_script", "parse.mjs")
STAND_IN = os.path.join(ROOT, "devhost", "components", "powershell.exe")

PARAMS = ["$Root", "$Component", "$Status", "$Torch", "$Remove"]
FUNCTIONS = ["Say", "Save-Status", "Step", "Assert-Pinned", "Invoke-Native", "Get-NativeOutput", "Read-Components",
             "Save-Components", "Get-GpuLine", "Get-TorchVariant", "Get-TorchPins", "Test-Torch", "Test-Package",
             "Install-Torch", "Assert-Torch", "Invoke-Prefetch", "Get-CheckedDownload", "Remove-Tree",
             "Remove-Models", "Invoke-Removal", "Install-Uv", "Install-Environment", "Install-AceStep",
             "Install-Packages", "Invoke-Check"]
STEPS = [
    ('"removing $Component"', "0.2"),
    ("'removed'", "1.0"),
    ('"downloading uv $UvVersion"', "0.02"),
    ('"installing Python $version and a private environment"', "0.08"),
    ('"installing ACE-Step 1.5 ($AceStepVersion)"', "0.66"),
    ("'installing basic-pitch (audio to MIDI, ONNX runtime)'", "0.3"),
    ('"downloading PyTorch $($pins[0]) ($variant, $size)"', "0.15"),
    ("\"installing $($list -join ', ')\"", "0.6"),
    ("'checking the installation'", "0.95"),
    ('"installed ($($device.ToUpperInvariant()))"', "1.0"),
    ('"downloading the $Component models"', "0.7"),
]
# Every download place and pin is a build setting, checked before its download.
PINNED = {"$UvUrl": "'the uv download place'", "$UvSha256": "'uv'",
          "$PackageIndex": "'the Python package index'",
          "$TorchIndex[$Variant]": '"the PyTorch $Variant wheel index"',
          "$TorchIndex[$variant]": '"the PyTorch $variant wheel index"',
          "$AceStepUrl": "'the ACE-Step 1.5 download place'", "$AceStepCommit": "'the ACE-Step 1.5 commit'",
          "$AceStepSha256": "'the ACE-Step 1.5 archive'"}
SETTINGS = ["UV_URL", "UV_SHA256", "PACKAGE_INDEX", "TORCH_INDEX_CU128", "TORCH_INDEX_CU126", "TORCH_INDEX_CPU",
            "ACESTEP_ARCHIVE_URL", "ACESTEP_COMMIT", "ACESTEP_SHA256"]
TORCH_PINS = {"main": ["2.11.0", "0.26.0", "2.11.0"], "vocalgen": ["2.7.1", "0.22.1", "2.7.1"]}
PACKAGES = {
    "demucs": ["demucs==4.1.0", "audio-separator[cpu]==0.48.0", "beat-this==1.1.0", "soundfile>=0.12",
               "audioread>=3.0", "transformers==5.23.0", "pedalboard==0.9.26", "zstandard>=0.22"],
    "drumsep": ["audio-separator[cpu]==0.48.0", "soundfile>=0.12", "audioread>=3.0"],
    "transcriber": ["basic-pitch==0.4.0", "soundfile>=0.12", "setuptools<81"],
    "vocalgen": ["transformers==4.57.6", "tokenizers==0.22.2", "diffusers==0.37.1", "accelerate==1.12.0",
                 "huggingface-hub==0.36.0", "safetensors==0.7.0", "einops==0.8.2", "loguru==0.7.3",
                 "soundfile==0.13.1", "scipy==1.17.0", "numba==0.63.1", "vector-quantize-pytorch==1.27.20",
                 "peft==0.18.1", "diskcache==5.6.3", "toml==0.10.2", "pytorch-wavelets==1.3.0",
                 "pywavelets==1.9.0", "numpy==2.3.5", "pyyaml>=6.0", "tqdm>=4.66", "setuptools<72"],
}


def parse(path, *functions):
    # Liftoff only: V8 would otherwise optimise the grammar's large wasm in the
    # background for seconds, and node waits for that before it exits.
    run = subprocess.run(["node", "--liftoff-only", CHECKER, path, *functions], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.fixture(scope="module")
def text():
    with open(SCRIPT, "rb") as f:
        data = f.read()
    return data.decode("ascii")  # the embed step takes only ASCII worker texts


@pytest.fixture(scope="module")
def parsed():
    return parse(SCRIPT, "Step", "Assert-Pinned")


def stand_in():
    loader = importlib.machinery.SourceFileLoader("powershell_stand_in", STAND_IN)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def test_the_script_parses_without_errors(parsed):
    assert parsed["errors"] == []


def test_the_checker_finds_what_powershell_would_misread(tmp_path):
    # A bare argument with commas is an array to PowerShell, an error node to the grammar.
    bad = tmp_path / "bad.ps1"
    bad.write_text("& $smi --query-gpu=name --format=csv,noheader\nif ($x { 'y' }\n")
    found = parse(str(bad))["errors"]
    assert found and {e["line"] for e in found} >= {1}


def test_parameters_functions_and_steps(parsed):
    assert parsed["params"] == PARAMS
    assert parsed["functions"] == FUNCTIONS
    assert [(c["args"][0], c["args"][1]) for c in parsed["calls"]["Step"]] == STEPS


def test_every_download_is_pinned_by_a_build_setting(parsed, text):
    assert {c["args"][0]: c["args"][1] for c in parsed["calls"]["Assert-Pinned"]} == PINNED
    for setting in SETTINGS:
        assert text.count("'@PLIVETFL_%s@'" % setting) == 1, setting
    assert re.search(r"^\$UvVersion = '0\.13\.7'$", text, re.M)
    assert re.search(r"^\$AceStepVersion = 'v0\.1\.8'$", text, re.M)
    # Downloaded code is checked before it runs: both archives go through the checked download.
    assert re.findall(r"Get-CheckedDownload '([^']+)'", text) == ["uv", "ACE-Step 1.5"]


def test_pins_and_package_lists(text):
    torch = text[text.index("$TorchPins = @{"):text.index("$Packages = @{")]
    assert {k: re.findall(r"'([0-9.]+)'", v) for k, v in re.findall(r"'(\w+)' = @\(([^)]*)\)", torch)} == TORCH_PINS
    block = text[text.index("$Packages = @{"):text.index("# The checkpoints")]
    found = {}
    for key, body in re.findall(r"'(\w+)' = @\((.*?)\)\n", block, re.S):
        found[key] = re.findall(r"'([^']+)'", body)
    assert found == PACKAGES
    standin = stand_in()
    assert standin.PACKAGES == PACKAGES
    assert standin.TORCH_PINS == {k: tuple(v) for k, v in TORCH_PINS.items()}


def test_checkpoint_names_agree_with_the_worker_and_the_bridge(text):
    worker = open(os.path.join(ROOT, "texts", "workers", "separator_worker", "00_folders_and_audio.py")).read()
    bridge = open(os.path.join(ROOT, "texts", "bridge", "72_components_jobs.py")).read()
    names = {}
    for role, script_var, worker_var, bridge_var in (
            ("karaoke", "KaraokeModel", "KARAOKE_MODEL", "KARAOKE_CHECKPOINT"),
            ("dereverb", "DereverbModel", "DEREVERB_MODEL", "DEREVERB_CHECKPOINT"),
            ("drumsep", "DrumSepModel", "DRUMSEP_MODEL", None),
            ("roformer", "RoformerModel", "ROFORMER_MODEL", None)):
        in_script = re.search(r"^\$%s = '([^']+)'$" % script_var, text, re.M).group(1)
        in_worker = re.search(r'^%s = "([^"]+)"$' % worker_var, worker, re.M).group(1)
        assert in_script == in_worker, role
        if bridge_var:
            assert re.search(r'^%s = "([^"]+)"$' % bridge_var, bridge, re.M).group(1) == in_script, role
        names[role] = in_script
    checkpoints = stand_in().CHECKPOINTS
    assert checkpoints["demucs"][::2] == [names["roformer"], names["karaoke"], names["dereverb"]]
    assert checkpoints["drumsep"][0] == names["drumsep"]
    # From audio-separator 0.48.0's model list.
    assert names["karaoke"] == "bs_roformer_karaoke_frazer_becruily.ckpt"
    assert names["dereverb"] == "MDX23C-De-Reverb-aufr33-jarredou.ckpt"
    assert names["drumsep"] == "MDX23C-DrumSep-aufr33-jarredou.ckpt"
