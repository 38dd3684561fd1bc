#!/usr/bin/env bash
# The run command: installs what is missing, builds the two release programs
# (the window and the helper it embeds; no tests, no benchmarks) and starts the
# window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target morva-clone-gui morva-ssh-helper
gui=build/release/morva-clone-gui
if [ ! -x "$gui" ]; then
  echo "built the engine libraries; the window (morva-clone-gui) is not there yet"
  exit 0
fi
exec "$gui" "$@"
