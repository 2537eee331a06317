#!/usr/bin/env bash
# Runs the benchmark programs and the comparisons that go with them. Not part of CI's test
# run: benchmarks need a quiet machine. Usage: scripts/run-benchmarks.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); echo "$end - $start" | bc -l; }

echo "== MD5: md5digest against md5sum on the same 1 GiB file"
head -c $((1 << 30)) /dev/urandom > "$work/big.bin"
cat "$work/big.bin" > /dev/null
ours=$(seconds "$build/library/md5/md5digest" "$work/big.bin")
theirs=$(seconds md5sum "$work/big.bin")
printf 'md5digest %.3f s, md5sum %.3f s, throughput ratio %.2f (goal >= 0.90)\n' "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
rm -f "$work/big.bin"

echo "== Restore-image download: HttpDownload against curl on the same 1 GiB loopback address"
mkdir -p "$work/www"
head -c $((1 << 30)) /dev/urandom > "$work/www/image.zip"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
url="http://127.0.0.1:$port/image.zip"
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done
theirs=$(seconds curl -s -o /dev/null "$url")
PELVANA_DOWNLOAD_URL="$url" "$build/benchmarks/ImageDownloadBenchmark" --benchmark_format=json > "$work/download.json"
python3 - "$work/download.json" "$theirs" <<'PY'
import json, sys
runs = {run["name"].split("/")[0]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
run, floor = runs["ImageDownload"], runs["FreshMemoryFill"]["real_time"] / 1000.0
ours, theirs = run["real_time"] / 1000.0, float(sys.argv[2])
print(f"HttpDownload {ours:.3f} s, curl {theirs:.3f} s, throughput ratio {theirs / ours:.2f} (goal >= 0.35), "
      f"peak memory {run['peak_memory_ratio']:.2f} x image size (goal <= 1.20); "
      f"filling 1 GiB of new memory alone takes {floor:.3f} s here")
PY
kill "$server" 2>/dev/null || true
rm -f "$work/www/image.zip"
echo "== Restore: write + verify from the device of 200 files (512 MiB) onto a loop-mounted volume, against unzip + sync + dropping the files' cached pages + md5sum -c"
restore_volume_comparison() {
    local image="$work/volume.img" mnt="$work/volume/raspberrypi" files="$work/files" dev fs=vfat
    mkdir -p "$mnt" "$files"
    truncate -s 1200M "$image"
    mkfs.vfat "$image" >/dev/null
    dev=$(losetup --find --show "$image") || { echo "skipped: no loop device"; return 0; }
    trap 'umount "$dev" 2>/dev/null; losetup --detach "$dev"; rm -rf "$work"' EXIT
    if ! mount -t vfat "$dev" "$mnt" 2>/dev/null; then
        fs=ext2; mkfs.ext2 -q -F "$image"; mount -t ext2 "$dev" "$mnt"
    fi
    local each=$(((512 << 20) / 200))
    for i in $(seq -w 1 200); do head -c "$each" /dev/urandom > "$files/file$i.bin"; done
    head -c $(((512 << 20) - 200 * each)) /dev/urandom >> "$files/file200.bin"
    (cd "$files" && zip -q -r "$work/inner.zip" . && md5sum -- * > "$work/sums")
    mkdir -p "$work/outer" && mv "$work/inner.zip" "$work/outer/bootRestore.zip"
    (cd "$work/outer" && zip -q -0 "$work/image.zip" bootRestore.zip)
    rm -rf "$files"
    sync

    local ours theirs
    # The image is read into memory first, as the utility holds it; only write + verify is timed.
    ours=$(PELVANA_BENCH_IMAGE="$work/image.zip" PELVANA_BENCH_VOLUME="$mnt" PELVANA_BENCH_DEVICE="$dev" \
        "$build/benchmarks/RestoreVolumeBenchmark" 2>/dev/null | sed -n 's/^write+verify seconds: //p')
    (cd "$mnt" && md5sum --quiet -c "$work/sums") || echo "warning: the pelvana run left different files"
    rm -rf "${mnt:?}"/* && sync
    # Both read the files back from the device: the utility drops each file's cached pages
    # after its sync; here dd's nocache does the same for every file before md5sum reads it.
    theirs=$(seconds bash -c 'unzip -q -o "$1" -d "$2" && sync && \
        find "$2" -type f -exec dd if={} iflag=nocache count=0 status=none \; && \
        cd "$2" && md5sum --quiet -c "$3"' _ "$work/outer/bootRestore.zip" "$mnt" "$work/sums")
    printf 'on %s: pelvana %.2f s, unzip+sync+drop+md5sum %.2f s, speed ratio %.2f (goal >= 1.00)\n' \
        "$fs" "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
    umount "$dev"; losetup --detach "$dev"
    trap 'rm -rf "$work"' EXIT
    rm -f "$image"
}
if [ "$(id -u)" -eq 0 ] && [ -x "$build/benchmarks/RestoreVolumeBenchmark" ]; then
    restore_volume_comparison
else
    echo "skipped: needs root (loop device and mount) and the RestoreVolumeBenchmark program"
fi

echo "== Restore-image validation: 512 MiB inner archive, stored and deflated, against unzip -p | md5sum"
python3 - "$work" <<'PYTHON'
import hashlib, os, sys, zipfile
folder = sys.argv[1]
half = os.urandom(256 << 20)
text = b"restore " * 8192
payload = b"".join(half[(b // 2) * 65536:(b // 2 + 1) * 65536] if b % 2 == 0 else text for b in range(8192))
# The inner archive is a zip of restore files (validation reads its file list too).
inner_file = os.path.join(folder, "inner.zip")
with zipfile.ZipFile(inner_file, "w") as archive:
    archive.writestr("system.img", payload, compress_type=zipfile.ZIP_STORED)
inner = open(inner_file, "rb").read()
os.remove(inner_file)
info = ('<UsbBootVersionInfo product="Pelvana Synth" version="1.0" architecture="arm64" checksum="%s" '
        'startInstructions-en="Start"/>' % hashlib.md5(inner).hexdigest())
for kind, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)):
    with zipfile.ZipFile(os.path.join(folder, "image-%s.zip" % kind), "w") as image:
        image.writestr("Pelvana.versioninfo.xml", info, compress_type=zipfile.ZIP_DEFLATED)
        image.writestr("bootRestore.zip", inner, compress_type=method, compresslevel=6)
        image.writestr("InstructionsImage.png", b"png")
PYTHON
for kind in stored deflated; do
    cat "$work/image-$kind.zip" > /dev/null
    theirs=$(seconds bash -c "unzip -p '$work/image-$kind.zip' bootRestore.zip | md5sum")
    printf 'unzip -p | md5sum, inner archive %s: %.3f s (goal: ValidateImage/%s no slower)\n' "$kind" "$theirs" \
        "$([ "$kind" = stored ] && echo 0 || echo 1)"
done
export PELVANA_BENCH_IMAGE_STORED="$work/image-stored.zip" PELVANA_BENCH_IMAGE_DEFLATED="$work/image-deflated.zip"

echo "== Object files: write + read of one message against protobuf's SerializeToString + ParseFromArray"
if [ -x "$build/benchmarks/ObjectFileBenchmark" ]; then
    "$build/benchmarks/ObjectFileBenchmark" --benchmark_min_time=0.2 --benchmark_format=json > "$work/objectfile.json"
    python3 - "$work/objectfile.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["benchmarks"]
runs = {run["name"]: run["real_time"] for run in results}
ratios = {run["name"]: run["ratio"] for run in results if "ratio" in run}
for size, label in (("1024", "1 KB"), ("1048576", "1 MB")):
    ref = runs[f"ProtobufSerializeAndParse/{size}"]
    image = runs[f"ObjectFileImageWriteAndRead/{size}"]
    print(f"{label}: object file image {image:.0f} ns, protobuf alone {ref:.0f} ns, time ratio {image / ref:.2f}; "
          f"in turns {ratios[f'ObjectFileAgainstProtobuf/{size}']:.2f} (goal <= 1.20)")
first, last = runs["CollectionItemRead/0"], runs["CollectionItemRead/99999"]
print(f"collection item read: first {first:.0f} ns, 100,000th {last:.0f} ns, ratio {last / first:.2f} (goal: about 1)")
PY
fi

echo "== Modulation sources: GetValueVector over 24 voice vectors against a scalar loop over the 96 voices"
if [ -x "$build/benchmarks/ModulationSourceBenchmark" ]; then
    # Medians of interleaved repetitions: the two sides are close, so drift must not decide.
    "$build/benchmarks/ModulationSourceBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/modulation.json"
    python3 - "$work/modulation.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
tick_ns = 1e9 / 750
for arg, label in (("0", "controller CC 74"), ("1", "aftertouch"), ("2", "Exp.Velocity")):
    ours, ref = runs[f"SourceGetValueVector/{arg}_median"], runs[f"ScalarLoop/{arg}_median"]
    print(f"{label}: sources {ours['real_time']:.1f} ns ({100 * ours['real_time'] / tick_ns:.4f} % of a tick), "
          f"scalar loop {ref['real_time']:.1f} ns, time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.0), "
          f"allocations {int(ours['allocations'])}, differing lanes {int(ours['mismatched_lanes'])}")
PY
fi

echo "== Remote messages: a deep digest of 10,000 objects parsed and serialised on an arena against on the heap"
if [ -x "$build/benchmarks/RemoteMessageArenaBenchmark" ]; then
    "$build/benchmarks/RemoteMessageArenaBenchmark" --benchmark_min_time=0.2 --benchmark_format=json > "$work/remotemessage.json"
    python3 - "$work/remotemessage.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
parse_arena, parse_heap = runs["ParseOnArena"], runs["ParseOnHeap"]
write_arena, write_heap = runs["SerializeFromArena"], runs["SerializeFromHeap"]
print(f"parse: arena {parse_arena / 1e6:.2f} ms, heap {parse_heap / 1e6:.2f} ms, ratio {parse_arena / parse_heap:.2f} (goal <= 0.80)")
print(f"serialise: arena {write_arena / 1e6:.2f} ms, heap {write_heap / 1e6:.2f} ms, ratio {write_arena / write_heap:.2f}")
PY
fi

echo "== Sample bank open: 65,536 samples, read + verify + validate + build, against dd from the page cache and the generated verifier"
if [ -x "$build/benchmarks/SampleBankOpenBenchmark" ]; then
    "$build/benchmarks/SampleBankOpenBenchmark" --benchmark_min_time=0.5 --benchmark_format=json > "$work/bank.json"
    python3 - "$work/bank.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
dd, read, verify = runs["DdFromPageCache"], runs["ReadOnly"], runs["GeneratedVerifierOnly"]
validate, whole = runs["ValidationOnly"], runs["WholeOpen"]
print(f"dd {dd:.2f} ms (with its process start), our read alone {read:.2f} ms, generated verifier {verify:.2f} ms")
print(f"validation {validate:.2f} ms = {validate / verify:.2f} x the verifier (goal <= 1)")
print(f"whole open {whole:.2f} ms = {whole / (read + verify):.2f} x (read + verifier) (goal <= 3), "
      f"{whole / (dd + verify):.2f} x (dd + verifier)")
PY
fi

if [ -x "$build/benchmarks/VoiceModelPatchBenchmark" ]; then
    echo "== Voice model of 100,000 older voice-model patches against protobuf's ParseFromString alone"
    "$build/benchmarks/VoiceModelPatchBenchmark" --benchmark_min_time=0.3 --benchmark_repetitions=7 \
        --benchmark_report_aggregates_only=true --benchmark_format=json > "$work/patches.json"
    python3 - "$work/patches.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["LegacyVoiceModelOfPatch_median"], runs["ProtobufParseFromString_median"]
print(f"medians of 7: parse and legacy-field scan {ours:.2f} ms, ParseFromString alone {ref:.2f} ms, "
      f"time ratio {ours / ref:.2f} (goal <= 1.20)")
PY
fi

echo "== Modulation routings: GetValueWithModulationsInteger over 24 voice vectors against a plain loop over arrays"
if [ -x "$build/benchmarks/ModulationRoutingBenchmark" ]; then
    "$build/benchmarks/ModulationRoutingBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/routing.json"
    python3 - "$work/routing.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
tick_ns = 1e9 / 750
for arg, count in (("0", 0), ("1", 1), ("2", 8), ("3", 31)):
    ours, ref = runs[f"ParameterWithModulations/{arg}_median"], runs[f"PlainLoop/{arg}_median"]
    print(f"{count} routings: parameter {ours['real_time']:.1f} ns ({100 * ours['real_time'] / tick_ns:.4f} % of a tick), "
          f"plain loop {ref['real_time']:.1f} ns, time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 2.0), "
          f"allocations {int(ours['allocations'])}, differing voices {int(ours['mismatched_voices'])}")
PY
fi

echo "== Undoable edits: 10^4 user changes in one transaction against 10^4 internal changes; undo of deleting 100 children against writing and reading their buffers"
if [ -x "$build/benchmarks/UndoActionBenchmark" ]; then
    "$build/benchmarks/UndoActionBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/undo.json"
    python3 - "$work/undo.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
user, internal = runs["UserChangesInOneTransaction_median"], runs["InternalChanges_median"]
undo, direct = runs["UndoOfDeletingChildren_median"], runs["WriteAndReadChildren_median"]
print(f"medians of 7: user changes {user:.1f} us, internal changes {internal:.1f} us, time ratio {user / internal:.2f} (goal <= 3.0)")
print(f"medians of 7: undo of deleting 100 children {undo:.1f} us, writing and reading 100 buffers {direct:.1f} us, "
      f"time ratio {undo / direct:.2f} (goal <= 1.5)")
PY
fi

echo "== MIDI messages: copy + Transposed of 96 note-ons against the same work on std::array<uint8_t, 3>"
if [ -x "$build/benchmarks/MidiMessageBenchmark" ]; then
    "$build/benchmarks/MidiMessageBenchmark" --benchmark_min_time=0.3 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/midi.json"
    python3 - "$work/midi.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["MidiMessageCopyAndTransposed_median"], runs["PlainArrayCopyAndTransposed_median"]
print(f"medians of 9: MidiMessage {ours['cpu_time']:.1f} ns, std::array {ref['cpu_time']:.1f} ns, "
      f"time ratio {ours['cpu_time'] / ref['cpu_time']:.2f} (goal <= 1.5), allocations {int(ours['allocations'])} (goal 0)")
PY
fi

echo "== Shuffled step orders: the pool's fill-and-shuffle of 8 and 64 steps against std::shuffle with std::minstd_rand over a std::vector<int>; one shuffled next step"
if [ -x "$build/benchmarks/StepOrderShuffleBenchmark" ]; then
    "$build/benchmarks/StepOrderShuffleBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/shuffle.json"
    python3 - "$work/shuffle.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
for n in (8, 64):
    ours, theirs = runs[f"PoolFillAndShuffle/{n}_median"], runs[f"StdShuffleMinstd/{n}_median"]
    print(f"medians of 7, {n} steps: pool fill-and-shuffle {ours:.1f} ns, std::shuffle {theirs:.1f} ns, "
          f"time ratio {ours / theirs:.2f} (goal <= 1.5)")
print(f"median of 7: GetNextStepIndex of a shuffled 64-step sequence {runs['ShuffledNextStep_median']:.1f} ns per call")
PY
fi

echo "== Step changes: GetNextNonSkippableStep over 64 steps with probabilities against a plain array step sequencer with the same draws; 96 voices x 7 lanes changing step on one tick"
if [ -x "$build/benchmarks/StepListBenchmark" ]; then
    "$build/benchmarks/StepListBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/steplist.json"
    python3 - "$work/steplist.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, theirs = runs["NextNonSkippableStep_median"], runs["ArrayStepSequencerNext_median"]
print(f"medians of 7: GetNextNonSkippableStep {ours:.1f} ns, array step sequencer {theirs:.1f} ns, "
      f"time ratio {ours / theirs:.2f} (goal <= 10)")
tick = runs["NinetySixVoicesSevenLanesOneTick_median"]
print(f"median of 7: 96 voices x 7 lanes changing step {tick:.1f} us, {tick / 1333.3 * 100:.1f} % of the "
      f"1.333 ms sub-rate tick (goal <= 10 %)")
PY
fi

echo "== Patch voice numbers: 128 voices of one patch take and give back a number, ProgramPatchBase's bit set against a linear scan of a bool array"
if [ -x "$build/benchmarks/PatchVoiceNumberBenchmark" ]; then
    "$build/benchmarks/PatchVoiceNumberBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/patchvoicenumbers.json"
    python3 - "$work/patchvoicenumbers.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, theirs = runs["PatchVoiceNumbers_median"], runs["BoolArrayVoiceNumbers_median"]
print(f"medians of 7, a burst of 128: bit set {ours['real_time']:.0f} ns, bool array {theirs['real_time']:.0f} ns, "
      f"time ratio {ours['real_time'] / theirs['real_time']:.2f} (goal <= 0.5); "
      f"heap allocations {ours['allocations']:.0f} (goal 0)")
PY
fi

echo "== Step generator lanes: recall of six value lanes of 64 steps against ParseFromString of the same bytes"
if [ -x "$build/benchmarks/LaneRecallBenchmark" ]; then
    "$build/benchmarks/LaneRecallBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/lanerecall.json"
    python3 - "$work/lanerecall.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, theirs = runs["RecallSixLanes_median"], runs["ParseSixLanes_median"]
print(f"medians of 7: recall of six lanes {ours / 1000:.1f} us, ParseFromString of the same bytes "
      f"{theirs / 1000:.1f} us, time ratio {ours / theirs:.2f} (goal <= 20)")
PY
fi

echo "== Step generator storage: store and recall of a generator (64 timing steps, six 64-step lanes) against protobuf's SerializeToString / ParseFromArray of the same message"
if [ -x "$build/benchmarks/GeneratorStorageBenchmark" ]; then
    "$build/benchmarks/GeneratorStorageBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/generatorstorage.json"
    python3 - "$work/generatorstorage.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
store, serialise = runs["StoreGenerator_median"], runs["SerializeToStringOnly_median"]
recall, parse = runs["RecallGenerator_median"], runs["ParseFromArrayOnly_median"]
print(f"medians of 7: store {store / 1000:.1f} us, SerializeToString {serialise / 1000:.1f} us, "
      f"time ratio {store / serialise:.2f} (goal <= 4; filling the message alone "
      f"{(store - serialise) / serialise:.2f}); recall {recall / 1000:.1f} us, "
      f"ParseFromArray {parse / 1000:.1f} us, time ratio {recall / parse:.2f} (goal <= 25)")
PY
fi

echo "== Step generator timing lane: one voice-tick (Tempo, swing, crossfade, probability) against a plain countdown"
if [ -x "$build/benchmarks/TimingLaneBenchmark" ]; then
    "$build/benchmarks/TimingLaneBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/timinglane.json"
    python3 - "$work/timinglane.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, theirs = runs["TimingLaneTick_median"], runs["CountdownTimerTick_median"]
print(f"medians of 7: timing lane {ours:.1f} ns per voice-tick (goal <= 250), countdown {theirs:.1f} ns, "
      f"time ratio {ours / theirs:.2f} (goal <= 8); 96 voices {96 * ours / 1333333 * 100:.2f} % of a tick")
PY
fi

echo "== Value lanes: a shape-curve read against std::sin of the same phases; one voice-tick of the timing lane with shape, step-sequence, vector and volume lanes"
if [ -x "$build/benchmarks/ValueLaneBenchmark" ]; then
    "$build/benchmarks/ValueLaneBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/valuelane.json"
    python3 - "$work/valuelane.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
read, sin, tick = runs["ShapeTableRead_median"], runs["StdSin_median"], runs["ValueLanesVoiceTick_median"]
print(f"medians of 7: shape-curve read {read:.0f} ns, std::sin {sin:.0f} ns per 4096 phases, "
      f"time ratio {read / sin:.2f} (goal <= 0.5); voice-tick {tick:.1f} ns (goal <= 1000), "
      f"96 voices {96 * tick / 1333333 * 100:.2f} % of a tick")
PY
fi

echo "== Fixed-mod lanes: a step-sequence lane's tick (random mode, Exp glide) against a straightforward one with std::minstd_rand and std::pow"
if [ -x "$build/benchmarks/FixedModLaneBenchmark" ]; then
    "$build/benchmarks/FixedModLaneBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/fixedmodlane.json"
    python3 - "$work/fixedmodlane.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, plain = runs["FixedModLaneTick_median"], runs["StraightforwardGlideTick_median"]
print(f"medians of 7: fixed-mod lane tick {ours:.1f} ns, straightforward {plain:.1f} ns, "
      f"time ratio {ours / plain:.2f} (goal <= 0.5)")
PY
fi

echo "== Pitch lane: the per-tick path with \"Use Shape\" and \"Use Scale\" (table lookup) against the same tick scanning the scale's semitones in floating point"
if [ -x "$build/benchmarks/PitchLaneBenchmark" ]; then
    "$build/benchmarks/PitchLaneBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/pitchlane.json"
    python3 - "$work/pitchlane.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, scan = runs["PitchLaneTick_median"], runs["StraightforwardScanningTick_median"]
table, scanned = runs["OffsetByTable_median"], runs["OffsetByScan_median"]
print(f"medians of 7: pitch lane tick {ours:.1f} ns, scanning tick {scan:.1f} ns, "
      f"time ratio {ours / scan:.2f} (goal <= 0.5); the offsets alone: table {table / 4096:.1f} ns, "
      f"scan {scanned / 4096:.1f} ns, ratio {table / scanned:.2f}")
PY
fi

echo "== Step generator: a step sequencer's voice tick (timing, shape, step-sequence and gate lanes) against an envelope block tick, both of cost 1000"
if [ -x "$build/benchmarks/StepGeneratorBenchmark" ]; then
    "$build/benchmarks/StepGeneratorBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/stepgenerator.json"
    python3 - "$work/stepgenerator.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, eg = runs["StepSequencerVoiceTick_median"], runs["EnvelopeBlockTick_median"]
print(f"medians of 7: step sequencer voice-tick {ours:.1f} ns, envelope block tick {eg:.1f} ns, "
      f"time ratio {ours / eg:.2f} at equal declared cost (goal <= 2)")
PY
fi

echo "== Modulators: one tick of 24 voice vectors, four lanes at a time against a per-lane scalar version"
if [ -x "$build/benchmarks/ModulatorBenchmark" ]; then
    "$build/benchmarks/ModulatorBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/modulator.json"
    python3 - "$work/modulator.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
# Full load: 24 voice vectors x 32 modulators x 750 ticks per second within 10 % of a core.
budget_ns = 0.1e9 / (24 * 32 * 750)
for name, ours, ref in (("trigger test", "TriggerFourLanes", "TriggerPerLane"),
                        ("number generator tick", "GeneratorTick", "GeneratorPerLane")):
    o, r = runs[f"{ours}_median"], runs[f"{ref}_median"]
    per_block, ref_block = o["real_time"] / 24, r["real_time"] / 24
    print(f"{name}: {per_block:.1f} ns per block (budget {budget_ns:.0f} ns at full load), "
          f"per-lane scalar {ref_block:.1f} ns, time ratio {per_block / ref_block:.2f} (goal <= 0.5), "
          f"allocations {int(o['allocations'])}")
PY
fi

echo "== Modulator slots: type change of an active slot against one bare sub-rate round trip; recall of a 32-slot list against ParseFromString of the same bytes"
if [ -x "$build/benchmarks/ModulatorListBenchmark" ]; then
    "$build/benchmarks/ModulatorListBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/modulatorlist.json"
    python3 - "$work/modulatorlist.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
change, trip = runs["ActiveSlotTypeChange_median"], runs["BareTransactionRoundTrip_median"]
recall, parse = runs["RecallThirtyTwoSlots_median"], runs["ParseThirtyTwoSlots_median"]
print(f"medians of 9: type change {change / 1e3:.1f} us, bare round trip {trip / 1e3:.1f} us, "
      f"time ratio {change / trip:.2f} (goal <= 4)")
print(f"recall of 32 slots {recall / 1e3:.1f} us, ParseFromString {parse / 1e3:.1f} us, time ratio {recall / parse:.1f}")
PY
fi

echo "== Modulation processor: a five-process chain (Offset, Scale, Sum, Quantize, Offset) over 24 voice vectors against the same arithmetic inline"
if [ -x "$build/benchmarks/ModulationProcessorBenchmark" ]; then
    "$build/benchmarks/ModulationProcessorBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/processor.json"
    python3 - "$work/processor.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
o, r = runs["ChainThroughProcessor_median"], runs["ChainInline_median"]
per_block, ref_block = o["real_time"] / 24, r["real_time"] / 24
print(f"chain of five: {per_block:.1f} ns per block, inline {ref_block:.1f} ns, "
      f"time ratio {per_block / ref_block:.2f} (goal <= 2), allocations {int(o['allocations'])}")
PY
fi

echo "== LFO: Sine four lanes per lookup against per-lane sinf; LFO tick against a cost-1000 kind"
if [ -x "$build/benchmarks/LfoBenchmark" ]; then
    "$build/benchmarks/LfoBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/lfo.json"
    python3 - "$work/lfo.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
sine, sinf = runs["SineBlock_median"], runs["SinePerLaneSinf_median"]
print(f"Sine: {sine['real_time'] / 24:.1f} ns per block, per-lane sinf {sinf['real_time'] / 24:.1f} ns, "
      f"time ratio {sine['real_time'] / sinf['real_time']:.2f} (goal <= 0.5), allocations {int(sine['allocations'])}")
lfo, gen = runs["LfoTick_median"], runs["GeneratorTickForCost_median"]
measured = lfo["real_time"] / gen["real_time"]
print(f"LFO tick {lfo['real_time'] / 24:.1f} ns per block, number generator {gen['real_time'] / 24:.1f} ns: "
      f"cost ratio {measured:.2f} against the declared 1300/1000 = 1.30 "
      f"(goal within 2x: {measured / 1.3:.2f}), allocations {int(lfo['allocations'])}")
PY
fi

echo "== Smooth process: its coefficients' power of two against libm's exp2f, and a step at a denormal level"
if [ -x "$build/benchmarks/SmoothCoefficientBenchmark" ]; then
    "$build/benchmarks/SmoothCoefficientBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/smooth.json"
    python3 - "$work/smooth.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, four, ref = runs["SmoothCoefficients_median"], runs["SmoothCoefficientsFourLanes_median"], runs["SmoothCoefficientsExp2f_median"]
print(f"attack and decay coefficients of 96 processes: {ours['cpu_time']:.0f} ns (one call per process), "
      f"{four['cpu_time']:.0f} ns (two processes per call), exp2f {ref['cpu_time']:.0f} ns: time ratios "
      f"{ours['cpu_time'] / ref['cpu_time']:.2f} and {four['cpu_time'] / ref['cpu_time']:.2f} (goal <= 0.5)")
print(f"largest relative error against exp2: power of two {ours['max_rel_error_pow2_smooth_range']:.2e} over the "
      f"exponents of 1..7500 ticks, {ours['max_rel_error_pow2_normal_range']:.2e} over -126..0; "
      f"coefficient {ours['max_rel_error_coefficient']:.2e}")
n, d, f = (runs[f"SmoothStep{x}_median"]["cpu_time"] for x in ("NormalLevel", "DenormalLevel", "DenormalLevelFlushed"))
print(f"one Smooth step: normal level {n:.1f} ns, denormal level {d:.1f} ns unflushed, {f:.1f} ns flushed")
PY
fi

echo "== Envelope: one tick of 24 voice vectors, four moving lanes each, against a per-lane scalar version computing the curve with exp2f"
if [ -x "$build/benchmarks/EnvelopeBenchmark" ]; then
    "$build/benchmarks/EnvelopeBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/envelope.json"
    python3 - "$work/envelope.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
for name, ours, ref in (("plain times", "EnvelopeTick", "ScalarExp2fTick"),
                        ("modulated time", "EnvelopeTickModulatedTime", "ScalarExp2fTickModulatedTime")):
    o, r = runs[f"{ours}_median"], runs[f"{ref}_median"]
    per_block, ref_block = o["real_time"] / 24, r["real_time"] / 24
    print(f"{name}: {per_block:.1f} ns per block (full-load budget 174 ns), per-lane exp2f {ref_block:.1f} ns, "
          f"time ratio {per_block / ref_block:.2f} (goal <= 0.5), allocations {int(o['allocations'])}")
PY
fi

echo "== Analog ADSR: one tick of 24 voice vectors, four lanes each in attack, against a per-lane double-precision version with libm's log2 and exp2"
if [ -x "$build/benchmarks/AnalogAdsrBenchmark" ]; then
    "$build/benchmarks/AnalogAdsrBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/analogadsr.json"
    python3 - "$work/analogadsr.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
o, r = runs["AnalogAdsrTick_median"], runs["PerLaneLibmTick_median"]
per_block, ref_block = o["real_time"] / 24, r["real_time"] / 24
print(f"{per_block:.1f} ns per block (full-load budget 174 ns), per-lane libm {ref_block:.1f} ns, "
      f"time ratio {per_block / ref_block:.2f} (goal <= 0.5), allocations {int(o['allocations'])}")
PY
fi

echo "== Key tracking and note table: one tick of 24 voice vectors against a straightforward version"
if [ -x "$build/benchmarks/KeyTrackBenchmark" ]; then
    "$build/benchmarks/KeyTrackBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/keytrack.json"
    python3 - "$work/keytrack.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
for name, ours, ref, ref_name in (
        ("note table tick, notes unchanged", "NoteTableTickUnchanged", "NoteTableReadEveryTick", "reading the entries"),
        ("key-track curve, four lanes", "KeyTrackFourLanes", "KeyTrackPerLane", "per-lane scalar")):
    o, r = runs[f"{ours}_median"], runs[f"{ref}_median"]
    per_block, ref_block = o["real_time"] / 24, r["real_time"] / 24
    print(f"{name}: {per_block:.1f} ns per block, {ref_name} {ref_block:.1f} ns, "
          f"time ratio {per_block / ref_block:.2f} (goal <= 0.5), allocations {int(o['allocations'])}")
PY
fi

echo "== PCM oscillator: ProcessPhaseInc over 24 voice vectors against std::exp2 of each lane's pitch; streaming buffer prepare and free against a mutex-guarded free list"
if [ -x "$build/benchmarks/PcmOscBenchmark" ]; then
    "$build/benchmarks/PcmOscBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/pcmosc.json"
    python3 - "$work/pcmosc.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["ProcessPhaseIncPass_median"], runs["Exp2PhaseIncPass_median"]
steady = runs["ProcessPhaseIncSteadyPass_median"]
print(f"medians of 9: 96 lanes all changed {ours['real_time']:.0f} ns, steady {steady['real_time']:.0f} ns, "
      f"std::exp2 every tick {ref['real_time']:.0f} ns; time ratio changed {ours['real_time'] / ref['real_time']:.2f}, "
      f"steady {steady['real_time'] / ref['real_time']:.2f} (goal <= 0.5), allocations {int(ours['allocations'])}")
ours, ref = runs["StreamingPrepareFreePass_median"], runs["MutexFreeListPass_median"]
print(f"96 buffers prepared and freed {ours['real_time']:.0f} ns, mutex-guarded free list {ref['real_time']:.0f} ns, "
      f"throughput ratio {ref['real_time'] / ours['real_time']:.2f} (goal >= 1.0), allocations {int(ours['allocations'])}")
PY
fi

echo "== Sample lane: a step change on a wave sequencer's voice pair against a bare PcmOsc::WaveSequenceReInitialize with the same overrides (64 per pass)"
if [ -x "$build/benchmarks/SampleLaneBenchmark" ]; then
    "$build/benchmarks/SampleLaneBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/samplelane.json"
    python3 - "$work/samplelane.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["LaneStepChange_median"], runs["BareReInitialize_median"]
print(f"medians of 9: step change {ours['real_time'] / 64:.0f} ns, bare restart {ref['real_time'] / 64:.0f} ns, "
      f"time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.3), allocations {int(ours['allocations'])}")
PY
fi

echo "== Voice-vector costs: re-sorting 24 voice vectors by AdjustVoiceVectorCost against std::multiset erase + insert of the same keys; peak-level table build"
if [ -x "$build/benchmarks/VoiceVectorCostBenchmark" ]; then
    "$build/benchmarks/VoiceVectorCostBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/voicecost.json"
    python3 - "$work/voicecost.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["AdjustVoiceVectorCostPass_median"], runs["MultisetEraseInsertPass_median"]
table = runs["PeakLevelMeterTableBuild_median"]
print(f"medians of 9: 8192 cost changes {ours['real_time'] / 1e3:.1f} us, multiset {ref['real_time'] / 1e3:.1f} us, "
      f"time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.0), allocations {int(ours['allocations'])} "
      f"(multiset {int(ref['allocations'])})")
print(f"peak-level table (32768 entries) built in {table['real_time']:.0f} us")
PY
fi

echo "== Voices: a burst of 96 retriggers and 96 frees against the same burst drawing its random values with std::mt19937 and std::uniform_real_distribution"
if [ -x "$build/benchmarks/VoiceBenchmark" ]; then
    "$build/benchmarks/VoiceBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/voice.json"
    python3 - "$work/voice.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["RetriggerAndFreeBurst_median"], runs["MersenneTwisterBurst_median"]
tick_ns = 1e9 / 750.0
print(f"medians of 9: burst {ours['real_time'] / 1e3:.2f} us, with std::mt19937 {ref['real_time'] / 1e3:.2f} us, "
      f"time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.0), allocations {int(ours['allocations'])} (goal 0)")
print(f"the burst takes {100.0 * ours['real_time'] / tick_ns:.2f} % of one 1.333 ms sub-rate tick (goal <= 5 %)")
PY
fi

echo "== Voice pool: the stealing policy over 96 single-voice clusters in mixed holding states for one voice vector, against estimating all clusters and sorting them once by bucket, pass, estimate and age"
if [ -x "$build/benchmarks/VoicePoolBenchmark" ]; then
    "$build/benchmarks/VoicePoolBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/voicepool.json"
    python3 - "$work/voicepool.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref, free = runs["PolicySteal/real_time_median"], runs["SortAllOnceSteal/real_time_median"], runs["FreeAllVoices/real_time_median"]
tick_ns = 1e9 / 750.0
print(f"medians of 9: policy {ours['real_time'] / 1e3:.2f} us, sorting all once {ref['real_time'] / 1e3:.2f} us, "
      f"time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.0), allocations {int(ours['allocations'])} (goal 0)")
print(f"the policy takes {100.0 * ours['real_time'] / tick_ns:.2f} % of one 1.333 ms sub-rate tick; "
      f"freeing 96 voices {free['real_time'] / 96:.0f} ns per voice")
PY
fi

echo "== Pitch modulation: VoicePitchMod::ProcessSubRate over 24 voice vectors against a scalar loop of the same formula"
if [ -x "$build/benchmarks/PitchModBenchmark" ]; then
    "$build/benchmarks/PitchModBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/pitch.json"
    python3 - "$work/pitch.json" <<'PY'
import json, sys
runs = {run["name"]: run for run in json.load(open(sys.argv[1]))["benchmarks"]}
for arg in ("0", "2"):
    ours, ref = runs[f"VoicePitchModTick/{arg}_median"], runs[f"ScalarPitchLoop/{arg}_median"]
    print(f"{arg} built-in modulations: ProcessSubRate {ours['real_time']:.0f} ns, scalar loop {ref['real_time']:.0f} ns, "
          f"time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.0), allocations {int(ours['allocations'])}, "
          f"differing voices {int(ours['differing voices'])}")
PY
fi

echo "== Bypass effect: BypassEffectDsp::Process of an active slot against memcpy of 512 bytes"
if [ -x "$build/benchmarks/BypassEffectBenchmark" ]; then
    "$build/benchmarks/BypassEffectBenchmark" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/bypass.json"
    python3 - "$work/bypass.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["BypassProcess_median"], runs["Memcpy512_median"]
print(f"medians of 9: bypass {ours:.1f} ns, memcpy {ref:.1f} ns, time ratio {ours / ref:.2f} (goal <= 1.2)")
PY
fi

echo "== Background loader: 1 GiB of 128 KiB ranges through urgent requests against dd bs=8k of the same file"
if [ -x "$build/benchmarks/BackgroundLoaderBenchmark" ]; then
    "$build/benchmarks/BackgroundLoaderBenchmark" --benchmark_format=json > "$work/loader.json"
    python3 - "$work/loader.json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
print(f"loader {run['ours GiB/s']:.2f} GiB/s, dd {run['dd GiB/s']:.2f} GiB/s, throughput ratio "
      f"{run['ours GiB/s'] / run['dd GiB/s']:.2f} (goal >= 0.8), all loaded {int(run['all loaded'])}, "
      f"request-to-loaded latency median {run['latency median us']:.0f} us, p99 {run['latency p99 us']:.0f} us")
PY
fi

echo "== Bank preload: PreloadSampleCache of a 256 MiB preload cache file against dd bs=8k of the same file; use and release of a loaded start cache"
if [ -x "$build/benchmarks/SampleStartCacheBenchmark" ]; then
    "$build/benchmarks/SampleStartCacheBenchmark" --benchmark_format=json > "$work/preload.json"
    python3 - "$work/preload.json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
print(f"preload {run['ours GiB/s']:.2f} GiB/s, dd {run['dd GiB/s']:.2f} GiB/s, throughput ratio "
      f"{run['ours GiB/s'] / run['dd GiB/s']:.2f} (goal >= 0.8; first preload into fresh memory {run['cold GiB/s']:.2f} GiB/s), "
      f"caches built {int(run['preloaded'])}; "
      f"use + release of a loaded cache {run['use release ns']:.0f} ns, allocations {int(run['use allocations'])} (goal 0)")
PY
fi

echo "== Arpeggiator step pitch: 10^6 values to text through its descriptor against snprintf(\"%+.2f\") of the same values"
if [ -x "$build/benchmarks/ArpStepPitchTextBenchmark" ]; then
    "$build/benchmarks/ArpStepPitchTextBenchmark" --benchmark_min_time=0.3 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/arppitch.json"
    python3 - "$work/arppitch.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["ArpStepPitchConvertValueToText_median"], runs["SnprintfSignedTwoDecimals_median"]
print(f"medians of 7: descriptor text {ours:.1f} ms, snprintf {ref:.1f} ms, time ratio {ours / ref:.2f} (goal <= 1.5)")
PY
fi

echo "== Macro modifiers: store and recall of a program's macros with 32 assignable macros against protobuf's Serialize/Parse of the same message"
if [ -x "$build/benchmarks/MacroModifiersBenchmark" ]; then
    "$build/benchmarks/MacroModifiersBenchmark" --benchmark_min_time=0.3 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_format=json > "$work/macros.json"
    python3 - "$work/macros.json" <<'PY'
import json, sys
runs = {run["name"]: run["real_time"] for run in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["ProgramMacroModifiersStoreAndRecall_median"], runs["ProtobufSerializeAndParse_median"]
print(f"medians of 7: store and recall {ours:.2f} us, protobuf serialize and parse {ref:.2f} us, time ratio {ours / ref:.2f} (goal <= 10)")
PY
fi

echo "== Program file: object-file write and read (with recall) of a program with two patches, chord, macros, scales and effect rack against protobuf's SerializeToString / ParseFromArray of the same message"
if [ -x "$build/benchmarks/ProgramFileBenchmark" ]; then
    "$build/benchmarks/ProgramFileBenchmark" --benchmark_min_time=0.3 --benchmark_repetitions=7 \
        --benchmark_report_aggregates_only=true --benchmark_format=json > "$work/programfile.json"
    python3 - "$work/programfile.json" <<'PY'
import json, sys
run = {r["name"]: r for r in json.load(open(sys.argv[1]))["benchmarks"]}["ProgramFileAgainstProtobuf_median"]
print(f"medians of 7 ({run['message_bytes']:.0f}-byte message): write {run['write_us']:.2f} us against serialize "
      f"{run['serialize_us']:.2f} us, ratio {run['write_ratio']:.2f} (goal <= 3); read {run['read_us']:.2f} us "
      f"against parse {run['parse_us']:.2f} us, ratio {run['read_ratio']:.2f} (goal <= 10)")
PY
fi

echo "== Performance: voice count over 16 sounding tracks and a program's unison and chord summary over 4 patches (allocations and locks must be 0); object-file read with recall of a 16-track performance against protobuf's ParseFromArray"
if [ -x "$build/benchmarks/PerformanceBenchmark" ]; then
    "$build/benchmarks/PerformanceBenchmark" --benchmark_min_time=0.3 --benchmark_repetitions=7 \
        --benchmark_report_aggregates_only=true --benchmark_format=json > "$work/performance.json"
    python3 - "$work/performance.json" <<'PY'
import json, sys
runs = {r["name"]: r for r in json.load(open(sys.argv[1]))["benchmarks"]}
for name in ("SoundingVoices", "UnisonAndChord"):
    run = runs[name + "_median"]
    print(f"{name}: {run['real_time']:.1f} {run['time_unit']} per call, allocations {run['allocations']:.0f}, "
          f"locks {run['locks']:.0f} (goal 0 and 0)")
run = runs["PerformanceFileRead_median"]
print(f"medians of 7 ({run['message_bytes']:.0f}-byte message): read with recall {run['read_us']:.2f} us against "
      f"parse {run['parse_us']:.2f} us, ratio {run['read_ratio']:.2f} (goal <= 10)")
PY
fi

echo "== Sound library folder import: 10,000 Program files of 2 KiB into an empty library, then again, against cp -r + md5sum + sqlite3 (10,000 rows, one transaction) + sync"
if [ -x "$build/benchmarks/SoundLibraryFolderImportBenchmark" ]; then
    "$build/benchmarks/SoundLibraryFolderImportBenchmark" --benchmark_format=json > "$work/folderimport.json"
    python3 - "$work/folderimport.json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
first, again, shell = run["first s"], run["again s"], run["shell s"]
print(f"first import {first:.2f} s, again {again:.2f} s, shell {shell:.2f} s, "
      f"ratios {first / shell:.2f} and {again / shell:.2f} (goal <= 2; a negative time is a failed run)")
PY
fi

echo "== Sound library metadata and remap: rating and tag over 10,000 Programs, remap over 5,000 multisample sets (10 % referring), against sqlite3 (one transaction) + cp of the same files + sync"
if [ -x "$build/benchmarks/SoundLibraryMetadataBenchmark" ]; then
    "$build/benchmarks/SoundLibraryMetadataBenchmark" --benchmark_format=json > "$work/metadata.json"
    python3 - "$work/metadata.json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
rating, tag, remap, shell = run["rating s"], run["tag s"], run["remap s"], run["shell s"]
total = rating + tag + remap
print(f"rating {rating:.2f} s, tag {tag:.2f} s, remap {remap:.2f} s ({run['remapped']:.0f} references), "
      f"together {total:.2f} s, shell {shell:.2f} s, ratio {total / shell:.2f} (goal <= 2; a negative time is a failed run)")
PY
fi

for program in "$build"/benchmarks/*Benchmark; do
    [ -x "$program" ] || continue
    [ "$(basename "$program")" = ImageDownloadBenchmark ] && continue  # needs the served file above
    [ "$(basename "$program")" = ObjectFileBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = ModulationSourceBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = ModulationRoutingBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = UndoActionBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = StepOrderShuffleBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = StepListBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = LaneRecallBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = GeneratorStorageBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = TimingLaneBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = ValueLaneBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = PitchLaneBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = StepGeneratorBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = FixedModLaneBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = RemoteMessageArenaBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = SampleBankOpenBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = VoiceModelPatchBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = PatchVoiceNumberBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = MidiMessageBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = ModulatorBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = ModulatorListBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = ModulationProcessorBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = LfoBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = KeyTrackBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = SmoothCoefficientBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = EnvelopeBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = AnalogAdsrBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = VoiceVectorCostBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = VoiceBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = VoicePoolBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = PcmOscBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = SampleLaneBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = PitchModBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = BypassEffectBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = BackgroundLoaderBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = SampleStartCacheBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = ArpStepPitchTextBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = MacroModifiersBenchmark ] && continue  # run with its ratio above
    [ "$(basename "$program")" = ProgramFileBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = PerformanceBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = SoundLibraryFolderImportBenchmark ] && continue  # run with its ratios above
    [ "$(basename "$program")" = SoundLibraryMetadataBenchmark ] && continue  # run with its ratio above
    echo "== $(basename "$program")"
    "$program" --benchmark_min_time=0.2
done
