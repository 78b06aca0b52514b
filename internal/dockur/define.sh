#!/usr/bin/env bash
# A small stand-in for dockur's function library, used when the deployed one
# under <base-dir>/dockur is absent (a checkout, the tests). It knows the
# Windows versions and languages the back end offers and has no network:
# the download functions print nothing and fail.
#
# Sourcing only defines functions: it reads no variable (PLATFORM and MIRRORS
# are set by the caller afterwards) and changes no shell option, so it
# sources cleanly under "set -euo pipefail".

# Prints dockur's name for a version alias; fails for an unknown one.
_standinVersionName() {
  local v="${1,,}"
  case "$v" in
    11 | win11 | win11x64 | windows11 | "windows 11" | 11p | win11p | win11x64-pro) echo "win11x64" ;;
    11e | win11e | win11x64-enterprise) echo "win11x64-enterprise" ;;
    win11x64-enterprise-eval | win11-eval | 11-eval) echo "win11x64-enterprise-eval" ;;
    11l | win11l | ltsc11 | win11x64-ltsc | win11x64-enterprise-ltsc) echo "win11x64-ltsc" ;;
    11i | win11i | iot11 | win11x64-iot | win11x64-enterprise-iot | win11x64-iot-enterprise-ltsc) echo "win11x64-iot" ;;
    10 | win10 | win10x64 | windows10 | "windows 10" | 10p | win10p | win10x64-pro) echo "win10x64" ;;
    10e | win10e | win10x64-enterprise) echo "win10x64-enterprise" ;;
    win10x64-enterprise-eval | win10-eval | 10-eval) echo "win10x64-enterprise-eval" ;;
    10l | win10l | ltsc10 | win10x64-ltsc | win10x64-enterprise-ltsc) echo "win10x64-ltsc" ;;
    10i | win10i | iot10 | win10x64-iot | win10x64-enterprise-iot | win10x64-iot-enterprise-ltsc) echo "win10x64-iot" ;;
    *) return 1 ;;
  esac
}

# Prints the normal language name for an alias; fails for an unknown one.
_standinLanguageName() {
  local l="${1,,}"
  case "$l" in
    en | en-us | english | "english (united states)") echo "en" ;;
    zh | zh-cn | chinese | "chinese (simplified)" | "simplified chinese") echo "zh" ;;
    *) return 1 ;;
  esac
}

# VERSION holds the user's version; leaves dockur's name in it. Unknown
# versions stay as they are.
parseVersion() {
  local name
  if name="$(_standinVersionName "$VERSION")"; then
    VERSION="$name"
  fi
  return 0
}

# LANGUAGE holds the user's language; leaves its normal name in it.
parseLanguage() {
  local name
  if ! name="$(_standinLanguageName "$LANGUAGE")"; then
    echo "Invalid LANGUAGE specified, value \"$LANGUAGE\" is not recognized!" >&2
    return 1
  fi
  LANGUAGE="$name"
  return 0
}

# getLanguage <language> <culture|name>: prints the culture code or the
# display name; nothing for an unknown language.
getLanguage() {
  local lang
  lang="$(_standinLanguageName "${1-}")" || return 0
  case "${2-}:$lang" in
    culture:en) echo "en-US" ;;
    culture:zh) echo "zh-CN" ;;
    name:en) echo "English" ;;
    name:zh) echo "Chinese Simplified" ;;
  esac
  return 0
}

# printEdition <version> <description>: the edition's display name.
printEdition() {
  local name
  name="$(_standinVersionName "${1-}")" || name="${1-}"
  case "$name" in
    win11x64) echo "Windows 11 Pro" ;;
    win11x64-enterprise) echo "Windows 11 Enterprise" ;;
    win11x64-enterprise-eval) echo "Windows 11 Enterprise Evaluation" ;;
    win11x64-ltsc) echo "Windows 11 Enterprise LTSC" ;;
    win11x64-iot) echo "Windows 11 IoT Enterprise LTSC" ;;
    win10x64) echo "Windows 10 Pro" ;;
    win10x64-enterprise) echo "Windows 10 Enterprise" ;;
    win10x64-enterprise-eval) echo "Windows 10 Enterprise Evaluation" ;;
    win10x64-ltsc) echo "Windows 10 Enterprise LTSC" ;;
    win10x64-iot) echo "Windows 10 IoT Enterprise LTSC" ;;
    *) if [ -n "${2-}" ]; then echo "$2"; else echo "Windows"; fi ;;
  esac
  return 0
}

# isMido <version> <language>: true for the versions Microsoft's download
# page serves.
isMido() {
  case "${1-}" in
    win11x64 | win10x64 | win11x64-enterprise-eval | win10x64-enterprise-eval) return 0 ;;
  esac
  return 1
}

# isESD <version> <language>: true for the versions published as ESD images.
isESD() {
  case "${1-}" in
    win11x64 | win10x64 | win11x64-enterprise | win10x64-enterprise) return 0 ;;
  esac
  return 1
}

# validVersion <version> <language>: true for a known version and language.
validVersion() {
  _standinVersionName "${1-}" >/dev/null || return 1
  _standinLanguageName "${2-}" >/dev/null || return 1
  return 0
}

# The download functions need the network, which this stand-in never uses.
getMido() { return 1; }
getLink() { return 1; }
getHash() { return 1; }
getSize() { return 1; }
