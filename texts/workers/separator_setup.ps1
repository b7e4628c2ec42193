# PlivetFL component setup: installs or removes one optional component for the
# current user under the separators root, with nothing installed system-wide.
# The plug-in starts it as
#   powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File separator_setup.ps1
#       -Root <root> -Component <id> -Status <file> -Torch <variant> [-Remove]
# Progress goes to the status file, the tools' output to the log. Exit code 0
# on success, 1 on failure.
param(
    [Parameter(Mandatory = $true)][string]$Root,
    [Parameter(Mandatory = $true)][ValidateSet('demucs', 'drumsep', 'transcriber', 'vocalgen')][string]$Component,
    [Parameter(Mandatory = $true)][string]$Status,
    [ValidateSet('auto', 'cu128', 'cu126', 'cpu')][string]$Torch = 'auto',
    [switch]$Remove
)

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12

# Download places and pins: settings of the build. An empty one makes its step
# fail before anything is downloaded.
$UvVersion = '0.13.7'
$UvUrl = '@PLIVETFL_UV_URL@'
$UvSha256 = '@PLIVETFL_UV_SHA256@'
$PackageIndex = '@PLIVETFL_PACKAGE_INDEX@'
$TorchIndex = @{
    'cu128' = '@PLIVETFL_TORCH_INDEX_CU128@'
    'cu126' = '@PLIVETFL_TORCH_INDEX_CU126@'
    'cpu' = '@PLIVETFL_TORCH_INDEX_CPU@'
}
$AceStepVersion = 'v0.1.8'
$AceStepUrl = '@PLIVETFL_ACESTEP_ARCHIVE_URL@'
$AceStepCommit = '@PLIVETFL_ACESTEP_COMMIT@'
$AceStepSha256 = '@PLIVETFL_ACESTEP_SHA256@'

$Venvs = @{ 'demucs' = 'venv'; 'drumsep' = 'venv'; 'transcriber' = 'venv-transcriber'; 'vocalgen' = 'venv-vocalgen' }
$Pythons = @{ 'demucs' = '3.12'; 'drumsep' = '3.12'; 'transcriber' = '3.10'; 'vocalgen' = '3.12' }
$TorchPins = @{
    'main' = @('2.11.0', '0.26.0', '2.11.0')
    'vocalgen' = @('2.7.1', '0.22.1', '2.7.1')
}
$Packages = @{
    'demucs' = @('demucs==4.1.0', 'audio-separator[cpu]==0.48.0', 'beat-this==1.1.0', 'soundfile>=0.12',
        'audioread>=3.0', 'transformers==5.23.0', 'pedalboard==0.9.26', 'zstandard>=0.22')
    'drumsep' = @('audio-separator[cpu]==0.48.0', 'soundfile>=0.12', 'audioread>=3.0')
    'transcriber' = @('basic-pitch==0.4.0', 'soundfile>=0.12', 'setuptools<81')
    'vocalgen' = @('transformers==4.57.6', 'tokenizers==0.22.2', 'diffusers==0.37.1', 'accelerate==1.12.0',
        'huggingface-hub==0.36.0', 'safetensors==0.7.0', 'einops==0.8.2', 'loguru==0.7.3', 'soundfile==0.13.1',
        'scipy==1.17.0', 'numba==0.63.1', 'vector-quantize-pytorch==1.27.20', 'peft==0.18.1', 'diskcache==5.6.3',
        'toml==0.10.2', 'pytorch-wavelets==1.3.0', 'pywavelets==1.9.0', 'numpy==2.3.5', 'pyyaml>=6.0',
        'tqdm>=4.66', 'setuptools<72')
}
# The checkpoints in models\audio-separator, named as the worker and the bridge name them.
$RoformerModel = 'BS-Roformer-SW.ckpt'
$KaraokeModel = 'bs_roformer_karaoke_frazer_becruily.ckpt'
$DereverbModel = 'MDX23C-De-Reverb-aufr33-jarredou.ckpt'
$DrumSepModel = 'MDX23C-DrumSep-aufr33-jarredou.ckpt'

