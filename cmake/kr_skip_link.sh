#!/bin/sh
# Link launcher of a tree whose benchmarks are only compiled (KR_BENCH_LINK=OFF): instead of
# linking, writes a stand-in program at the link's output that says where to run the benchmark.
out=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-o" ]; then out=$2; fi
  shift
done
[ -n "$out" ] || { echo "kr_skip_link.sh: no -o in the link command" >&2; exit 1; }
cat > "$out" <<'STANDIN'
#!/bin/sh
echo "$(basename "$0"): compiled but not linked in this tree (KR_BENCH_LINK=OFF); run it from a release build" >&2
exit 1
STANDIN
chmod +x "$out"
