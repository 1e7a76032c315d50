#!/usr/bin/env bash
# Builds the server soak in its own build folder (the everyday one is left alone) and runs it;
# arguments go to the soak (see --help). The server's own log goes to a file beside the build.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${KORVEL_BENCH_BUILD_DIR:-$root/build-bench}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target korvel_server_soak
# 10,000 sockets need a descriptor each at both ends; the soak raises its own limit further if
# it may, and the server it starts inherits it.
ulimit -n "$(ulimit -Hn)"
echo "korvel-server's log: $build/soak-server.log"
exec "$build/bench/soak/korvel_server_soak" "$@" 2>"$build/soak-server.log"
