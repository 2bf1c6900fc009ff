#!/usr/bin/env bash
# Sets up the machine, builds the engine and starts it in the caller's working
# directory, reading JSON-RPC lines on standard input.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$repo/scripts/setup.sh" >&2
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release -DQVN_BUILD_TESTS=OFF -DQVN_BUILD_BENCH=OFF >&2
cmake --build "$repo/build" -j"$(nproc)" --target quorvane >&2
exec "$repo/build/platform/jsonrpc-stdio/api/quorvane"
