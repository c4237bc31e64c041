# bash completion for darorod.
# packaging/check_cli_docs.py keeps these lists in step with the program's command table.
# Self-contained: it needs no helpers from the bash-completion package.

_darorod_commands="start stop doctor status help"
_darorod_global_options="--version -h --help"
_darorod_start_options="-h --help --config -c --cloudurl -s --securitytoken -f --foreground --no-foreground
  -l --proxylog --no-proxylog -v --verbose --no-verbose -t --skiptests --no-skiptests --logfile
  -d --disable-proxy-detect --no-disable-proxy-detect -p --disable-pac-proxy --no-disable-pac-proxy
  --bridgeproxyip --bridgeproxyport --outgoingproxyip --outgoingproxyport --outgoingproxyuser
  --outgoingproxypass --outgoingproxyauth -B --blockeddomains -C --bdstatuscode -D --directdomains
  --api-address --ready-file --cacert --tunnel-idle-timeout --api-token-file --allow-hosts --deny-hosts --log-format
  --drain-timeout"
_darorod_stop_options="-h --help -v --verbose --no-verbose -d --disable-proxy-detect --no-disable-proxy-detect"
_darorod_doctor_options="-h --help --config -c --cloudurl -s --securitytoken -d --disable-proxy-detect
  --no-disable-proxy-detect --outgoingproxyip --outgoingproxyport --outgoingproxyuser
  --outgoingproxypass --outgoingproxyauth -v --verbose --no-verbose --cacert --measure --no-measure"
_darorod_status_options="-h --help --api-address --json --no-json --api-token-file"
# Options that take a value in the next argument (or after "=").
_darorod_value_options="--config -c --cloudurl -s --securitytoken --logfile --bridgeproxyip --bridgeproxyport
  --outgoingproxyip --outgoingproxyport --outgoingproxyuser --outgoingproxypass --outgoingproxyauth
  -B --blockeddomains -C --bdstatuscode -D --directdomains --api-address --ready-file --cacert
  --tunnel-idle-timeout --api-token-file --allow-hosts --deny-hosts --log-format --drain-timeout"

_darorod_takes_value() {
  local o
  for o in $_darorod_value_options; do
    [[ $1 == "$o" ]] && return 0
  done
  return 1
}

# Suggestions for the value of option $1, the word being typed being $2.
_darorod_value() {
  case $1 in
    --logfile | --ready-file | --cacert | --config | --api-token-file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$2")) ;;
    -C | --bdstatuscode) COMPREPLY=($(compgen -W "403" -- "$2")) ;;
    --outgoingproxyauth) COMPREPLY=($(compgen -W "basic negotiate ntlm any" -- "$2")) ;;
    --log-format) COMPREPLY=($(compgen -W "text json" -- "$2")) ;;
    *) COMPREPLY=() ;;  # cloud names, secrets and addresses are not guessed
  esac
}

_darorod() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # "--logfile=/tm": bash splits at "=", so the option sits two words back.
  if [[ $cur == "=" ]] && _darorod_takes_value "$prev"; then
    _darorod_value "$prev" ""
    return
  fi
  if [[ $prev == "=" ]] && ((COMP_CWORD > 1)) && _darorod_takes_value "${COMP_WORDS[COMP_CWORD - 2]}"; then
    _darorod_value "${COMP_WORDS[COMP_CWORD - 2]}" "$cur"
    return
  fi

  # The command is the first word after the program name that is not an option.
  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  case $command in
    "")
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$_darorod_global_options" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "$_darorod_commands" -- "$cur"))
      fi
      ;;
    help)
      ((COMP_CWORD == i + 1)) && COMPREPLY=($(compgen -W "start stop doctor status" -- "$cur"))
      ;;
    start | stop | doctor | status)
      if ((COMP_CWORD > i + 1)) && _darorod_takes_value "$prev"; then
        _darorod_value "$prev" "$cur"
        return
      fi
      local options_var="_darorod_${command}_options"
      COMPREPLY=($(compgen -W "${!options_var}" -- "$cur"))
      ;;
  esac
}

complete -F _darorod darorod