$VenvDir = Join-Path $Root $Venvs[$Component]
$Python = Join-Path $VenvDir 'Scripts\python.exe'
$WorkerName = 'separator_worker.py'
if ($Component -eq 'vocalgen') { $WorkerName = 'vocalgen_worker.py' }
$Worker = Join-Path $Root "bin\$WorkerName"
$UvDir = Join-Path $Root 'uv'
$Uv = Join-Path $UvDir 'uv.exe'
$ComponentsFile = Join-Path $Root 'components.json'
$Utf8 = New-Object System.Text.UTF8Encoding($false)

$env:UV_PYTHON_INSTALL_DIR = Join-Path $Root 'python'
$env:UV_CACHE_DIR = Join-Path $Root 'cache\uv'
$env:UV_LINK_MODE = 'copy'
$env:UV_NO_CONFIG = '1'
$env:UV_PYTHON_PREFERENCE = 'only-managed'
$env:PYTHONUTF8 = '1'
$env:HF_HOME = Join-Path $Root 'models\hf'

$Action = 'install'
if ($Remove) { $Action = 'remove' }
$State = [ordered]@{ state = 'running'; component = $Component; stage = 'starting'; progress = 0.0; pid = $PID;
    action = $Action }

function Say([string]$Text) {
    [Console]::Out.WriteLine($Text)
}

