#!/bin/sh
# Runs the churn tool on one lane and, once it reloads, forces in its host the interleaving
# described in lock-race.py. Usage: bench/load/lock-race.sh [build folder, default build]
set -u
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
log="$(mktemp)"
"$build/bin/vantrel_churn" --lanes=1 --reloads=2000 > "$log" 2>&1 &
churn=$!
for _ in $(seq 1 120); do grep -q "host pid" "$log" && break; sleep 0.5; done
sleep 2
pid=$(grep -o "host pid [0-9]*" "$log" | awk '{print $3}')
HOST_PID=$pid PLUGIN_SO="$build/vst3/VantrelTestEffect.vst3/Contents/x86_64-linux/VantrelTestEffect.so" \
    timeout 120 gdb -q -batch -x "$here/lock-race.py" "$build/bin/vantrel-plugin-host" 2>&1 \
    | grep -v "^\[New \|^\[Thread \|warning:\|^Using host libthread_db\|No such file or directory"
wait $churn
echo "churn tool:"
grep -E "^(reloads done|host )" "$log"
rm -f "$log"
