#!/bin/sh
# Installs the build into a fresh prefix and checks what the tools install beside the programs:
# each man page renders with man -l, and the bash completion completes both tools.
# installed_pages.sh BUILD [EMULATOR...]: a cross build's programs run under EMULATOR.
set -eu
build=$1
shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for page in man1/vorlu-diag.1:"EXIT STATUS" man8/vorlu-diagd.8:"--catalog"; do
  file=$prefix/share/man/${page%%:*}
  text=$(MANPAGER=cat MANWIDTH=80 man -l "$file" 2>&1)
  case $text in
    *"${page#*:}"*) ;;
    *) echo "man -l $file does not render:"; echo "$text"; exit 1 ;;
  esac
  echo "$text" | grep -q "warning" && { echo "man -l $file warns: $text"; exit 1; }
done
completions=$prefix/share/bash-completion/completions
bash -c '
  . "$1/vorlu-diag"
  COMP_WORDS=(vorlu-diag ru); COMP_CWORD=1; _vorlu_diag; [ "${COMPREPLY[*]}" = run ] || exit 1
  COMP_WORDS=(vorlu-diag run T N --ti); COMP_CWORD=4; _vorlu_diag; [ "${COMPREPLY[*]}" = --timeout ] || exit 2
  COMP_WORDS=(vorlu-diagd --ca); COMP_CWORD=1; _vorlu_diagd; [ "${COMPREPLY[*]}" = --catalog ] || exit 3
' sh "$completions" || { echo "bash completion does not complete (step $?)"; exit 1; }
[ -f "$completions/vorlu-diagd" ]
"$@" "$prefix/bin/vorlu-diag" --version | grep -q "^vorlu-diag [0-9]"
echo "man pages and completion installed and working"