# The status file is replaced whole; the bridge may hold it open for a moment,
# so a failed replace is tried again (40 tries, 25 to 100 ms apart).
function Save-Status {
    $State['updated'] = [DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds() / 1000.0
    $json = $State | ConvertTo-Json -Compress -Depth 6
    $folder = Split-Path -Parent $Status
    if (-not (Test-Path -LiteralPath $folder)) { New-Item -ItemType Directory -Force -Path $folder | Out-Null }
    $tmp = $Status + '.tmp'
    for ($try = 0; $try -lt 40; $try++) {
        try {
            [System.IO.File]::WriteAllText($tmp, $json, $Utf8)
            if (Test-Path -LiteralPath $Status) {
                [System.IO.File]::Replace($tmp, $Status, $null)
            } else {
                [System.IO.File]::Move($tmp, $Status)
            }
            return
        } catch {
            if ($try -eq 39) { throw }
            Start-Sleep -Milliseconds (25 * (($try % 4) + 1))
        }
    }
}

function Step([string]$Stage, [double]$Progress) {
    $State['stage'] = $Stage
    $State['progress'] = $Progress
    Save-Status
    Say "== $Stage"
}

function Assert-Pinned([string]$Value, [string]$What) {
    if ([string]::IsNullOrEmpty($Value)) { throw "$What is not pinned in this build" }
}

# Runs a tool with its output in the log; a non-zero exit stops the install.
function Invoke-Native([string]$What, [string]$Program, [string[]]$Arguments) {
    $previous = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    try {
        & $Program @Arguments 2>&1 | ForEach-Object { Say "$_" }
        $code = $LASTEXITCODE
    } finally {
        $ErrorActionPreference = $previous
    }
    if ($code -ne 0) { throw "$What failed (exit code $code; see the log)" }
}

# The standard output lines of a tool (its errors go to the log), $null when it fails.
function Get-NativeOutput([string]$Program, [string[]]$Arguments) {
    $previous = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    try {
        $out = & $Program @Arguments 2>$null
        $code = $LASTEXITCODE
    } catch {
        return $null
    } finally {
        $ErrorActionPreference = $previous
    }
    if ($code -ne 0 -or -not $out) { return $null }
    return @($out)
}

function Read-Components {
    $doc = [ordered]@{}
    if (Test-Path -LiteralPath $ComponentsFile) {
        $read = [System.IO.File]::ReadAllText($ComponentsFile, $Utf8) | ConvertFrom-Json
        if ($read) { foreach ($p in $read.PSObject.Properties) { $doc[$p.Name] = $p.Value } }
    }
    return $doc
}

function Save-Components($Doc) {
    $json = $Doc | ConvertTo-Json -Depth 6
    $tmp = $ComponentsFile + '.tmp'
    [System.IO.File]::WriteAllText($tmp, $json, $Utf8)
    if (Test-Path -LiteralPath $ComponentsFile) {
        [System.IO.File]::Replace($tmp, $ComponentsFile, $null)
    } else {
        [System.IO.File]::Move($tmp, $ComponentsFile)
    }
}

function Get-GpuLine([string]$Smi, [string]$Query) {
    $out = Get-NativeOutput $Smi @("--query-gpu=$Query", '--format=csv,noheader')
    if (-not $out) { return $null }
    return ([string]$out[0]).Trim()
}

# (variant, note): the PyTorch build this machine's GPU and driver can run.
function Get-TorchVariant($Installed) {
    if ($Torch -ne 'auto') { return @($Torch, 'chosen') }
    if ($Component -eq 'drumsep' -and $Installed.Contains('demucs') -and $Installed['demucs'].torch) {
        return @([string]$Installed['demucs'].torch, "the stem separator's PyTorch build")
    }
    $smi = $null
    $found = Get-Command 'nvidia-smi' -ErrorAction SilentlyContinue
    if ($found) { $smi = $found.Source }
    if (-not $smi) {
        $candidate = Join-Path $env:SystemRoot 'System32\nvidia-smi.exe'
        if (Test-Path -LiteralPath $candidate) { $smi = $candidate }
    }
    if (-not $smi) { return @('cpu', 'no NVIDIA GPU found') }
    $line = Get-GpuLine $smi 'name,driver_version,compute_cap'
    if (-not $line) { $line = Get-GpuLine $smi 'name,driver_version' }
    if (-not $line) { return @('cpu', 'nvidia-smi gave no GPU') }
    $fields = @($line.Split(',') | ForEach-Object { $_.Trim() })
    $version = ''
    if ($fields.Count -gt 1) { $version = $fields[1] }
    $driver = 0
    [void][int]::TryParse(($version -split '\.')[0], [ref]$driver)
    $compute = 0.0
    if ($fields.Count -gt 2) {
        $invariant = [Globalization.CultureInfo]::InvariantCulture
        [void][double]::TryParse($fields[2], [Globalization.NumberStyles]::Float, $invariant, [ref]$compute)
    }
    $capability = $compute.ToString([Globalization.CultureInfo]::InvariantCulture)
    $note = "$($fields[0]) (driver $version, compute $capability)"
    if ($driver -ge 570) { return @('cu128', $note) }
    if ($compute -ge 12.0) {
        return @('cpu', "$note needs NVIDIA driver 570 or newer for CUDA: update the driver and install again")
    }
    if ($driver -ge 528) { return @('cu126', $note) }
    return @('cpu', "$note driver too old for CUDA 12")
}

function Get-TorchPins {
    if ($Component -eq 'vocalgen') { return $TorchPins['vocalgen'] }
    return $TorchPins['main']
}

# 1 the pinned build (with CUDA for a CUDA variant), 0 another, -1 none.
function Test-Torch([string]$Variant) {
    $code = 'import json, torch; print(json.dumps([torch.__version__, torch.cuda.is_available()]))'
    $out = Get-NativeOutput $Python @('-E', '-s', '-c', $code)
    if (-not $out) { return -1 }
    try {
        $info = @([string]$out[-1] | ConvertFrom-Json)
    } catch {
        return -1
    }
    Say "torch $($info[0]), CUDA available: $($info[1])"
    $pins = Get-TorchPins
    if ($info[0] -eq "$($pins[0])+$Variant" -and ($Variant -eq 'cpu' -or $info[1])) { return 1 }
    return 0
}

function Test-Package([string]$Name, [string]$Version) {
    $code = 'import sys; from importlib import metadata; print(metadata.version(sys.argv[1]))'
    $out = Get-NativeOutput $Python @('-E', '-s', '-c', $code, $Name)
    return ($out -and ([string]$out[-1]).Trim() -eq $Version)
}

function Install-Torch([string]$Variant, [bool]$Reinstall) {
    Assert-Pinned $TorchIndex[$Variant] "the PyTorch $Variant wheel index"
    $pins = Get-TorchPins
    $arguments = @('pip', 'install', '--python', $Python, '--index-url', $TorchIndex[$Variant],
        "torch==$($pins[0])+$Variant", "torchvision==$($pins[1])+$Variant", "torchaudio==$($pins[2])+$Variant")
    if ($Reinstall) {
        $arguments += @('--reinstall-package', 'torch', '--reinstall-package', 'torchvision',
            '--reinstall-package', 'torchaudio')
    }
    Invoke-Native "PyTorch $Variant install" $Uv $arguments
}

# A dependency may swap the CUDA build for a CPU one: put the pinned one back.
function Assert-Torch([string]$Variant, [string]$After) {
    if ((Test-Torch $Variant) -eq 1) { return }
    Say "torch changed or lost CUDA after ${After}: putting the pinned $Variant build back"
    Install-Torch $Variant $true
    if ((Test-Torch $Variant) -eq 1) { return }
    if ($Variant -eq 'cpu') { throw 'PyTorch did not install correctly' }
    $State['warning'] = "PyTorch $Variant installed but CUDA is not available: separation runs on the CPU (slower)"
    Save-Status
}

function Invoke-Prefetch([double]$P0, [double]$P1) {
    $file = Join-Path $Root "status\prefetch-$Component.json"
    Remove-Item -LiteralPath $file -Force -ErrorAction SilentlyContinue
    $arguments = "-E -s `"$Worker`" prefetch --what $Component --status `"$file`""
    $proc = Start-Process -FilePath $Python -ArgumentList $arguments -NoNewWindow -PassThru
    $null = $proc.Handle  # keeps the exit code readable after the exit
    while (-not $proc.HasExited) {
        Start-Sleep -Seconds 1
        try {
            $doc = [System.IO.File]::ReadAllText($file, $Utf8) | ConvertFrom-Json
            if ($doc.stage) { $State['stage'] = [string]$doc.stage }
            $State['progress'] = [math]::Round($P0 + ($P1 - $P0) * [double]$doc.progress, 3)
            Save-Status
        } catch {
        }
    }
    $proc.WaitForExit()
    if ($proc.ExitCode -ne 0) {
        $why = ''
        try { $why = ([System.IO.File]::ReadAllText($file, $Utf8) | ConvertFrom-Json).error } catch { }
        throw "model download failed (exit code $($proc.ExitCode)) $why"
    }
    Remove-Item -LiteralPath $file -Force -ErrorAction SilentlyContinue
}

# Downloads to a file and checks its SHA-256 before anything uses it.
function Get-CheckedDownload([string]$What, [string]$Url, [string]$Sha256, [string]$File) {
    Invoke-WebRequest -Uri $Url -OutFile $File -UseBasicParsing
    $hash = (Get-FileHash -Algorithm SHA256 -LiteralPath $File).Hash.ToLowerInvariant()
    if ($hash -ne $Sha256.ToLowerInvariant()) {
        Remove-Item -LiteralPath $File -Force
        throw "$What download has the wrong checksum ($hash)"
    }
}

function Remove-Tree([string]$Path) {
    if (Test-Path -LiteralPath $Path) { Remove-Item -LiteralPath $Path -Recurse -Force }
}

function Remove-Models([string[]]$Names) {
    foreach ($name in $Names) {
        foreach ($file in @($name, [IO.Path]::ChangeExtension($name, '.yaml'))) {
            Remove-Tree (Join-Path $Root "models\audio-separator\$file")
        }
    }
}

function Invoke-Removal($Installed) {
    Step "removing $Component" 0.2
    $other = $null
    if ($Component -eq 'demucs') { $other = 'drumsep' }
    if ($Component -eq 'drumsep') { $other = 'demucs' }
    if ($Component -eq 'transcriber') { Remove-Tree $VenvDir }
    if ($Component -eq 'vocalgen') {
        Remove-Tree $VenvDir
        Remove-Tree (Join-Path $Root 'models\acestep')
    }
    if ($other) {
        if (-not $Installed.Contains($other)) {
            Remove-Tree $VenvDir
        } elseif ($Component -eq 'demucs' -and (Test-Path -LiteralPath $Python) -and (Test-Path -LiteralPath $Uv)) {
            Invoke-Native 'uninstalling demucs' $Uv @('pip', 'uninstall', '--python', $Python, 'demucs', 'beat-this',
                'transformers')
        }
    }
    if ($Component -eq 'demucs') {
        Remove-Tree (Join-Path $Root 'models\hf')
        Remove-Tree (Join-Path $Root 'models\torch')
        Remove-Models @($RoformerModel, $KaraokeModel, $DereverbModel)
        Remove-Tree (Join-Path $Root 'models\genre-clap')
    }
    if ($Component -eq 'drumsep') { Remove-Models @($DrumSepModel) }
    if ($other -and -not $Installed.Contains($other)) { Remove-Tree (Join-Path $Root 'models\audio-separator') }
    $Installed.Remove($Component)
    Save-Components $Installed
    $State['state'] = 'done'
    Step 'removed' 1.0
}

function Install-Uv {
    if (Test-Path -LiteralPath $Uv) { return }
    Assert-Pinned $UvUrl 'the uv download place'
    Assert-Pinned $UvSha256 'uv'
    Step "downloading uv $UvVersion" 0.02
    New-Item -ItemType Directory -Force -Path $UvDir | Out-Null
    $zip = Join-Path $UvDir 'uv.zip'
    Get-CheckedDownload 'uv' $UvUrl $UvSha256 $zip
    Expand-Archive -LiteralPath $zip -DestinationPath $UvDir -Force
    Remove-Item -LiteralPath $zip -Force
    if (-not (Test-Path -LiteralPath $Uv)) {
        $inner = Get-ChildItem -LiteralPath $UvDir -Recurse -Filter 'uv.exe' | Select-Object -First 1
        if (-not $inner) { throw 'the uv archive holds no uv.exe' }
        Move-Item -LiteralPath $inner.FullName -Destination $Uv
    }
}

function Install-Environment {
    if (Test-Path -LiteralPath $Python) { return }
    $version = $Pythons[$Component]
    Step "installing Python $version and a private environment" 0.08
    Invoke-Native 'the private Python' $Uv @('venv', '--python', $version, '--seed', $VenvDir)
}

function Install-AceStep([string]$Variant) {
    Step "installing ACE-Step 1.5 ($AceStepVersion)" 0.66
    Assert-Pinned $AceStepUrl 'the ACE-Step 1.5 download place'
    Assert-Pinned $AceStepCommit 'the ACE-Step 1.5 commit'
    Assert-Pinned $AceStepSha256 'the ACE-Step 1.5 archive'
    $archive = Join-Path $Root "cache\ace-step-$AceStepCommit.zip"
    Get-CheckedDownload 'ACE-Step 1.5' $AceStepUrl $AceStepSha256 $archive
    Invoke-Native 'ACE-Step 1.5 install' $Uv @('pip', 'install', '--python', $Python, '--no-deps',
        '--reinstall-package', 'ace-step', $archive)
    Assert-Torch $Variant 'the ACE-Step install'
}

# The component's packages; the PyTorch variant, $null for the transcriber.
function Install-Packages {
    $list = $Packages[$Component]
    if ($Component -eq 'transcriber') {
        Step 'installing basic-pitch (audio to MIDI, ONNX runtime)' 0.3
        Assert-Pinned $PackageIndex 'the Python package index'
        Invoke-Native 'the transcriber packages' $Uv (@('pip', 'install', '--python', $Python, '--index-url',
            $PackageIndex) + $list)
        return $null
    }
    $choice = Get-TorchVariant (Read-Components)
    $variant = $choice[0]
    $State['torch'] = $variant
    $State['gpu_note'] = $choice[1]
    Save-Status
    $pins = Get-TorchPins
    $name = "constraints-$variant.txt"
    if ($Component -eq 'vocalgen') { $name = "constraints-vocalgen-$variant.txt" }
    $constraints = Join-Path $Root $name
    $lines = "torch==$($pins[0])+$variant`r`ntorchvision==$($pins[1])+$variant`r`ntorchaudio==$($pins[2])+$variant`r`n"
    [System.IO.File]::WriteAllText($constraints, $lines, $Utf8)
    if ((Test-Torch $variant) -ne 1 -or -not (Test-Package 'torchaudio' "$($pins[2])+$variant")) {
        $size = 'about 3 GB'
        if ($variant -eq 'cpu') { $size = 'about 250 MB' }
        Step "downloading PyTorch $($pins[0]) ($variant, $size)" 0.15
        Install-Torch $variant $false
        Assert-Torch $variant 'the PyTorch install'
    }
    Step "installing $($list -join ', ')" 0.6
    Assert-Pinned $PackageIndex 'the Python package index'
    Assert-Pinned $TorchIndex[$variant] "the PyTorch $variant wheel index"
    Invoke-Native "the $Component packages" $Uv (@('pip', 'install', '--python', $Python, '--constraint', $constraints,
        '--index-url', $PackageIndex, '--extra-index-url', $TorchIndex[$variant],
        '--index-strategy', 'unsafe-best-match') + $list)
    Assert-Torch $variant 'the package install'
    if ($Component -eq 'vocalgen') { Install-AceStep $variant }
    return $variant
}

function Invoke-Check([string]$Variant) {
    Step 'checking the installation' 0.95
    $out = Get-NativeOutput $Python @('-E', '-s', $Worker, 'check')
    if (-not $out) { throw 'the installed component does not start (see the log)' }
    foreach ($line in $out) { Say "$line" }
    $doc = [string]$out[-1] | ConvertFrom-Json
    $device = 'cpu'
    if ($doc.cuda) { $device = 'cuda' }
    $torchVariant = $null
    if ($Variant) { $torchVariant = $Variant }
    $record = [ordered]@{ installed = (Get-Date -Format 'yyyy-MM-dd HH:mm'); torch = $torchVariant; device = $device;
        gpu = $doc.gpu; python = $doc.python; packages = $doc.packages; venv = $VenvDir }
    if ($Component -eq 'demucs' -and $doc.stem_model) { $record['stem_model'] = $doc.stem_model }
    if ($Component -eq 'vocalgen') {
        $record['vram_gb'] = $doc.vram_gb
        $record['model'] = $doc.model
        if ($doc.warning) { $State['warning'] = [string]$doc.warning }
    }
    $installed = Read-Components
    $installed[$Component] = $record
    Save-Components $installed
    $State['state'] = 'done'
    $State['device'] = $device
    if ($doc.gpu) { $State['gpu'] = [string]$doc.gpu }
    Step "installed ($($device.ToUpperInvariant()))" 1.0
}

try {
    foreach ($folder in @($Root, (Join-Path $Root 'cache'), (Join-Path $Root 'status'))) {
        New-Item -ItemType Directory -Force -Path $folder | Out-Null
    }
    Save-Status
    $installed = Read-Components
    if ($Remove) {
        Invoke-Removal $installed
        exit 0
    }
    if ($Component -eq 'drumsep' -and -not $installed.Contains('demucs')) {
        throw 'the drum separator splits the Demucs drum stem: install the Demucs stem separator first'
    }
    Install-Uv
    Install-Environment
    $variant = Install-Packages
    Step "downloading the $Component models" 0.7
    Invoke-Prefetch 0.7 0.94
    if ($variant) { Assert-Torch $variant 'the model download' }
    Invoke-Check $variant
    exit 0
} catch {
    $message = $_.Exception.Message
    $State['state'] = 'failed'
    $State['error'] = $message
    try {
        Save-Status
    } catch {
        # The final state lands even when the replace keeps failing.
        [System.IO.File]::WriteAllText($Status, ($State | ConvertTo-Json -Compress -Depth 6), $Utf8)
    }
    Say "FAILED: $message"
    exit 1
}
