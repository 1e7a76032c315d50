#!/usr/bin/env bash
# Configures and builds the signaling server benchmark in its own build folder (the everyday
# build folder is left alone), then runs it. Arguments go to the benchmark; see --help.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${KORVEL_BENCH_BUILD_DIR:-$root/build-bench}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target korvel_server_bench
exec "$build/bench/server/korvel_server_bench" "$@"
