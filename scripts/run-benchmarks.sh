#!/usr/bin/env bash
# Runs the benchmark programs and the comparisons that go with them, and ends with one table:
# each comparison, its figure, its goal, met or missed. Benchmarks need a quiet machine.
#
#   scripts/run-benchmarks.sh [--quick] [BUILD_DIR]
#
# --quick (or PELVANA_BENCH_QUICK=1) runs every comparison as briefly as it can: the shortest
# time per benchmark, two repetitions where medians are read, small generated files. The figures
# are printed but no goal is judged (section titles give the full run's sizes); what it checks is
# that every benchmark the comparisons read still exists under its name and still reports the
# fields they use. CI runs it (scripts/run-tests.sh). Results are read by benchmark name through
# scripts/benchmark_results.py.
set -euo pipefail
quick=${PELVANA_BENCH_QUICK:-0}
if [ "${1:-}" = --quick ]; then
    quick=1
    shift
fi
build=${1:-build}
scripts=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
# The programs' own temporary files go into the work folder too, so the exit trap removes them
# also when a program is killed or crashes.
export TMPDIR="$work"
export PELVANA_BENCH_QUICK=$quick PELVANA_BENCH_TABLE="$work/table.jsonl" PYTHONPATH="$scripts${PYTHONPATH:+:$PYTHONPATH}"
: > "$PELVANA_BENCH_TABLE"

server='' device=''
# Every step runs whatever the one before did: under -e a step that fails here (the server
# already gone, a device not yet mounted) would end the trap and leave the loop device attached
# and the generated files behind.
cleanup() {
    set +e
    [ -n "$server" ] && kill "$server" 2>/dev/null
    if [ -n "$device" ]; then
        # A program still ending (a child of a benchmark killed with it) keeps the volume busy:
        # it is then taken out of the tree at once, so the removal below cannot reach into it,
        # and the detached device goes when its last file closes.
        umount "$device" 2>/dev/null || umount --lazy "$device" 2>/dev/null
        losetup --detach "$device" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Sizes of the generated files: the full run's, or small ones in the quick mode. In the quick
# mode every program and timed command also runs under a time limit far above what it needs
# (seconds), so one that hangs (a load that never completes, a server that stops answering)
# fails CI instead of holding it until its own time-out.
if [ "$quick" = 1 ]; then
    big_mib=32 restore_mib=16 volume_mib=64 validation_blocks=256
    limited=(timeout --kill-after=10 300)
else
    big_mib=1024 restore_mib=512 volume_mib=1200 validation_blocks=8192
    limited=()
fi

# seconds COMMAND...: the wall time of a command. A command that fails fails the caller (in a
# command substitution the shell's -e does not reach inside the function, so it returns here).
seconds() {
    local start end
    start=$(date +%s.%N)
    ${limited[@]+"${limited[@]}"} "$@" >/dev/null || { echo "error: $* failed" >&2; return 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

# record COMPARISON VALUE OP LIMIT [FORMAT]: a row of the final table.
record() { python3 "$scripts/benchmark_results.py" record "$@"; }

# The programs whose results a comparison reads; the rest are run plainly at the end, and those
# of them that failed.
compared=() failed=()

# have PROGRAM: whether the benchmark program was built. The quick mode checks the comparisons,
# so there a missing program is an error.
have() {
    compared+=("$1")
    [ -x "$build/benchmarks/$1" ] && return 0
    if [ "$quick" = 1 ]; then
        echo "error: $build/benchmarks/$1 was not built" >&2
        exit 1
    fi
    echo "skipped: $1 was not built"
    python3 "$scripts/benchmark_results.py" skipped "$1" "not built"
    return 1
}

# run_benchmark PROGRAM OUTPUT ARGUMENTS...: runs a benchmark program with JSON output into
# OUTPUT. The quick mode replaces the time per benchmark with the shortest and the repetitions
# with two (so the medians the comparisons read still exist).
run_benchmark() {
    local program=$1 output=$2 argument arguments=()
    shift 2
    for argument in "$@"; do
        if [ "$quick" = 1 ]; then
            case $argument in
                --benchmark_min_time=*) continue ;;
                --benchmark_repetitions=*) argument=--benchmark_repetitions=2 ;;
            esac
        fi
        arguments+=("$argument")
    done
    [ "$quick" = 1 ] && arguments+=(--benchmark_min_time=0.001)
    ${limited[@]+"${limited[@]}"} "$build/benchmarks/$program" "${arguments[@]}" --benchmark_format=json > "$output" || {
        local status=$?
        echo "error: $program ended with status $status$([ "$status" = 124 ] && echo ': over its time limit')" >&2
        exit "$status"
    }
}

echo "== MD5: md5digest against md5sum on the same $big_mib MiB file"
head -c $((big_mib << 20)) /dev/urandom > "$work/big.bin"
cat "$work/big.bin" > /dev/null
# Three rounds, the side that goes first alternating, and the median of their ratios: one round
# of each read the host's slow moments into the figure (0.88 in one run, 0.96-1.0 in others).
ratios=()
for round in 1 2 3; do
    if [ $((round % 2)) = 1 ]; then
        ours=$(seconds "$build/library/md5/md5digest" "$work/big.bin")
        theirs=$(seconds md5sum "$work/big.bin")
    else
        theirs=$(seconds md5sum "$work/big.bin")
        ours=$(seconds "$build/library/md5/md5digest" "$work/big.bin")
    fi
    ratios+=("$(echo "$theirs / $ours" | bc -l)")
    printf 'round %d: md5digest %.3f s, md5sum %.3f s, throughput ratio %.2f\n' "$round" "$ours" "$theirs" "${ratios[-1]}"
done
ratio=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n 2p)
printf 'median of 3 rounds: throughput ratio %.2f (goal >= 0.90)\n' "$ratio"
record "MD5: md5digest / md5sum throughput" "$ratio" ">=" 0.90
rm -f "$work/big.bin"

echo "== Restore-image download: HttpDownload against curl on the same $big_mib MiB loopback address"
if have ImageDownloadBenchmark; then
    mkdir -p "$work/www"
    head -c $((big_mib << 20)) /dev/urandom > "$work/www/image.zip"
    # The server takes a free port itself and names it once it listens: no port picked here that
    # another process could take first, and no polling (a server that dies names none).
    mkfifo "$work/port"
    python3 -c '
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass
with http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1])) as httpd:
    print(httpd.server_address[1], flush=True)
    sys.stdout.close()
    httpd.serve_forever()' "$work/www" > "$work/port" &
    server=$!
    if ! read -r port < "$work/port" || [ -z "$port" ]; then
        echo "error: the loopback http server did not start" >&2
        exit 1
    fi
    url="http://127.0.0.1:$port/image.zip"
    theirs=$(seconds curl -sf -o /dev/null "$url")
    PELVANA_DOWNLOAD_URL="$url" run_benchmark ImageDownloadBenchmark "$work/download.json"
    python3 - "$work/download.json" "$theirs" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
run, floor = results.single("ImageDownload"), results.single("FreshMemoryFill")["real_time"] / 1000.0
ours, theirs = run["real_time"] / 1000.0, float(sys.argv[2])
print(f"HttpDownload {ours:.3f} s, curl {theirs:.3f} s, throughput ratio {theirs / ours:.2f} (goal >= 0.2), "
      f"peak memory {run['peak_memory_ratio']:.2f} x image size (goal <= 1.20); "
      f"filling 1 GiB of new memory alone takes {floor:.3f} s here")
# The image is kept in memory and curl's copy is not: the ratio follows how fast the host hands
# out new pages (ARCHITECTURE.md, "Benchmark goals").
record("Download: HttpDownload / curl throughput", theirs / ours, ">=", 0.2)
record("Download: peak memory / image size", run["peak_memory_ratio"], "<=", 1.20)
PY
    kill "$server" 2>/dev/null || true
    server=''
    rm -f "$work/www/image.zip"
fi

