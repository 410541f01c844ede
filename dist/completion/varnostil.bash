# bash completion for varnostil(1)
_varnostil() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD
    }
    local commands="run check repair scrub protect accept status events gc restore"
    local i sub="" at=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --home) ((i++)) ;;
            -*) ;;
            *) sub=${words[i]}; at=$i; break ;;
        esac
    done
    if [ "$prev" = --home ]; then
        COMPREPLY=($(compgen -d -- "$cur")); return
    fi
    local opts
    case $sub in
        "") COMPREPLY=($(compgen -W "$commands --home --help --version" -- "$cur")); return ;;
        run)
            # After run's own options, the program and its arguments.
            for ((i = at + 1; i < cword; i++)); do
                case ${words[i]} in
                    --eight|--syslog) ;;
                    *) _command_offset $i 2>/dev/null || COMPREPLY=($(compgen -f -- "$cur")); return ;;
                esac
            done
            if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "--eight --syslog --" -- "$cur"))
            else COMPREPLY=($(compgen -c -- "$cur")); fi
            return ;;
        check|repair|protect|accept) opts="-r --recursive --json -j --jobs --home --help" ;;
        scrub) opts="--repair -v --verbose -q --quiet --metrics --files-from -0 --null --json -j --jobs --home --help" ;;
        status) opts="--json --metrics --since --home --help" ;;
        events) opts="--json --since --home --help" ;;
        gc) opts="-n --dry-run -v --verbose --json --home --help" ;;
        restore) opts="--home --help" ;;
        *) return ;;
    esac
    case $prev in
        -j|--jobs|--since) return ;;
        --metrics|--files-from) [ "$sub" = scrub ] && COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    elif [ "$sub" = scrub ] || [ "$sub" = status ] || [ "$sub" = gc ]; then
        COMPREPLY=($(compgen -d -- "$cur"))
    elif [ "$sub" != events ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _varnostil varnostil
