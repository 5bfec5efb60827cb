# Shared by the stage scripts: sourced, not run. Puts the shell at the top of the tree.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
jobs=$(nproc)
stage_start=$SECONDS

# The runtime, integration, tools and stress tests: those whose paths change with the runtime's
# spinning (NARVO_SPIN). nospin.sh checks that it selects every test of those folders.
runtime_filter='^(Connection[A-Za-z]*|Registry|Connector|CrossProcess|Hostile|Rendezvous|FrameDecoder|Hello|ChainTable|ChainId|ThreadPool|EventLoop|ForkGuard|PollSlot|LookoutTurn|WatchedSet|AllocationFailureClient)Test\.'
runtime_filter+='|^(Flow|AllocationFailureFlow|PeerDeath|Tools|BuiltInCatalog|CatalogFile|EngineTest|TotalBoundTest|LogWriter)\.'
runtime_filter+='|^[A-Za-z]+/(NoServer|EntryLines|Unregistered|Handshake|ClientKilled|RunOutcomes|CatalogErrors|EngineEndings|EngineRefusals|RefusedDirectories|ShardedPoolTest|WaitHistoryTest|SlotPollTest|WatchTest|TakenPollTest|ServerChildExitTest|AllocationFailureTest)\.'
runtime_filter+='|^stress\.flow$|^fuzz_replay\.connection$'

# spin_off_here: true where the runtime does not spin unless told to (NARVO_SPIN): on two or
# fewer usable processors, as nproc counts them (SpinningOn, platform/narvo/src/spin.h).
spin_off_here() { [ "$(nproc)" -le 2 ]; }

# build PRESET: configure (quietly) and build one of CMakePresets.json's presets.
build() {
  echo "--- $1: configure and build"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

# elapsed: seconds since the stage started.
elapsed() { echo $((SECONDS - stage_start)); }

# runner PRESET: the words that run a program of PRESET's build: its emulator, none when native.
runner() {
  sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "build/$1/CMakeCache.txt" | tr ';' ' '
}

# machine FILE: the processor an ELF file is built for (its e_machine).
machine() {
  case $(od -An -tu2 -j18 -N2 "$1" | tr -d ' ') in
    3) echo i386;; 40) echo arm;; 62) echo x86-64;; *) echo unknown;;
  esac
}