echo "== Restore: write + verify from the device of 200 files ($restore_mib MiB) onto a loop-mounted volume, against unzip + sync + dropping the files' cached pages + md5sum -c"
restore_volume_comparison() {
    local image="$work/volume.img" mnt="$work/volume/raspberrypi" files="$work/files" fs=vfat
    local total=$((restore_mib << 20))
    mkdir -p "$mnt" "$files"
    truncate -s "${volume_mib}M" "$image"
    mkfs.vfat "$image" >/dev/null
    if ! device=$(losetup --find --show "$image"); then
        device=''
        echo "skipped: no loop device"
        python3 "$scripts/benchmark_results.py" skipped "Restore onto a volume" "no loop device"
        return 0
    fi
    if ! mount -t vfat "$device" "$mnt" 2>/dev/null; then
        fs=ext2
        if ! mkfs.ext2 -q -F "$image" || ! mount -t ext2 "$device" "$mnt"; then
            losetup --detach "$device"
            device=''
            echo "skipped: the loop device cannot be mounted here"
            python3 "$scripts/benchmark_results.py" skipped "Restore onto a volume" "cannot mount"
            return 0
        fi
    fi
    local each=$((total / 200))
    for i in $(seq -w 1 200); do head -c "$each" /dev/urandom > "$files/file$i.bin"; done
    head -c $((total - 200 * each)) /dev/urandom >> "$files/file200.bin"
    (cd "$files" && zip -q -r "$work/inner.zip" . && md5sum -- * > "$work/sums")
    mkdir -p "$work/outer" && mv "$work/inner.zip" "$work/outer/bootRestore.zip"
    (cd "$work/outer" && zip -q -0 "$work/image.zip" bootRestore.zip)
    rm -rf "$files"
    sync

    local ours theirs ratio
    # The image is read into memory first, as the utility holds it; only write + verify is timed.
    ours=$(PELVANA_BENCH_IMAGE="$work/image.zip" PELVANA_BENCH_VOLUME="$mnt" PELVANA_BENCH_DEVICE="$device" \
        ${limited[@]+"${limited[@]}"} "$build/benchmarks/RestoreVolumeBenchmark" 2>/dev/null | sed -n 's/^write+verify seconds: //p')
    if [ -z "$ours" ]; then
        echo "error: RestoreVolumeBenchmark printed no write+verify time" >&2
        exit 1
    fi
    if ! (cd "$mnt" && md5sum --quiet -c "$work/sums"); then
        # The quick check is there to catch a comparison that no longer measures what it says.
        [ "$quick" = 1 ] && { echo "error: the pelvana run left different files" >&2; exit 1; }
        echo "warning: the pelvana run left different files"
    fi
    rm -rf "${mnt:?}"/* && sync
    # Both read the files back from the device: the utility drops each file's cached pages
    # after its sync; here dd's nocache does the same for every file before md5sum reads it.
    theirs=$(seconds bash -c 'unzip -q -o "$1" -d "$2" && sync && \
        find "$2" -type f -exec dd if={} iflag=nocache count=0 status=none \; && \
        cd "$2" && md5sum --quiet -c "$3"' _ "$work/outer/bootRestore.zip" "$mnt" "$work/sums")
    ratio=$(echo "$theirs / $ours" | bc -l)
    printf 'on %s: pelvana %.2f s, unzip+sync+drop+md5sum %.2f s, speed ratio %.2f (goal >= 1.00)\n' \
        "$fs" "$ours" "$theirs" "$ratio"
    record "Restore to $fs: pelvana / unzip+sync+md5sum speed" "$ratio" ">=" 1.00
    umount "$device"; losetup --detach "$device"
    device=''
    rm -f "$image"
}
compared+=(RestoreVolumeBenchmark)
if [ "$(id -u)" -eq 0 ] && [ -x "$build/benchmarks/RestoreVolumeBenchmark" ]; then
    restore_volume_comparison
else
    echo "skipped: needs root (loop device and mount) and the RestoreVolumeBenchmark program"
    python3 "$scripts/benchmark_results.py" skipped "Restore onto a volume" "needs root and RestoreVolumeBenchmark"
fi

echo "== Restore-image validation: $((validation_blocks / 16)) MiB inner archive, stored and deflated, against unzip -p | md5sum; descriptions built to cost work"
python3 - "$work" "$validation_blocks" <<'PYTHON'
import hashlib, os, sys, zipfile
folder, blocks = sys.argv[1], int(sys.argv[2])
half = os.urandom(blocks * 32768)
text = b"restore " * 8192
payload = b"".join(half[(b // 2) * 65536:(b // 2 + 1) * 65536] if b % 2 == 0 else text for b in range(blocks))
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
# Each side is timed three times (the pipe once and ours twice in the quick mode) and its
# median compared: a single run of either, about 1 and 2.5 s, moved the ratio by more than a tenth.
[ "$quick" = 1 ] && validation_runs=1 || validation_runs=3
for kind in stored deflated; do
    cat "$work/image-$kind.zip" > /dev/null
    : > "$work/unzip-$kind.seconds"
    for _ in $(seq "$validation_runs"); do
        seconds bash -c "set -o pipefail; unzip -p '$work/image-$kind.zip' bootRestore.zip | md5sum" >> "$work/unzip-$kind.seconds"
    done
done
if have RestoreImageValidationBenchmark; then
    PELVANA_BENCH_IMAGE_STORED="$work/image-stored.zip" PELVANA_BENCH_IMAGE_DEFLATED="$work/image-deflated.zip" \
        run_benchmark RestoreImageValidationBenchmark "$work/validation.json" --benchmark_filter='^ValidateImage/' \
        --benchmark_min_time=0.5 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    run_benchmark RestoreImageValidationBenchmark "$work/hostile.json" --benchmark_filter='^ValidateHostileDescription/' \
        --benchmark_min_time=0.5
    python3 - "$work/validation.json" "$work/unzip-stored.seconds" "$work/unzip-deflated.seconds" "$work/hostile.json" <<'PY'
import statistics, sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
# The stored image's goal is no slower. The deflated image's validation inflates the inner
# archive twice (the checksum, then every entry's length and CRC against its listing), where the
# pipeline inflates once; both digest on a second core beside the first inflating
# (ARCHITECTURE.md, "Benchmark goals").
for arg, kind, times, goal in (("0", "stored", sys.argv[2], 1.00), ("1", "deflated", sys.argv[3], 1.15)):
    ours = results.median(f"ValidateImage/{arg}").time("s")
    theirs = statistics.median(float(line) for line in open(times) if line.strip())
    print(f"inner archive {kind}: ValidateImage {ours:.3f} s, unzip -p | md5sum {theirs:.3f} s (medians), "
          f"time ratio {ours / theirs:.2f} (goal <= {goal:.2f})")
    record(f"Image validation, {kind}: ValidateImage / unzip -p | md5sum time", ours / theirs, "<=", goal)
results = Results(sys.argv[4])
# Descriptions built to cost work (nesting, entities, 100,000 names or escapes to expand, 90,000
# incompatible products): each validated or refused within 100 ms. The expansion takes one pass; one
# that copied its text again per escape took 0.8 s for the escapes, within the second a test once allowed.
cases = sorted((name for name in results.iterations if name.startswith("ValidateHostileDescription/")),
               key=lambda name: int(name.split("/")[1]))
assert len(cases) == 8, cases
for name in cases:
    run = results.single(name)
    milliseconds = run.time("ms")
    print(f"hostile description, {run['label']}: {milliseconds:.1f} ms (goal <= 100 ms)")
    record(f"Image validation, hostile description ({run['label']}): ms", milliseconds, "<=", 100, "{:.1f}")
PY
fi
rm -f "$work"/image-*.zip

echo "== File system upload: WriteFile of 32 MiB in 64 KiB chunks + Synchronize, against cp of the same file + sync"
if have FileSystemWriteBenchmark; then
    run_benchmark FileSystemWriteBenchmark "$work/filesystemwrite.json"
    python3 - "$work/filesystemwrite.json" <<'PY'
import sys
from benchmark_results import Results, record
run = Results(sys.argv[1]).only()
ours, cp = run["ours s"], run["cp s"]
print(f"chunked WriteFile + Synchronize {ours:.3f} s, cp + sync {cp:.3f} s, ratio {ours / cp:.2f} (goal <= 2)")
record("File system upload: chunked WriteFile / cp + sync", ours / cp, "<=", 2)
PY
fi

echo "== Cancel of a download the server holds (request taken, never answered), at a random point of the wait for the socket"
if have DownloadCancelBenchmark; then
    run_benchmark DownloadCancelBenchmark "$work/downloadcancel.json"
    python3 - "$work/downloadcancel.json" <<'PY'
import sys
from benchmark_results import Results, record
run = Results(sys.argv[1]).only()
print(f"Cancel to Run returned: median {run['median ms']:.1f} ms, slowest {run['max ms']:.1f} ms "
      f"(goal: median < 50 ms; the stream's own wait lasts up to a second), all ended canceled {int(run['all canceled'])}")
if run['all canceled'] != 1:
    sys.exit("error: a cancelled download did not end as canceled")
record("Download cancel while the server holds it: median ms", run['median ms'], "<=", 50, "{:.1f}")
PY
fi

echo "== Texts from outside made to cost work: megabyte versions compared, product lists of 100,000 versions, 1.4 million attributes and 50,000 products with long versions, a tag of 80,000 attributes, a feed nested 40,000 deep"
if have HostileTextBenchmark; then
    run_benchmark HostileTextBenchmark "$work/hostiletext.json" --benchmark_min_time=0.3
    python3 - "$work/hostiletext.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
# Refusals and comparisons within a second; the two whole lists parsed (and sorted) within two.
goals = {"BM_CompareMegabyteVersions": 1000, "BM_ProductListOf100000Versions": 2000,
         "BM_ProductListEntryWithMillionsOfAttributes": 1000, "BM_ProductListLongVersionsOf50000Products": 2000,
         "BM_OutsideXmlTagWith80000Attributes": 1000, "BM_UpdateFeedNested40000Deep": 1000}
for name, goal in goals.items():
    run = results.single(name)
    assert run["time_unit"] == "ms", run["time_unit"]
    print(f"{name[3:]}: {run['real_time']:.1f} ms (goal <= {goal} ms)")
    record(f"Hostile text, {name[3:]}: ms", run['real_time'], "<=", goal, "{:.1f}")
PY
fi

echo "== Object files: write + read of one message against protobuf's SerializeToString + ParseFromArray"
if have ObjectFileBenchmark; then
    # Medians of interleaved repetitions: a 1 KB round trip is short, and the goal close.
    run_benchmark ObjectFileBenchmark "$work/objectfile.json" --benchmark_min_time=0.2 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/objectfile.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
# The 1 KB write checks its own texts and lists before it writes (ARCHITECTURE.md, "Benchmark goals").
for size, label, goal in (("1024", "1 KB", 1.45), ("1048576", "1 MB", 1.20)):
    ref = results.median(f"ProtobufSerializeAndParse/{size}")["real_time"]
    image = results.median(f"ObjectFileImageWriteAndRead/{size}")["real_time"]
    turns = results.median(f"ObjectFileAgainstProtobuf/{size}")["ratio"]
    print(f"medians of 7, {label}: object file image {image:.0f} ns, protobuf alone {ref:.0f} ns, "
          f"time ratio {image / ref:.2f}; in turns {turns:.2f} (goal <= {goal:.2f})")
    record(f"Object file {label}: write+read / protobuf, in turns", turns, "<=", goal)
first, last = results.median("CollectionItemRead/0")["real_time"], results.median("CollectionItemRead/99999")["real_time"]
print(f"collection item read: first {first:.0f} ns, 100,000th {last:.0f} ns, ratio {last / first:.2f} (goal: about 1)")
PY
fi

echo "== Large stored messages: read + store through the object of a 60 MiB program or performance (an unknown field at its top, in a modulator or in a track's common settings; 258,048 modulators repeating their id), of an 8 MiB performance (an unknown field in a step sequencer's lane or step), against protobuf's ParseFromString + SerializeToString; refusal of messages past 262,144 list entries"
if have StoredMessageBenchmark; then
    # One read and store of 60 MiB takes a second or more where fresh pages are slow to map.
    run_benchmark StoredMessageBenchmark "$work/storedmessage.json" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true
    python3 - "$work/storedmessage.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
for name, label in (("ProgramReadAndStoreLarge/0", "program, at its top"),
                    ("PerformanceReadAndStoreLarge/1", "performance, at its top"),
                    ("PerformanceReadAndStoreLarge/2", "performance, in a modulator"),
                    ("PerformanceReadAndStoreLarge/3", "performance, 258,048 modulators repeating their id"),
                    ("PerformanceReadAndStoreLarge/4", "performance, in a track's common settings"),
                    ("PerformanceReadAndStoreLarge/5", "performance, in a step sequencer's lane"),
                    ("PerformanceReadAndStoreLarge/6", "performance, in a step of a lane")):
    run = results.median(name)
    print(f"medians of 5, {run['message_mib']:.0f} MiB {label}: read + store {run['ours_ms']:.1f} ms, "
          f"protobuf {run['protobuf_ms']:.1f} ms, time ratio {run['ratio']:.2f} (goal <= 3); peak memory beyond "
          f"the bytes {run['peak_beyond_bytes']:.2f} x the message (goal <= 2)")
    record(f"Large message, {label}: read + store / protobuf parse + serialize", run['ratio'], "<=", 3)
    record(f"Large message, {label}: peak memory beyond the bytes / size", run['peak_beyond_bytes'], "<=", 2)
for arg, label in (("0", "262,145 unknown fields of a program"), ("1", "262,145 modulators in 64 tracks' programs"),
                   ("2", "2,621,440 entries of a program's lists three deep"),
                   ("3", "262,144 modulators in 64 tracks' programs, each repeating its id 120 times"),
                   ("4", "262,144 modulators in 64 tracks' programs, each repeating its id 80 times in two bytes"),
                   ("5", "262,144 modulators in 64 tracks' programs, each repeating its id 60 times in three bytes"),
                   ("6", "262,144 modulators in 64 tracks, their common settings repeating a field of a two-byte tag"),
                   ("7", "262,144 modulators repeating ids of one to ten bytes at random"),
                   ("8", "262,144 modulators repeating ids of one byte and of two in turn"),
                   ("9", "262,144 modulators repeating ids of one or two bytes at random"),
                   ("10", "262,144 modulators repeating ids of one byte and of two in turn every 12 bytes")):
    run = results.median(f"RefusalPastTheEntryLimit/{arg}")
    ms = run.time("ms")
    print(f"medians of 5: refusal of {label} ({run['message_kib']:.0f} KiB) {ms:.2f} ms (goal <= 20)")
    record(f"Refusal past the entry limit, {label}: ms", ms, "<=", 20)
# Numbers of random widths with texts among them: the texts of one tag are taken out of the
# 64-byte step's masks all at once, but finding each text's bytes still costs branches the
# processor cannot foresee, so these are not yet within 20 ms (18-24 and 24-31 ms; 19-25 and
# 34-39 ms when each text had the rest of its block read again); their goals catch a change for
# the worse (34-54 and 109-149 ms when each text ended the step). Ids whose last byte is the
# name's tag: 19-28 and 32-45 ms, read by the parities of the bytes before each name once a
# block has such a byte (52-68 and 70-87 ms when every such byte was first taken for a name's);
# a name before every id, one id in 60 ending in its tag: 48-64 ms.
for arg, label, goal in (("11", "262,144 modulators repeating ids of one to ten bytes, an empty name before one in 20", 50),
                         ("12", "262,144 modulators repeating ids of one to ten bytes, a name before one in 20", 50),
                         ("13", "262,144 modulators repeating ids of one to ten bytes, a name before one in 4", 100),
                         ("14", "262,144 modulators repeating ids of one to ten bytes ending in the name's tag, an empty name before one in 20", 40),
                         ("15", "262,144 modulators repeating ids of one to ten bytes ending in the name's tag, a name before one in 4", 60),
                         ("16", "262,144 modulators repeating ids of one to three bytes, each after a name, one in 60 ending in the name's tag", 100)):
    run = results.median(f"RefusalPastTheEntryLimit/{arg}")
    ms = run.time("ms")
    print(f"medians of 5: refusal of {label} ({run['message_kib']:.0f} KiB) {ms:.2f} ms (goal <= {goal})")
    record(f"Refusal past the entry limit, {label}: ms", ms, "<=", goal)
PY
fi

echo "== Modulation sources: GetValueVector over 24 voice vectors against a scalar loop over the 96 voices"
if have ModulationSourceBenchmark; then
    # Medians of interleaved repetitions: the two sides are close, so drift must not decide.
    run_benchmark ModulationSourceBenchmark "$work/modulation.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/modulation.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
tick_ns = 1e9 / 750
for arg, label in (("0", "controller CC 74"), ("1", "aftertouch"), ("2", "Exp.Velocity")):
    ours, ref = results.median(f"SourceGetValueVector/{arg}"), results.median(f"ScalarLoop/{arg}")
    print(f"{label}: sources {ours['real_time']:.1f} ns ({100 * ours['real_time'] / tick_ns:.4f} % of a tick), "
          f"scalar loop {ref['real_time']:.1f} ns, time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.0), "
          f"allocations {int(ours['allocations'])}, differing lanes {int(ours['mismatched_lanes'])}")
    record(f"Modulation source {label}: sources / scalar loop", ours['real_time'] / ref['real_time'], "<=", 1.0)
PY
fi

echo "== Remote messages: a deep digest of 10,000 objects parsed and serialised on an arena against on the heap"
if have RemoteMessageArenaBenchmark; then
    run_benchmark RemoteMessageArenaBenchmark "$work/remotemessage.json" --benchmark_min_time=0.2
    python3 - "$work/remotemessage.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
parse_arena, parse_heap = results.single("ParseOnArena")["real_time"], results.single("ParseOnHeap")["real_time"]
write_arena, write_heap = results.single("SerializeFromArena")["real_time"], results.single("SerializeFromHeap")["real_time"]
print(f"parse: arena {parse_arena / 1e6:.2f} ms, heap {parse_heap / 1e6:.2f} ms, ratio {parse_arena / parse_heap:.2f} (goal <= 0.80)")
record("Remote messages: parse on arena / on heap", parse_arena / parse_heap, "<=", 0.80)
print(f"serialise: arena {write_arena / 1e6:.2f} ms, heap {write_heap / 1e6:.2f} ms, ratio {write_arena / write_heap:.2f}")
PY
fi

echo "== Sample bank open: 65,536 samples, read + verify + validate + build, against dd from the page cache (the copy alone) and the generated verifier"
if have SampleBankOpenBenchmark; then
    run_benchmark SampleBankOpenBenchmark "$work/bank.json" --benchmark_min_time=0.5
    python3 - "$work/bank.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
dd, read = results.single("DdFromPageCache").time("ms"), results.single("ReadOnly").time("ms")
verify = results.single("GeneratedVerifierOnly").time("ms")
validate, whole = results.single("ValidationOnly").time("ms"), results.single("WholeOpen").time("ms")
print(f"dd {dd:.2f} ms (the copy alone, as dd reports it), our read alone {read:.2f} ms, generated verifier {verify:.2f} ms")
print(f"validation {validate:.2f} ms = {validate / verify:.2f} x the verifier (goal <= 1)")
record("Bank open: validation / generated verifier", validate / verify, "<=", 1.0)
print(f"whole open {whole:.2f} ms = {whole / (read + verify):.2f} x (read + verifier) (goal <= 3), "
      f"{whole / (dd + verify):.2f} x (dd + verifier)")
record("Bank open: whole open / (read + verifier)", whole / (read + verify), "<=", 3.0)
print(f"minor page faults per open {results.single('WholeOpen')['faults']:.0f}, "
      f"per read alone {results.single('ReadOnly')['faults']:.0f} (memory touched for the first time)")
PY
fi

if have VoiceModelPatchBenchmark; then
    echo "== Voice model of 100,000 older voice-model patches against protobuf's ParseFromString alone"
    run_benchmark VoiceModelPatchBenchmark "$work/patches.json" --benchmark_min_time=0.3 --benchmark_repetitions=7 \
        --benchmark_report_aggregates_only=true
    python3 - "$work/patches.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, ref = results.median("LegacyVoiceModelOfPatch")["real_time"], results.median("ProtobufParseFromString")["real_time"]
print(f"medians of 7: parse and legacy-field scan {ours:.2f} ms, ParseFromString alone {ref:.2f} ms, "
      f"time ratio {ours / ref:.2f} (goal <= 1.20)")
record("Voice model of patches: parse and scan / ParseFromString", ours / ref, "<=", 1.20)
PY
fi

echo "== Modulation routings: GetValueWithModulationsInteger over 24 voice vectors against a plain loop over arrays"
if have ModulationRoutingBenchmark; then
    run_benchmark ModulationRoutingBenchmark "$work/routing.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/routing.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
tick_ns = 1e9 / 750
allocations = 0
for arg, count in (("0", 0), ("1", 1), ("2", 8), ("3", 31)):
    ours, ref = results.median(f"ParameterWithModulations/{arg}"), results.median(f"PlainLoop/{arg}")
    print(f"{count} routings: parameter {ours['real_time']:.1f} ns ({100 * ours['real_time'] / tick_ns:.4f} % of a tick), "
          f"plain loop {ref['real_time']:.1f} ns, time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 2.0), "
          f"allocations {int(ours['allocations'])}, differing voices {int(ours['mismatched_voices'])}")
    record(f"Modulation routings, {count}: parameter / plain loop", ours['real_time'] / ref['real_time'], "<=", 2.0)
    # Sums that differ from the loop's are not the same work: no ratio stands for them.
    if ours['mismatched_voices'] != 0:
        sys.exit(f"error: {count} routings: the parameter's values differ from the plain loop's")
    allocations += ours['allocations']
record("Modulation routings: allocations", allocations, "==", 0, "{:.0f}")
PY
fi

echo "== Undoable edits: 10^4 user changes in one transaction against 10^4 internal changes; undo of deleting 100 children against writing and reading their buffers"
if have UndoActionBenchmark; then
    run_benchmark UndoActionBenchmark "$work/undo.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/undo.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
user, internal = results.median("UserChangesInOneTransaction")["real_time"], results.median("InternalChanges")["real_time"]
undo, direct = results.median("UndoOfDeletingChildren")["real_time"], results.median("WriteAndReadChildren")["real_time"]
print(f"medians of 7: user changes {user:.1f} us, internal changes {internal:.1f} us, time ratio {user / internal:.2f} (goal <= 6.0)")
# Each user change builds its action with the object's path and finds the object again by it,
# as every undoable action does (ARCHITECTURE.md, "Benchmark goals").
record("Undo: user changes / internal changes", user / internal, "<=", 6.0)
print(f"medians of 7: undo of deleting 100 children {undo:.1f} us, writing and reading 100 buffers {direct:.1f} us, "
      f"time ratio {undo / direct:.2f} (goal <= 2.2)")
# The undo builds the 100 children again before it reads them; the reference reads into
# children that exist (ARCHITECTURE.md, "Benchmark goals").
record("Undo: undo of deleting children / write and read", undo / direct, "<=", 2.2)
PY
fi

echo "== MIDI messages: copy + Transposed of 96 note-ons against the same work on std::array<uint8_t, 3>"
if have MidiMessageBenchmark; then
    run_benchmark MidiMessageBenchmark "$work/midi.json" --benchmark_min_time=0.3 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/midi.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, ref = results.median("MidiMessageCopyAndTransposed"), results.median("PlainArrayCopyAndTransposed")
print(f"medians of 9: MidiMessage {ours['cpu_time']:.1f} ns, std::array {ref['cpu_time']:.1f} ns, "
      f"time ratio {ours['cpu_time'] / ref['cpu_time']:.2f} (goal <= 2.0), allocations {int(ours['allocations'])} (goal 0)")
# A message is 16 bytes with its data pointer and count, the triple 3 (ARCHITECTURE.md, "Benchmark goals").
record("MIDI messages: MidiMessage / std::array", ours['cpu_time'] / ref['cpu_time'], "<=", 2.0)
record("MIDI messages: allocations", ours['allocations'], "==", 0, "{:.0f}")
PY
fi

echo "== Shuffled step orders: the pool's fill-and-shuffle of 8 and 64 steps against std::shuffle with std::minstd_rand over a std::vector<int>; one shuffled next step"
if have StepOrderShuffleBenchmark; then
    run_benchmark StepOrderShuffleBenchmark "$work/shuffle.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/shuffle.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
for n in (8, 64):
    ours, theirs = results.median(f"PoolFillAndShuffle/{n}")["real_time"], results.median(f"StdShuffleMinstd/{n}")["real_time"]
    print(f"medians of 7, {n} steps: pool fill-and-shuffle {ours:.1f} ns, std::shuffle {theirs:.1f} ns, "
          f"time ratio {ours / theirs:.2f} (goal <= 1.5)")
    record(f"Step order shuffle, {n} steps: pool / std::shuffle", ours / theirs, "<=", 1.5)
print(f"median of 7: GetNextStepIndex of a shuffled 64-step sequence {results.median('ShuffledNextStep')['real_time']:.1f} ns per call")
PY
fi

echo "== Step changes: GetNextNonSkippableStep over 64 steps with probabilities against a plain array step sequencer with the same draws; 96 voices x 7 lanes changing step on one tick"
if have StepListBenchmark; then
    run_benchmark StepListBenchmark "$work/steplist.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/steplist.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, theirs = results.median("NextNonSkippableStep")["real_time"], results.median("ArrayStepSequencerNext")["real_time"]
print(f"medians of 7: GetNextNonSkippableStep {ours:.1f} ns, array step sequencer {theirs:.1f} ns, "
      f"time ratio {ours / theirs:.2f} (goal <= 10)")
record("Step changes: GetNextNonSkippableStep / array sequencer", ours / theirs, "<=", 10)
tick = results.median("NinetySixVoicesSevenLanesOneTick")["real_time"]
print(f"median of 7: 96 voices x 7 lanes changing step {tick:.1f} us, {tick / 1333.3 * 100:.1f} % of the "
      f"1.333 ms sub-rate tick (goal <= 10 %)")
record("Step changes: 96 voices x 7 lanes, % of a tick", tick / 1333.3 * 100, "<=", 10, "{:.1f}")
PY
fi

echo "== Patch voice numbers: 128 voices of one patch take and give back a number, ProgramPatchBase's bit set against a linear scan of a bool array"
if have PatchVoiceNumberBenchmark; then
    run_benchmark PatchVoiceNumberBenchmark "$work/patchvoicenumbers.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/patchvoicenumbers.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, theirs = results.median("PatchVoiceNumbers"), results.median("BoolArrayVoiceNumbers")
print(f"medians of 7, a burst of 128: bit set {ours['real_time']:.0f} ns, bool array {theirs['real_time']:.0f} ns, "
      f"time ratio {ours['real_time'] / theirs['real_time']:.2f} (goal <= 0.5); "
      f"heap allocations {ours['allocations']:.0f} (goal 0)")
record("Patch voice numbers: bit set / bool array", ours['real_time'] / theirs['real_time'], "<=", 0.5)
record("Patch voice numbers: allocations", ours['allocations'], "==", 0, "{:.0f}")
PY
fi

echo "== Step generator lanes: recall of six value lanes of 64 steps against ParseFromString of the same bytes"
if have LaneRecallBenchmark; then
    run_benchmark LaneRecallBenchmark "$work/lanerecall.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/lanerecall.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, theirs = results.median("RecallSixLanes")["real_time"], results.median("ParseSixLanes")["real_time"]
print(f"medians of 7: recall of six lanes {ours / 1000:.1f} us, ParseFromString of the same bytes "
      f"{theirs / 1000:.1f} us, time ratio {ours / theirs:.2f} (goal <= 25)")
# Recall builds the lanes' steps and parameters on the edit side (ARCHITECTURE.md, "Benchmark goals").
record("Lane recall: six lanes / ParseFromString", ours / theirs, "<=", 25)
PY
fi

echo "== Step generator storage: store and recall of a generator (64 timing steps, six 64-step lanes) against protobuf's SerializeToString / ParseFromArray of the same message"
if have GeneratorStorageBenchmark; then
    run_benchmark GeneratorStorageBenchmark "$work/generatorstorage.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/generatorstorage.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
store, serialise = results.median("StoreGenerator")["real_time"], results.median("SerializeToStringOnly")["real_time"]
recall, parse = results.median("RecallGenerator")["real_time"], results.median("ParseFromArrayOnly")["real_time"]
print(f"medians of 7: store {store / 1000:.1f} us, SerializeToString {serialise / 1000:.1f} us, "
      f"time ratio {store / serialise:.2f} (goal <= 6.5; filling the message alone "
      f"{(store - serialise) / serialise:.2f}); recall {recall / 1000:.1f} us, "
      f"ParseFromArray {parse / 1000:.1f} us, time ratio {recall / parse:.2f} (goal <= 25)")
# Filling the message from the live generator is most of a store (ARCHITECTURE.md, "Benchmark goals").
record("Generator storage: store / SerializeToString", store / serialise, "<=", 6.5)
record("Generator storage: recall / ParseFromArray", recall / parse, "<=", 25)
PY
fi

echo "== Step generator timing lane: one voice-tick (Tempo, swing, crossfade, probability) against a plain countdown"
if have TimingLaneBenchmark; then
    run_benchmark TimingLaneBenchmark "$work/timinglane.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/timinglane.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, theirs = results.median("TimingLaneTick")["real_time"], results.median("CountdownTimerTick")["real_time"]
print(f"medians of 7: timing lane {ours:.1f} ns per voice-tick (goal <= 250), countdown {theirs:.1f} ns, "
      f"time ratio {ours / theirs:.2f} (goal <= 10); 96 voices {96 * ours / 1333333 * 100:.2f} % of a tick")
record("Timing lane: ns per voice-tick", ours, "<=", 250, "{:.1f}")
# The lane's tick slows with what the rest of the machine does, the countdown's one chain of
# additions does not (ARCHITECTURE.md, "Benchmark goals").
record("Timing lane: timing lane / countdown", ours / theirs, "<=", 10)
PY
fi

echo "== Value lanes: a shape-curve read against std::sin of the same phases; one voice-tick of the timing lane with shape, step-sequence, vector and volume lanes"
if have ValueLaneBenchmark; then
    run_benchmark ValueLaneBenchmark "$work/valuelane.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/valuelane.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
read, sin, tick = results.median("ShapeTableRead")["real_time"], results.median("StdSin")["real_time"], results.median("ValueLanesVoiceTick")["real_time"]
print(f"medians of 7: shape-curve read {read:.0f} ns, std::sin {sin:.0f} ns per 4096 phases, "
      f"time ratio {read / sin:.2f} (goal <= 0.5); voice-tick {tick:.1f} ns (goal <= 1000), "
      f"96 voices {96 * tick / 1333333 * 100:.2f} % of a tick")
record("Value lanes: shape-curve read / std::sin", read / sin, "<=", 0.5)
record("Value lanes: ns per voice-tick", tick, "<=", 1000, "{:.1f}")
PY
fi

echo "== Fixed-mod lanes: a step-sequence lane's tick (random mode, Exp glide) against a straightforward one with std::minstd_rand and std::pow"
if have FixedModLaneBenchmark; then
    run_benchmark FixedModLaneBenchmark "$work/fixedmodlane.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/fixedmodlane.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, plain = results.median("FixedModLaneTick")["real_time"], results.median("StraightforwardGlideTick")["real_time"]
print(f"medians of 7: fixed-mod lane tick {ours:.1f} ns, straightforward {plain:.1f} ns, "
      f"time ratio {ours / plain:.2f} (goal <= 1.0)")
# Both ticks take the same step, position and rest look-ups, most of either (ARCHITECTURE.md, "Benchmark goals").
record("Fixed-mod lane: tick / straightforward", ours / plain, "<=", 1.0)
PY
fi

echo "== Pitch lane: the per-tick path with \"Use Shape\" and \"Use Scale\" (table lookup) against the same tick scanning the scale's semitones in floating point"
if have PitchLaneBenchmark; then
    run_benchmark PitchLaneBenchmark "$work/pitchlane.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/pitchlane.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, scan = results.median("PitchLaneTick")["real_time"], results.median("StraightforwardScanningTick")["real_time"]
table, scanned = results.median("OffsetByTable")["real_time"], results.median("OffsetByScan")["real_time"]
print(f"medians of 7: pitch lane tick {ours:.1f} ns, scanning tick {scan:.1f} ns, "
      f"time ratio {ours / scan:.2f} (goal <= 0.6); the offsets alone: table {table / 4096:.1f} ns, "
      f"scan {scanned / 4096:.1f} ns, ratio {table / scanned:.2f}")
# The rest of the tick, beside the offset, is the same on both sides (ARCHITECTURE.md, "Benchmark goals").
record("Pitch lane: tick / scanning tick", ours / scan, "<=", 0.6)
PY
fi

echo "== Step generator: a step sequencer's voice tick (timing, shape, step-sequence and gate lanes) against an envelope block tick, both of cost 1000"
if have StepGeneratorBenchmark; then
    run_benchmark StepGeneratorBenchmark "$work/stepgenerator.json" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/stepgenerator.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, eg = results.median("StepSequencerVoiceTick")["real_time"], results.median("EnvelopeBlockTick")["real_time"]
print(f"medians of 7: step sequencer voice-tick {ours:.1f} ns, envelope block tick {eg:.1f} ns, "
      f"time ratio {ours / eg:.2f} at equal declared cost (goal <= 2)")
record("Step generator: voice-tick / envelope block tick", ours / eg, "<=", 2)
PY
fi

echo "== Modulators: one tick of 24 voice vectors, four lanes at a time against a per-lane scalar version"
if have ModulatorBenchmark; then
    run_benchmark ModulatorBenchmark "$work/modulator.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/modulator.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
# Full load: 24 voice vectors x 32 modulators x 750 ticks per second within 10 % of a core.
budget_ns = 0.1e9 / (24 * 32 * 750)
for name, ours, ref in (("trigger test", "TriggerFourLanes", "TriggerPerLane"),
                        ("number generator tick", "GeneratorTick", "GeneratorPerLane")):
    o, r = results.median(f"{ours}"), results.median(f"{ref}")
    per_block, ref_block = o["real_time"] / 24, r["real_time"] / 24
    print(f"{name}: {per_block:.1f} ns per block (budget {budget_ns:.0f} ns at full load), "
          f"per-lane scalar {ref_block:.1f} ns, time ratio {per_block / ref_block:.2f} (goal <= 0.5), "
          f"allocations {int(o['allocations'])}")
    record(f"Modulators, {name}: four lanes / per lane", per_block / ref_block, "<=", 0.5)
PY
fi

echo "== Modulator slots: type change of an active slot (engine-like root, and a root that asks for pauses) against one bare sub-rate round trip; recall of a 32-slot list (29 to 32 slots change their kind; and 32 number generators recalled unchanged) into the running engine and with its threads stopped against ParseFromString of the same bytes; a program of 8 patches with 8 modulators each"
if have ModulatorListBenchmark; then
    run_benchmark ModulatorListBenchmark "$work/modulatorlist.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/modulatorlist.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
change, trip = results.median("ActiveSlotTypeChange").time("ns"), results.median("BareTransactionRoundTrip").time("ns")
engine_change = results.median("ActiveSlotTypeChangeEngineRoot").time("ns")
recall, parse = results.median("RecallThirtyTwoSlots").time("ns"), results.median("ParseThirtyTwoSlots").time("ns")
stopped = results.median("RecallThirtyTwoSlotsStopped").time("ns")
program = results.median("RecallProgramOfEightPatches").time("ns")
print(f"medians of 9: type change under a root that edits without pause (as the engine's do) {engine_change / 1e3:.1f} us, "
      f"under one that asks for pauses {change / 1e3:.1f} us, bare round trip {trip / 1e3:.1f} us, "
      f"time ratios {engine_change / trip:.2f} (goal <= 1.5) and {change / trip:.2f} (pause and resume, goal <= 2.5)")
record("Modulator slots: type change / bare round trip", engine_change / trip, "<=", 1.5)
record("Modulator slots: type change, pausing root / bare round trip", change / trip, "<=", 2.5)
# Into the running engine the recall waits for no tick (only for the end of one under way), so
# the figure is close to the work alone, as with the threads stopped; the round-trip count
# shows it.
print(f"recall of 32 slots into the running engine {recall / 1e3:.1f} us ({recall / trip:.2f} bare round trips), "
      f"with the threads stopped {stopped / 1e3:.1f} us, ParseFromString {parse / 1e3:.1f} us, "
      f"time ratios {recall / parse:.1f} and {stopped / parse:.1f} (goal <= 25)")
record("Modulator slots: recall of 32 (running) / ParseFromString", recall / parse, "<=", 25, "{:.1f}")
record("Modulator slots: recall of 32 (threads stopped) / ParseFromString", stopped / parse, "<=", 25, "{:.1f}")
# The same goal for small messages that change no kind (the content this comparison had
# first): the parse is short, so any wait for the tick would weigh far more.
same, same_stopped = (results.median("RecallThirtyTwoNumberGenerators").time("ns"),
                      results.median("RecallThirtyTwoNumberGeneratorsStopped").time("ns"))
same_parse = results.median("ParseThirtyTwoNumberGenerators").time("ns")
print(f"recall of 32 number generators (no kind changes) into the running engine {same / 1e3:.1f} us, "
      f"with the threads stopped {same_stopped / 1e3:.1f} us, ParseFromString {same_parse / 1e3:.1f} us, "
      f"time ratios {same / same_parse:.1f} and {same_stopped / same_parse:.1f} (goal <= 25)")
record("Modulator slots: recall of 32 number generators (running) / ParseFromString", same / same_parse, "<=", 25,
       "{:.1f}")
record("Modulator slots: recall of 32 number generators (threads stopped) / ParseFromString",
       same_stopped / same_parse, "<=", 25, "{:.1f}")
print(f"program of 8 patches with 8 modulators each into the running engine {program / 1e6:.1f} ms (goal <= 50 ms)")
record("Modulator slots: program of 8 x 8 recall, ms", program / 1e6, "<=", 50, "{:.1f}")
PY
fi

echo "== Modulation processor: a five-process chain (Offset, Scale, Sum, Quantize, Offset) over 24 voice vectors against the same arithmetic inline"
if have ModulationProcessorBenchmark; then
    run_benchmark ModulationProcessorBenchmark "$work/processor.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/processor.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
o, r = results.median("ChainThroughProcessor"), results.median("ChainInline")
per_block, ref_block = o["real_time"] / 24, r["real_time"] / 24
print(f"chain of five: {per_block:.1f} ns per block, inline {ref_block:.1f} ns, "
      f"time ratio {per_block / ref_block:.2f} (goal <= 2), allocations {int(o['allocations'])}")
record("Modulation processor: chain / inline", per_block / ref_block, "<=", 2)
PY
fi

echo "== LFO: Sine four lanes per lookup against per-lane sinf; LFO tick against a cost-1000 kind"
if have LfoBenchmark; then
    run_benchmark LfoBenchmark "$work/lfo.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/lfo.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
sine, sinf = results.median("SineBlock"), results.median("SinePerLaneSinf")
print(f"Sine: {sine['real_time'] / 24:.1f} ns per block, per-lane sinf {sinf['real_time'] / 24:.1f} ns, "
      f"time ratio {sine['real_time'] / sinf['real_time']:.2f} (goal <= 0.5), allocations {int(sine['allocations'])}")
record("LFO: Sine block / per-lane sinf", sine['real_time'] / sinf['real_time'], "<=", 0.5)
lfo, gen = results.median("LfoTick"), results.median("GeneratorTickForCost")
measured = lfo["real_time"] / gen["real_time"]
print(f"LFO tick {lfo['real_time'] / 24:.1f} ns per block, number generator {gen['real_time'] / 24:.1f} ns: "
      f"time ratio {measured:.2f} (declared costs 1300/1000 = 1.30; goal <= 16), allocations {int(lfo['allocations'])}")
# The number generator draws only when triggered, so its tick is next to nothing, and nothing
# reads the declared costs yet (ARCHITECTURE.md, "Benchmark goals"): the goal holds the LFO's
# tick within about 1.5 times its cost today.
record("LFO: tick / number-generator tick", measured, "<=", 16)
PY
fi

echo "== Smooth process: its coefficients' power of two against libm's exp2f, and a step at a denormal level"
if have SmoothCoefficientBenchmark; then
    run_benchmark SmoothCoefficientBenchmark "$work/smooth.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/smooth.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, four, ref = results.median("SmoothCoefficients"), results.median("SmoothCoefficientsFourLanes"), results.median("SmoothCoefficientsExp2f")
print(f"attack and decay coefficients of 96 processes: {ours['cpu_time']:.0f} ns (one call per process), "
      f"{four['cpu_time']:.0f} ns (two processes per call), exp2f {ref['cpu_time']:.0f} ns: time ratios "
      f"{ours['cpu_time'] / ref['cpu_time']:.2f} (goal <= 1.5) and {four['cpu_time'] / ref['cpu_time']:.2f} (goal <= 0.82)")
# libm's exp2f is a table look-up of about 2 ns (ARCHITECTURE.md, "Benchmark goals").
record("Smooth coefficients: one per call / exp2f", ours['cpu_time'] / ref['cpu_time'], "<=", 1.5)
record("Smooth coefficients: two per call / exp2f", four['cpu_time'] / ref['cpu_time'], "<=", 0.82)
print(f"largest relative error against exp2: power of two {ours['max_rel_error_pow2_smooth_range']:.2e} over the "
      f"exponents of 1..7500 ticks, {ours['max_rel_error_pow2_normal_range']:.2e} over -126..0; "
      f"coefficient {ours['max_rel_error_coefficient']:.2e}")
n, d, f = (results.median(f"SmoothStep{x}")["cpu_time"] for x in ("NormalLevel", "DenormalLevel", "DenormalLevelFlushed"))
print(f"one Smooth step: normal level {n:.1f} ns, denormal level {d:.1f} ns unflushed, {f:.1f} ns flushed "
      f"(goal: flushed / normal <= 3, a decay to silence keeps its tick time)")
record("Smooth step at a denormal level, flushed / normal level", f / n, "<=", 3)
PY
fi

echo "== Envelope: one tick of 24 voice vectors, four moving lanes each, against a per-lane scalar version computing the curve with exp2f"
if have EnvelopeBenchmark; then
    run_benchmark EnvelopeBenchmark "$work/envelope.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/envelope.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
# The tick runs the whole stage machine, the reference only the curve (ARCHITECTURE.md, "Benchmark goals").
for name, ours, ref, goal in (("plain times", "EnvelopeTick", "ScalarExp2fTick", 1.3),
                              ("modulated time", "EnvelopeTickModulatedTime", "ScalarExp2fTickModulatedTime", 1.0)):
    o, r = results.median(f"{ours}"), results.median(f"{ref}")
    per_block, ref_block = o["real_time"] / 24, r["real_time"] / 24
    print(f"{name}: {per_block:.1f} ns per block (full-load budget 174 ns), per-lane exp2f {ref_block:.1f} ns, "
          f"time ratio {per_block / ref_block:.2f} (goal <= {goal}), allocations {int(o['allocations'])}")
    record(f"Envelope, {name}: tick / per-lane exp2f", per_block / ref_block, "<=", goal)
PY
fi

echo "== Analog ADSR: one tick of 24 voice vectors, four lanes each in attack, against a per-lane double-precision version with libm's log2 and exp2"
if have AnalogAdsrBenchmark; then
    run_benchmark AnalogAdsrBenchmark "$work/analogadsr.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/analogadsr.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
o, r = results.median("AnalogAdsrTick"), results.median("PerLaneLibmTick")
per_block, ref_block = o["real_time"] / 24, r["real_time"] / 24
print(f"{per_block:.1f} ns per block (full-load budget 174 ns), per-lane libm {ref_block:.1f} ns, "
      f"time ratio {per_block / ref_block:.2f} (goal <= 0.5), allocations {int(o['allocations'])}")
record("Analog ADSR: tick / per-lane libm", per_block / ref_block, "<=", 0.5)
PY
fi

echo "== Key tracking and note table: one tick of 24 voice vectors against a straightforward version"
if have KeyTrackBenchmark; then
    run_benchmark KeyTrackBenchmark "$work/keytrack.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/keytrack.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
for name, ours, ref, ref_name in (
        ("note table tick, notes unchanged", "NoteTableTickUnchanged", "NoteTableReadEveryTick", "reading the entries"),
        ("key-track curve, four lanes", "KeyTrackFourLanes", "KeyTrackPerLane", "per-lane scalar")):
    o, r = results.median(f"{ours}"), results.median(f"{ref}")
    per_block, ref_block = o["real_time"] / 24, r["real_time"] / 24
    print(f"{name}: {per_block:.1f} ns per block, {ref_name} {ref_block:.1f} ns, "
          f"time ratio {per_block / ref_block:.2f} (goal <= 0.5), allocations {int(o['allocations'])}")
    record(f"Key tracking, {name}", per_block / ref_block, "<=", 0.5)
PY
fi

echo "== PCM oscillator: ProcessPhaseInc over 24 voice vectors against std::exp2 of each lane's pitch; streaming buffer prepare and free against a mutex-guarded free list"
if have PcmOscBenchmark; then
    run_benchmark PcmOscBenchmark "$work/pcmosc.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/pcmosc.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, ref = results.median("ProcessPhaseIncPass"), results.median("Exp2PhaseIncPass")
steady = results.median("ProcessPhaseIncSteadyPass")
print(f"medians of 9: 96 lanes all changed {ours['real_time']:.0f} ns, steady {steady['real_time']:.0f} ns, "
      f"std::exp2 every tick {ref['real_time']:.0f} ns; time ratio changed {ours['real_time'] / ref['real_time']:.2f}, "
      f"steady {steady['real_time'] / ref['real_time']:.2f} (goal <= 0.6), allocations {int(ours['allocations'])}")
# The steady pass reads and compares every lane's pitch (ARCHITECTURE.md, "Benchmark goals").
record("PCM oscillator: steady ProcessPhaseInc / std::exp2", steady['real_time'] / ref['real_time'], "<=", 0.6)
ours, ref = results.median("StreamingPrepareFreePass"), results.median("MutexFreeListPass")
print(f"96 buffers prepared and freed {ours['real_time']:.0f} ns, mutex-guarded free list {ref['real_time']:.0f} ns, "
      f"throughput ratio {ref['real_time'] / ours['real_time']:.2f} (goal >= 0.6), allocations {int(ours['allocations'])}")
# One thread, so the mutex is never contended (ARCHITECTURE.md, "Benchmark goals").
record("PCM oscillator: streaming buffers / mutex free list throughput", ref['real_time'] / ours['real_time'], ">=", 0.6)
PY
fi

echo "== Sample lane: a step change on a wave sequencer's voice pair against a bare PcmOsc::WaveSequenceReInitialize with the same overrides (64 per pass)"
if have SampleLaneBenchmark; then
    run_benchmark SampleLaneBenchmark "$work/samplelane.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/samplelane.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, ref = results.median("LaneStepChange"), results.median("BareReInitialize")
print(f"medians of 9: step change {ours['real_time'] / 64:.0f} ns, bare restart {ref['real_time'] / 64:.0f} ns, "
      f"time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.7), allocations {int(ours['allocations'])}")
# A step change, not a tick: the lane finds its step and fills the overrides (ARCHITECTURE.md, "Benchmark goals").
record("Sample lane: step change / bare restart", ours['real_time'] / ref['real_time'], "<=", 1.7)
PY
fi

echo "== Voice-vector costs: re-sorting 24 voice vectors by AdjustVoiceVectorCost against std::multiset erase + insert of the same keys; peak-level table build"
if have VoiceVectorCostBenchmark; then
    run_benchmark VoiceVectorCostBenchmark "$work/voicecost.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/voicecost.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, ref = results.median("AdjustVoiceVectorCostPass"), results.median("MultisetEraseInsertPass")
table = results.median("PeakLevelMeterTableBuild")
print(f"medians of 9: 8192 cost changes {ours['real_time'] / 1e3:.1f} us, multiset {ref['real_time'] / 1e3:.1f} us, "
      f"time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.0), allocations {int(ours['allocations'])} "
      f"(multiset {int(ref['allocations'])})")
print(f"peak-level table (32768 entries) built in {table['real_time']:.0f} us")
record("Voice-vector costs: AdjustVoiceVectorCost / multiset", ours['real_time'] / ref['real_time'], "<=", 1.0)
PY
fi

echo "== Voices: a burst of 96 retriggers and 96 frees against the same burst drawing its random values with std::mt19937 and std::uniform_real_distribution"
if have VoiceBenchmark; then
    run_benchmark VoiceBenchmark "$work/voice.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/voice.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, ref = results.median("RetriggerAndFreeBurst"), results.median("MersenneTwisterBurst")
tick_ns = 1e9 / 750.0
print(f"medians of 9: burst {ours['real_time'] / 1e3:.2f} us, with std::mt19937 {ref['real_time'] / 1e3:.2f} us, "
      f"time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.0), allocations {int(ours['allocations'])} (goal 0)")
print(f"the burst takes {100.0 * ours['real_time'] / tick_ns:.2f} % of one 1.333 ms sub-rate tick (goal <= 5 %)")
record("Voices: burst / with std::mt19937", ours['real_time'] / ref['real_time'], "<=", 1.0)
record("Voices: allocations", ours['allocations'], "==", 0, "{:.0f}")
record("Voices: burst, % of a tick", 100.0 * ours['real_time'] / tick_ns, "<=", 5)
PY
fi

echo "== Voice pool: the stealing policy over 96 single-voice clusters in mixed holding states for one voice vector, against estimating all clusters and sorting them once by bucket, pass, estimate and age"
if have VoicePoolBenchmark; then
    run_benchmark VoicePoolBenchmark "$work/voicepool.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_filter='^(PolicySteal|SortAllOnceSteal|FreeAllVoices)/'
    python3 - "$work/voicepool.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, ref, free = results.median("PolicySteal"), results.median("SortAllOnceSteal"), results.median("FreeAllVoices")
tick_ns = 1e9 / 750.0
print(f"medians of 9: policy {ours['real_time'] / 1e3:.2f} us, sorting all once {ref['real_time'] / 1e3:.2f} us, "
      f"time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= 1.0), allocations {int(ours['allocations'])} (goal 0)")
print(f"the policy takes {100.0 * ours['real_time'] / tick_ns:.2f} % of one 1.333 ms sub-rate tick; "
      f"freeing 96 voices {free['real_time'] / 96:.0f} ns per voice")
record("Voice pool: policy / sorting all once", ours['real_time'] / ref['real_time'], "<=", 1.0)
record("Voice pool: allocations", ours['allocations'], "==", 0, "{:.0f}")
PY
    run_benchmark VoicePoolBenchmark "$work/voicepoolsoak.json" --benchmark_filter='^SoakSeeds'
    python3 - "$work/voicepoolsoak.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
soak = results.single("SoakSeeds")
print(f"soak: {int(soak['seeds'])} seeds x 1,000,000 random steps ({int(soak['note-ons'])} note-ons) in "
      f"{soak['real_time'] / 1e3:.1f} s; seeds whose books did not balance {int(soak['unbalanced'])} (goal 0)")
record("Voice pool soak: unbalanced seeds", soak['unbalanced'], "==", 0, "{:.0f}")
PY
fi

echo "== Full load: one sub-rate tick of a patch's ADSR, LFO and step sequencer over 96 pool voices (24 vectors) against its 1.333 ms budget, and its growth from 24 voices"
if have FullLoadTickBenchmark; then
    run_benchmark FullLoadTickBenchmark "$work/fullload.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/fullload.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
small, full = results.median("FullLoadTick/24"), results.median("FullLoadTick/96")
tick_ns = 1e9 / 750.0
share = full["real_time"] / tick_ns
print(f"medians of 9: 24 voices {small['real_time'] / 1e3:.2f} us, 96 voices {full['real_time'] / 1e3:.2f} us per tick; "
      f"96 voices take {100.0 * share:.2f} % of one 1.333 ms tick (goal <= 10 %), growth 24 -> 96 voices "
      f"{full['real_time'] / small['real_time']:.2f}x (4x voices), allocations {int(full['allocations'])} (goal 0)")
record("Full load, patch ADSR + LFO + step sequencer on 96 pool voices: tick / 1.333 ms", share, "<=", 0.10, "{:.4f}")
record("Full load, patch ADSR + LFO + step sequencer on 96 pool voices: allocations", full['allocations'], "==", 0, "{:.0f}")
PY
fi

echo "== Pitch modulation: VoicePitchMod::ProcessSubRate over 24 voice vectors against a scalar loop of the same formula"
if have PitchModBenchmark; then
    run_benchmark PitchModBenchmark "$work/pitch.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/pitch.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
# The built-in modulations are evaluated as routings are (ARCHITECTURE.md, "Benchmark goals").
for arg, goal in (("0", 1.1), ("2", 1.5)):
    ours, ref = results.median(f"VoicePitchModTick/{arg}"), results.median(f"ScalarPitchLoop/{arg}")
    print(f"{arg} built-in modulations: ProcessSubRate {ours['real_time']:.0f} ns, scalar loop {ref['real_time']:.0f} ns, "
          f"time ratio {ours['real_time'] / ref['real_time']:.2f} (goal <= {goal}), allocations {int(ours['allocations'])}, "
          f"differing voices {int(ours['differing voices'])}")
    record(f"Pitch modulation, {arg} built-in: ProcessSubRate / scalar loop", ours['real_time'] / ref['real_time'], "<=", goal)
PY
fi

echo "== Bypass effect: BypassEffectDsp::Process of an active slot against memcpy of 512 bytes"
if have BypassEffectBenchmark; then
    run_benchmark BypassEffectBenchmark "$work/bypass.json" --benchmark_min_time=0.1 --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/bypass.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, ref = results.median("BypassProcess")["real_time"], results.median("Memcpy512")["real_time"]
print(f"medians of 9: bypass {ours:.1f} ns, memcpy {ref:.1f} ns, time ratio {ours / ref:.2f} (goal <= 1.5)")
# The bypass is that copy behind the slot's virtual Process; the reference's copy is inlined
# into its loop (ARCHITECTURE.md, "Benchmark goals").
record("Bypass effect: Process / memcpy", ours / ref, "<=", 1.5)
PY
fi

echo "== Background loader: 1 GiB of 128 KiB ranges through urgent requests against dd bs=8k of the same file"
if have BackgroundLoaderBenchmark; then
    run_benchmark BackgroundLoaderBenchmark "$work/loader.json"
    python3 - "$work/loader.json" <<'PY'
import sys
from benchmark_results import Results, record
run = Results(sys.argv[1]).only()
print(f"loader {run['ours GiB/s']:.2f} GiB/s, dd {run['dd GiB/s']:.2f} GiB/s, throughput ratio "
      f"{run['ours GiB/s'] / run['dd GiB/s']:.2f} (goal >= 0.8), all loaded {int(run['all loaded'])}, "
      f"request-to-loaded latency median {run['latency median us']:.0f} us, p99 {run['latency p99 us']:.0f} us")
record("Background loader: throughput / dd", run['ours GiB/s'] / run['dd GiB/s'], ">=", 0.8)
PY
fi

echo "== Bank preload: PreloadSampleCache of a 256 MiB preload cache file against dd bs=8k of the same file; use and release of a loaded start cache"
if have SampleStartCacheBenchmark; then
    run_benchmark SampleStartCacheBenchmark "$work/preload.json"
    python3 - "$work/preload.json" <<'PY'
import sys
from benchmark_results import Results, record
run = Results(sys.argv[1]).only()
print(f"preload {run['ours GiB/s']:.2f} GiB/s, dd {run['dd GiB/s']:.2f} GiB/s, throughput ratio "
      f"{run['ours GiB/s'] / run['dd GiB/s']:.2f} (goal >= 0.8; first preload into fresh memory {run['cold GiB/s']:.2f} GiB/s), "
      f"caches built {int(run['preloaded'])}; "
      f"use + release of a loaded cache {run['use release ns']:.0f} ns, allocations {int(run['use allocations'])} (goal 0)")
record("Bank preload: throughput / dd", run['ours GiB/s'] / run['dd GiB/s'], ">=", 0.8)
record("Bank preload: allocations of use + release", run['use allocations'], "==", 0, "{:.0f}")
PY
fi

echo "== Arpeggiator step pitch: 10^6 values to text through its descriptor against snprintf(\"%+.2f\") of the same values"
if have ArpStepPitchTextBenchmark; then
    run_benchmark ArpStepPitchTextBenchmark "$work/arppitch.json" --benchmark_min_time=0.3 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/arppitch.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, ref = results.median("ArpStepPitchConvertValueToText")["real_time"], results.median("SnprintfSignedTwoDecimals")["real_time"]
print(f"medians of 7: descriptor text {ours:.1f} ms, snprintf {ref:.1f} ms, time ratio {ours / ref:.2f} (goal <= 1.5)")
record("Arpeggiator step pitch text / snprintf", ours / ref, "<=", 1.5)
PY
fi

echo "== Macro modifiers: store and recall of a program's macros with 32 assignable macros against protobuf's Serialize/Parse of the same message"
if have MacroModifiersBenchmark; then
    run_benchmark MacroModifiersBenchmark "$work/macros.json" --benchmark_min_time=0.3 --benchmark_repetitions=7 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    python3 - "$work/macros.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
ours, ref = results.median("ProgramMacroModifiersStoreAndRecall")["real_time"], results.median("ProtobufSerializeAndParse")["real_time"]
print(f"medians of 7: store and recall {ours:.2f} us, protobuf serialize and parse {ref:.2f} us, time ratio {ours / ref:.2f} (goal <= 10)")
record("Macro modifiers: store and recall / protobuf", ours / ref, "<=", 10)
PY
fi

echo "== Program file: object-file write and read (with recall) of a program with two patches, chord, macros, scales and effect rack against protobuf's SerializeToString / ParseFromArray of the same message"
if have ProgramFileBenchmark; then
    run_benchmark ProgramFileBenchmark "$work/programfile.json" --benchmark_min_time=0.3 --benchmark_repetitions=7 \
        --benchmark_report_aggregates_only=true
    python3 - "$work/programfile.json" <<'PY'
import sys
from benchmark_results import Results, record
run = Results(sys.argv[1]).median("ProgramFileAgainstProtobuf")
print(f"medians of 7 ({run['message_bytes']:.0f}-byte message): write {run['write_us']:.2f} us against serialize "
      f"{run['serialize_us']:.2f} us, ratio {run['write_ratio']:.2f} (goal <= 7); read {run['read_us']:.2f} us "
      f"against parse {run['parse_us']:.2f} us, ratio {run['read_ratio']:.2f} (goal <= 10)")
# The write fills the message from the live program before it serializes it; protobuf's figure
# is the serialization of a message already filled (ARCHITECTURE.md, "Benchmark goals").
record("Program file: write / serialize", run['write_ratio'], "<=", 7)
record("Program file: read / parse", run['read_ratio'], "<=", 10)
PY
fi

echo "== Performance: voice count over 16 sounding tracks and a program's unison and chord summary over 4 patches (allocations and locks must be 0); object-file read with recall of a 16-track performance against protobuf's ParseFromArray"
if have PerformanceBenchmark; then
    run_benchmark PerformanceBenchmark "$work/performance.json" --benchmark_min_time=0.3 --benchmark_repetitions=7 \
        --benchmark_report_aggregates_only=true
    python3 - "$work/performance.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
for name in ("SoundingVoices", "UnisonAndChord"):
    run = results.median(name)
    print(f"{name}: {run['real_time']:.1f} {run['time_unit']} per call, allocations {run['allocations']:.0f}, "
          f"locks {run['locks']:.0f} (goal 0 and 0)")
    record(f"Performance, {name}: allocations + locks", run['allocations'] + run['locks'], "==", 0, "{:.0f}")
run = results.median("PerformanceFileRead")
print(f"medians of 7 ({run['message_bytes']:.0f}-byte message): read with recall {run['read_us']:.2f} us against "
      f"parse {run['parse_us']:.2f} us, ratio {run['read_ratio']:.2f} (goal <= 10)")
record("Performance file: read with recall / parse", run['read_ratio'], "<=", 10)
PY
fi

# The sound library comparisons run on a volume of their own (a loop-mounted ext4 image) where
# the script may mount one: a flush of a file system that other programs write to waits for
# their data too, on whichever side of a comparison it falls, and inodes they freed just before
# slow the file creation of the side that runs next. Elsewhere (and in the quick mode) they run
# in the work folder, and the figures carry that noise.
library_tmp="$work"
if [ "$quick" != 1 ] && [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$work/libraryvolume"
    truncate -s 1G "$work/library.img"
    if mkfs.ext4 -q -F -i 8192 -E lazy_itable_init=0,lazy_journal_init=0 "$work/library.img" &&
        device=$(losetup --find --show "$work/library.img"); then
        if mount -t ext4 "$device" "$work/libraryvolume"; then
            library_tmp="$work/libraryvolume"
        else
            losetup --detach "$device"
            device=''
        fi
    else
        device=''
    fi
fi
if [ "$library_tmp" = "$work" ]; then
    echo "(the sound library comparisons run in the work folder, on a file system other programs may write to)"
else
    echo "(the sound library comparisons run on a loop-mounted ext4 volume of their own)"
fi

echo "== Sound library folder import: 10,000 Program files of 2 KiB into an empty library, then again, against cp -r + md5sum + sqlite3 (10,000 rows, one transaction) + sync"
if have SoundLibraryFolderImportBenchmark; then
    TMPDIR="$library_tmp" run_benchmark SoundLibraryFolderImportBenchmark "$work/folderimport.json" \
        --benchmark_filter=BM_ImportFilesFromFolder
    python3 - "$work/folderimport.json" <<'PY'
import sys
from benchmark_results import Results, record
run = Results(sys.argv[1]).only()
first, again, shell = run["first s"], run["again s"], run["shell s"]
print(f"first import {first:.2f} s, again {again:.2f} s, shell {shell:.2f} s, "
      f"ratios {first / shell:.2f} and {again / shell:.2f} (goal <= 2; a negative time is a failed run)")
if min(first, again, shell) < 0:
    sys.exit("error: a side of the folder import comparison failed")
record("Folder import: first / shell", first / shell, "<=", 2)
record("Folder import: again / shell", again / shell, "<=", 2)
PY
    echo "== soundimport of a tree of 3,000 files (Programs, Scales, multisample sets in 30 folders) into an empty library, against cp -r of the tree + sync -f, interleaved in 5 rounds (medians); its peak memory"
    TMPDIR="$library_tmp" run_benchmark SoundLibraryFolderImportBenchmark "$work/soundimporttool.json" \
        --benchmark_filter=SoundImportTool
    python3 - "$work/soundimporttool.json" <<'PY'
import sys
from benchmark_results import Results, record
run = Results(sys.argv[1]).only()
tool, copy, ratio, peak = run["tool s"], run["copy s"], run["ratio"], run["peak MiB"]
print(f"medians: soundimport {tool:.2f} s, cp -r + sync -f {copy:.2f} s, ratio {ratio:.2f} (goal <= 1.5), "
      f"peak memory {peak:.1f} MiB (goal < 64; a negative figure is a failed run)")
if min(tool, copy, ratio) < 0:
    sys.exit("error: a side of the soundimport comparison failed")
record("soundimport folder: tool / cp -r + sync", ratio, "<=", 1.5)
record("soundimport folder: peak memory MiB", peak, "<=", 64, "{:.1f}")
PY
    echo "== Folder import of one file under 1,000 nested folders, with progress (each folder's total from one count of the tree)"
    TMPDIR="$library_tmp" run_benchmark SoundLibraryFolderImportBenchmark "$work/deeptree.json" \
        --benchmark_filter=ImportDeepTree
    python3 - "$work/deeptree.json" <<'PY'
import sys
from benchmark_results import Results, record
seconds = Results(sys.argv[1]).only()["import s"]
print(f"import {seconds:.2f} s (goal < 2; a negative time is a failed run)")
if seconds < 0:
    sys.exit("error: the deep tree import failed")
record("Folder import, 1,000 nested folders: seconds", seconds, "<=", 2)
PY
fi

echo "== Sound library ImportFromBuffers and DuplicateSounds of 1,000 sounds (2 KiB), against writing the same files + one flush, interleaved in 5 rounds (medians); peak memory. DeleteSounds of 3,000 sounds against rm -rf of the same files + sync -f, interleaved in 5 rounds (medians). DeleteSounds of 10,000 rows, once, against sqlite3 + rm + sync (no goal in the table)"
if have SoundLibraryImportBenchmark; then
    # DeleteSounds of 10,000 rows (no goal in the table) only in the full run.
    filter=.
    [ "$quick" = 1 ] && filter='ImportFromBuffers|DuplicateSounds|DeleteSoundsAgainstRemove'
    TMPDIR="$library_tmp" run_benchmark SoundLibraryImportBenchmark "$work/libraryimport.json" --benchmark_filter="$filter"
    python3 - "$work/libraryimport.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
for name, label in (("BM_ImportFromBuffers", "ImportFromBuffers"), ("BM_DuplicateSounds", "DuplicateSounds")):
    run = results.single(name)
    ours, peer, ratio, peak = run["ours s"], run["peer s"], run["ratio"], run["peak MiB"]
    print(f"{label}: medians {ours:.3f} s, files + one flush {peer:.3f} s, ratio {ratio:.2f} (goal <= 2), "
          f"peak memory {peak:.1f} MiB (goal < 64; a negative figure is a failed run)")
    if min(ours, peer, ratio) < 0:
        sys.exit(f"error: a side of the {label} comparison failed")
    record(f"{label} 1,000: library / files + flush", ratio, "<=", 2)
    record(f"{label} 1,000: peak memory MiB", peak, "<=", 64, "{:.1f}")
run = results.single("BM_DeleteSoundsAgainstRemove")
ours, peer, ratio = run["ours s"], run["peer s"], run["ratio"]
print(f"DeleteSounds of 3,000: medians {ours:.3f} s, rm -rf + sync -f {peer:.3f} s, ratio {ratio:.2f} (goal <= 2; "
      "a negative figure is a failed run)")
if min(ours, peer, ratio) < 0:
    sys.exit("error: a side of the DeleteSounds comparison failed")
record("DeleteSounds 3,000: library / rm -rf + sync -f", ratio, "<=", 2)
if "BM_DeleteSounds" in results.iterations:
    print(f"DeleteSounds of 10,000 rows: ratio to the shell {results.single('BM_DeleteSounds')['ratio']:.2f}")
PY
fi

echo "== Sound library metadata and remap: rating and tag over 10,000 Programs, remap over 5,000 multisample sets (10 % referring), against sqlite3 (one transaction) + cp of the same files + sync"
if have SoundLibraryMetadataBenchmark; then
    # Three repetitions, each library side followed by its shell side: medians of each figure
    # and of the ratios (one pass of a side varied by a fifth from run to run).
    TMPDIR="$library_tmp" run_benchmark SoundLibraryMetadataBenchmark "$work/metadata.json" \
        --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    python3 - "$work/metadata.json" <<'PY'
import sys
from benchmark_results import Results, record
results = Results(sys.argv[1])
run = results.median("BM_MetadataAndRemap")
rating, tag, remap, shell, ratio = run["rating s"], run["tag s"], run["remap s"], run["shell s"], run["ratio"]
print(f"medians: rating {rating:.2f} s, tag {tag:.2f} s, remap {remap:.2f} s ({run['remapped']:.0f} references), "
      f"shell {shell:.2f} s, ratio {ratio:.2f} (goal <= 2)")
# A failed pass counts 1 in "failed": a median could hide one of three.
if results.aggregate("BM_MetadataAndRemap", "mean")["failed"] > 0:
    sys.exit("error: a side of the metadata comparison failed")
record("Metadata and remap: together / shell", ratio, "<=", 2)
PY
fi

if [ -n "$device" ]; then
    umount "$device"
    losetup --detach "$device"
    device=''
fi
rm -f "$work/library.img"

# The programs without a comparison print their own figures; the quick mode leaves them out
# (they carry no goal, and some need minutes).
if [ "$quick" = 1 ]; then
    echo "== (quick mode: the benchmark programs without a comparison are not run)"
else
    # One that fails is named after the table, so it does not keep the table from being printed.
    for program in "$build"/benchmarks/*Benchmark; do
        [ -x "$program" ] || continue
        case " ${compared[*]} " in *" $(basename "$program") "*) continue ;; esac
        echo "== $(basename "$program")"
        status=0
        "$program" --benchmark_min_time=0.2 || status=$?
        [ "$status" = 0 ] || failed+=("$(basename "$program") (status $status)")
    done
fi

echo
if [ "$quick" = 1 ]; then
    echo "== Every comparison (quick mode: the figures of the shortest runs, goals not judged)"
else
    echo "== Every comparison"
fi
python3 "$scripts/benchmark_results.py" table
if [ ${#failed[@]} -gt 0 ]; then
    echo "error: these benchmark programs failed: ${failed[*]}" >&2
    exit 1
fi
