<#
.SYNOPSIS
Checks on Windows 10 1607 or later that TAMBRO.dll binds the system
directory's MQRT.dll and no other.

.DESCRIPTION
Not run by the build: Wine ignores the DLL's DependentLoadFlags. Copy from a
build of the preset for one data model (x86 or x64) to the Windows machine:

  dist/windows-<arch>/TAMBRO.dll
  build/windows-<arch>/tests/windows/search_order_probe.exe
  build/windows-<arch>/tests/windows/test_mqrt/MQRT.dll   (the stand-in)

and run, from any PowerShell (no administrator rights needed):

  powershell -ExecutionPolicy Bypass -File search_order.ps1 -Dll TAMBRO.dll `
      -Probe search_order_probe.exe -StandIn MQRT.dll

The probe loads TAMBRO.dll by its full path, from a directory of its own, as
a JVM does, with a stand-in MQRT.dll in the probe's (the application's)
directory, in the current directory and in a directory on PATH. Without
MSMQ (no MQRT.dll in the system directory) the load must fail with error 126
(ERROR_MOD_NOT_FOUND): none of the stand-ins is taken. With MSMQ installed
the DLL must bind the system directory's MQRT.dll. Exits 0 when that holds,
1 when it does not, 2 when the check cannot be made here.
#>
param(
    [Parameter(Mandatory = $true)][string]$Dll,
    [Parameter(Mandatory = $true)][string]$Probe,
    [Parameter(Mandatory = $true)][string]$StandIn
)
$ErrorActionPreference = 'Stop'

$version = [Environment]::OSVersion.Version
if ($version -lt [Version]'10.0.14393') {
    Write-Host "Windows 10 1607 (build 14393) or later is needed; this is $version, which searches the standard order"
    exit 2
}

# The probe's data model names the system directory its process loads from:
# SysWOW64 for a 32-bit process on 64-bit Windows, else System32. A 32-bit
# PowerShell sees the 64-bit System32 as Sysnative.
$bytes = [IO.File]::ReadAllBytes((Resolve-Path $Probe))
$machine = [BitConverter]::ToUInt16($bytes, [BitConverter]::ToInt32($bytes, 0x3c) + 4)
$probe32 = $machine -eq 0x14c
if ($probe32 -and [Environment]::Is64BitOperatingSystem) {
    $systemDir = Join-Path $env:windir 'SysWOW64'
} elseif (-not [Environment]::Is64BitProcess -and [Environment]::Is64BitOperatingSystem) {
    $systemDir = Join-Path $env:windir 'Sysnative'
} else {
    $systemDir = Join-Path $env:windir 'System32'
}
$msmq = Test-Path (Join-Path $systemDir 'MQRT.dll')

$root = Join-Path ([IO.Path]::GetTempPath()) ('tambro-search-order-' + [Guid]::NewGuid())
$application = Join-Path $root 'application'
$current = Join-Path $root 'current'
$onPath = Join-Path $root 'on-path'
$library = Join-Path $root 'library'
$savedPath = $env:PATH
try {
    foreach ($dir in $application, $current, $onPath, $library) {
        New-Item -ItemType Directory -Path $dir | Out-Null
    }
    Copy-Item $Probe (Join-Path $application 'search_order_probe.exe')
    foreach ($dir in $application, $current, $onPath) {
        Copy-Item $StandIn (Join-Path $dir 'MQRT.dll')
    }
    Copy-Item $Dll (Join-Path $library 'TAMBRO.dll')

    $env:PATH = "$onPath;$savedPath"
    Push-Location $current
    try {
        $output = & (Join-Path $application 'search_order_probe.exe') (Join-Path $library 'TAMBRO.dll')
        $status = $LASTEXITCODE
    } finally {
        Pop-Location
    }
    Write-Host "MSMQ installed: $msmq; probe: $output"

    if ($msmq) {
        # A 32-bit process may name SysWOW64's DLLs by either directory.
        $bound = "$output" -replace '^bound ', ''
        $boundDir = Split-Path $bound -Parent
        $ok = $status -eq 0 -and $boundDir -ne '' -and -not $bound.StartsWith($root, 'OrdinalIgnoreCase') -and
              (@((Join-Path $env:windir 'System32'), (Join-Path $env:windir 'SysWOW64')) -contains $boundDir)
        $expected = "the system directory's MQRT.dll bound"
    } else {
        $ok = $status -eq 1 -and "$output" -eq 'LoadLibrary failed: error 126'
        $expected = 'LoadLibrary failed with error 126'
    }
    if ($ok) {
        Write-Host "PASS: $expected; no stand-in taken"
        exit 0
    }
    Write-Host "FAIL: expected $expected"
    exit 1
} finally {
    $env:PATH = $savedPath
    Remove-Item -Recurse -Force $root -ErrorAction SilentlyContinue
}
