#!/usr/bin/env bash
# check_exports.sh LIBRARY NAMESPACE MACRO HEADER-DIR
# Fails when the shared LIBRARY exports more than its installed headers declare: a symbol of
# NAMESPACE that belongs to no class or function the headers mark with MACRO, a symbol of any
# other namespace but the standard library's, or a standard-library instantiation over a type
# of NAMESPACE that the headers do not declare (an internal type left visible).
# The allowed names are read from HEADER-DIR/*.h, so a name a header adds is allowed at once.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 LIBRARY NAMESPACE MACRO HEADER-DIR" >&2
  exit 2
fi
lib=$1 ns=$2 macro=$3 headers=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Operator names hold the brackets the next steps strip, so they get plain names first.
ops='s/\(anonymous namespace\)/@anon/g
s/operator<=>/operator@cmp/g
s/operator<<=/operator@shleq/g
s/operator>>=/operator@shreq/g
s/operator<</operator@shl/g
s/operator>>/operator@shr/g
s/operator<=/operator@le/g
s/operator>=/operator@ge/g
s/operator->\*/operator@arrowstar/g
s/operator->/operator@arrow/g
s/operator</operator@lt/g
s/operator>/operator@gt/g
s/operator\(\)/operator@call/g
s/operator\[\]/operator@index/g
s/operator==/operator@eq/g
s/operator!=/operator@ne/g
s/operator\+=/operator@pluseq/g
s/operator-=/operator@minuseq/g
s/operator\*=/operator@stareq/g
s/operator\/=/operator@diveq/g
s/operator%=/operator@modeq/g
s/operator\^=/operator@xoreq/g
s/operator&=/operator@ampeq/g
s/operator\|=/operator@bareq/g
s/operator&&/operator@and/g
s/operator\|\|/operator@or/g
s/operator\+\+/operator@inc/g
s/operator--/operator@dec/g
s/operator\+/operator@plus/g
s/operator-/operator@minus/g
s/operator\*/operator@star/g
s/operator\//operator@div/g
s/operator%/operator@mod/g
s/operator\^/operator@xor/g
s/operator&/operator@amp/g
s/operator\|/operator@bar/g
s/operator~/operator@tilde/g
s/operator!/operator@not/g
s/operator=/operator@assign/g
s/operator,/operator@comma/g
s/operator ([A-Za-z_])/operator@\1/g'
# Then template arguments, parameter lists, ABI tags, lambdas and trailing qualifiers go, which
# leaves the symbol's own qualified name as its last word: "void std::vector<int>::f(int)"
# becomes "void std::vector::f", "typeinfo for a::B" stays "typeinfo for a::B".
strip='s/\[abi:[^]]*\]//g
s/ \[clone [^]]*\]//g
:again
s/<[^<>]*>//g
s/\([^()]*\)//g
t again
s/\{[^{}]*\}//g
s/( const| volatile| &&| &)+$//'

