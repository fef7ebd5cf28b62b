#!/usr/bin/env bash
# Makes browser.mjs the default handler of http and https URLs for the desktop whose XDG folders
# are given (a test's private ones):   install-browser.sh <XDG_DATA_HOME> <XDG_CONFIG_HOME>
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: install-browser.sh <data home> <config home>" >&2; exit 2; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
node="$(command -v node)"
mkdir -p "$1/applications" "$2"
cat >"$1/applications/velto-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Velto test browser
Exec=$node $here/browser.mjs %u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
cat >"$2/mimeapps.list" <<LIST
[Default Applications]
x-scheme-handler/http=velto-test-browser.desktop
x-scheme-handler/https=velto-test-browser.desktop
LIST
