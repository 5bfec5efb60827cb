# bash completion of vorlu-diag and vorlu-diagd.

_vorlu_diag() {
  local cur prev command word
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  command=
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case $word in
      run|stop|watch|socket-path|help) command=$word; break ;;
    esac
  done
  case $prev in
    --int|--string|--input|--value|--media|--timeout|--ssh-option) return ;;
    --host) COMPREPLY=($(compgen -A hostname -- "$cur")); return ;;
    --remote-socket) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  case $command in
    "")
      COMPREPLY=($(compgen -W "run stop watch socket-path help --host --ssh-option --remote-socket --help --version" -- "$cur")) ;;
    run)
      COMPREPLY=($(compgen -W "--flag --int --string --input --value --media --timeout --json --help" -- "$cur")) ;;
    stop) COMPREPLY=($(compgen -W "--help" -- "$cur")) ;;
    watch) COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
    socket-path) COMPREPLY=($(compgen -W "--help" -- "$cur")) ;;
    help) COMPREPLY=($(compgen -W "run stop watch socket-path" -- "$cur")) ;;
  esac
}
complete -F _vorlu_diag vorlu-diag

_vorlu_diagd() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  if [ "$prev" = --catalog ]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -W "--catalog --list --help --version" -- "$cur"))
}
complete -F _vorlu_diagd vorlu-diagd