# What the headers declare, relative to NAMESPACE: "export NAME" for each class, struct or
# function marked with MACRO, "type NAME" for every other type declared at namespace level.
# Namespaces are followed by their "namespace X {" and "}  // namespace X" lines.
shopt -s nullglob
files=("$headers"/*.h)
[ ${#files[@]} -gt 0 ] || { echo "no headers in $headers" >&2; exit 2; }
sed -E -e "$ops" "${files[@]}" | awk -v ns="$ns" -v macro="$macro" -v files="${files[*]}" '
  function scope(  s, i) { s = ""; for (i = 1; i <= depth; i++) s = s (i > 1 ? "::" : "") stack[i]; return s }
  function relative(name,  s) {
    s = scope()
    if (s == ns) return name
    if (index(s, ns "::") == 1) return substr(s, length(ns) + 3) "::" name
    return ""
  }
  /^[ \t]*(inline[ \t]+)?namespace([ \t]+[A-Za-z_][A-Za-z0-9_:]*)?[ \t]*\{/ {
    line = $0; sub(/^[ \t]*(inline[ \t]+)?namespace[ \t]*/, "", line); sub(/[ \t]*\{.*/, "", line)
    if (line == "") line = "@anon"
    n = split(line, parts, "::"); for (i = 1; i <= n; i++) stack[++depth] = parts[i]
    next
  }
  /^[ \t]*\}[ \t]*\/\/[ \t]*namespace/ {
    line = $0; sub(/.*namespace[ \t]*/, "", line); sub(/[ \t].*/, "", line)
    n = (line == "") ? 1 : split(line, parts, "::")
    depth -= n
    if (depth < 0) { print "error namespaces do not balance in " FILENAME; exit }
    next
  }
  /^#/ { next }
  $0 ~ "^(class|struct|union|enum)[ \t]" {
    line = $0; sub(/^enum[ \t]+(class|struct)[ \t]+/, "enum ", line)
    n = split(line, w, /[ \t:;{]+/)
    exported = (w[2] == macro)
    name = exported ? w[3] : w[2]
    rel = relative(name)
    if (rel != "" && name ~ /^[A-Za-z_]/) print (exported && w[1] != "enum" ? "export " : "type ") rel
    next
  }
  $0 ~ "^using[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*=" {
    line = $0; sub(/^using[ \t]+/, "", line); sub(/[ \t]*=.*/, "", line)
    rel = relative(line); if (rel != "") print "type " rel
    next
  }
  $0 ~ "^(template[ \t]*<[^>]*>[ \t]*)?" macro "[ \t]" {
    line = $0; sub(/\(.*/, "", line)
    while (gsub(/<[^<>]*>/, "", line)) {}
    n = split(line, w, /[ \t*&]+/)
    rel = relative(w[n]); if (rel != "") print "export " rel
    next
  }
  END { if (depth != 0) print "error namespaces do not balance in " files }
' >"$work/declared"
if grep -q '^error' "$work/declared"; then
  sed -n 's/^error /cannot read the headers: /p' "$work/declared" >&2
  exit 2
fi
exported=$(sed -n "s/^export //p" "$work/declared" | sort -u | wc -l)
[ "$exported" -gt 0 ] || { echo "no $macro declaration found in $headers" >&2; exit 2; }

# The library's defined dynamic symbols, demangled; beside each, the form with plain operator
# names, and the reduced form.
nm -D --defined-only -C "$lib" | cut -d' ' -f3- | sort -u >"$work/symbols"
sed -E -e "$ops" "$work/symbols" >"$work/named"
sed -E -e "$strip" "$work/named" | paste "$work/symbols" "$work/named" - >"$work/rows"

awk -F'\t' -v ns="$ns" -v macro="$macro" '
  # Whether NAME, or a name it is qualified by, is in SET: "Ipc::L::~L" is covered by "Ipc::L".
  function covered(name, set,  n, parts, prefix, i) {
    n = split(name, parts, "::"); prefix = ""
    for (i = 1; i <= n; i++) { prefix = prefix (i > 1 ? "::" : "") parts[i]; if (prefix in set) return 1 }
    return 0
  }
  FNR == NR { if ($0 ~ /^export /) { e = substr($0, 8); api[e] = 1; known[e] = 1 } else known[substr($0, 6)] = 1; next }
  {
    symbol = $1; named = $2; reduced = $3
    n = split(reduced, words, " "); own = words[n]
    why = ""
    if (own ~ /^(std|__gnu_cxx|__cxxabiv1)::/ || own ~ /^(_init|_fini|_edata|_end|__bss_start)$/) {
      # The standard library'\''s instantiations and the linker'\''s markers.
    } else if (index(own, ns "::") == 1) {
      if (!covered(substr(own, length(ns) + 3), api)) why = "of no class or function the headers mark with " macro
    } else {
      why = "outside " ns
    }
    # Every type of the namespace that the symbol names, in template arguments and parameters.
    text = named
    while (why == "" && match(text, ns "::[A-Za-z_@][A-Za-z0-9_@]*(::[A-Za-z_@][A-Za-z0-9_@]*)*")) {
      name = substr(text, RSTART + length(ns) + 2, RLENGTH - length(ns) - 2)
      if (!covered(name, known)) why = "names " ns "::" name ", which the headers do not declare"
      text = substr(text, RSTART + RLENGTH)
    }
    if (why != "") { print "  " (length(symbol) > 240 ? substr(symbol, 1, 240) "..." : symbol); print "      " why; bad++ }
    total++
  }
  END {
    if (bad) { printf "%d of %d exported symbols are not the headers'\'' API\n", bad, total; exit 1 }
    printf "%d exported symbols, all standard-library instantiations or of the headers'\'' API\n", total
  }
' "$work/declared" "$work/rows" >"$work/report" || {
  echo "$lib exports symbols that $headers/*.h do not declare with $macro:"
  cat "$work/report"
  echo "allowed names of $ns: $(sed -n 's/^export //p' "$work/declared" | sort -u | tr '\n' ' ')"
  exit 1
}
echo "$(basename "$lib"): $(cat "$work/report") ($exported names from ${#files[@]} headers)"
