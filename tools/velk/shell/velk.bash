# bash completion for velk. Every candidate comes from velk itself, `velk __complete`:
# its commands and options from its parser, and player paths from the player's names.

# A word as the shell will pass it, for the quoting people type ('...', "...", \x);
# no eval, so a word holding $(...) or backquotes is never run.
_velk_dequote() {
    local word=$1 out= quote= c
    while [[ -n $word ]]; do
        c=${word:0:1}
        word=${word:1}
        if [[ -z $quote ]]; then
            case $c in
                \\) out+=${word:0:1}; word=${word:1} ;;
                \' | \") quote=$c ;;
                *) out+=$c ;;
            esac
        elif [[ $c == "$quote" ]]; then
            quote=
        elif [[ $quote == '"' && $c == \\ && ${word:0:1} == [\"\\\$\`] ]]; then
            out+=${word:0:1}
            word=${word:1}
        else
            out+=$c
        fi
    done
    printf '%s' "$out"
}

_velk() {
    local cur words cword
    if declare -F _init_completion >/dev/null; then
        # VID:PID and --image=FILE stay one word.
        _init_completion -n =: || return
    else
        # bash alone splits at '=' and ':'; join the pieces again.
        local i j=-1 glue= piece
        words=()
        cword=0
        for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
            piece=${COMP_WORDS[i]}
            if [[ -n $glue || ($piece == [=:] && $j -ge 0) ]]; then
                words[j]+=$piece
                if [[ $piece == [=:] ]]; then glue=1; else glue=; fi
            else
                words[++j]=$piece
            fi
            ((i == COMP_CWORD)) && cword=$j
        done
        cur=${words[cword]}
    fi

    local velk
    velk=$(_velk_dequote "${words[0]}")
    [[ $velk == "~/"* ]] && velk=$HOME/${velk#"~/"}
    local -a typed=()
    local i
    for ((i = 1; i < cword; i++)); do typed+=("$(_velk_dequote "${words[i]}")"); done
    typed+=("$(_velk_dequote "$cur")")

    local -a lines=()
    mapfile -t lines < <("$velk" __complete -- "${typed[@]}" 2>/dev/null)

    COMPREPLY=()
    local line host=
    local -a paths=()
    for line in "${lines[@]}"; do
        case $line in
            :files | :dirs) host=${line#:} ;;
            *$'\t'*) COMPREPLY+=("${line%%$'\t'*}") ;;
            *) paths+=("$line") ;;
        esac
    done
    if ((${#paths[@]} == 0)); then
        [[ -n $host ]] && _velk_host_paths "$host" "${typed[-1]}"
        return 0
    fi
    # Where a player path or a host path may come, both are offered.
    if [[ -n $host ]]; then
        local -a found=()
        local f
        mapfile -t found < <(compgen "-${host:0:1}" -- "${typed[-1]}")
        for f in "${found[@]}"; do
            [[ -d $f ]] && f+=/
            paths+=("$f")
        done
    fi
    _velk_insert_paths "${paths[@]}"
}

# Host paths alone: bash-completion's own, which knows tildes and quoting.
_velk_host_paths() {
    if declare -F _filedir >/dev/null; then
        if [[ $1 == dirs ]]; then _filedir -d; else _filedir; fi
        return
    fi
    local -a found=()
    mapfile -t found < <(compgen "-${1:0:1}" -- "$2")
    COMPREPLY+=("${found[@]}")
    compopt -o filenames 2>/dev/null
}

# Inside an opened quote readline quotes what it inserts; outside one it would leave a
# '$' of a name that is not a host file unquoted, so the names are quoted here. A
# directory stays open for its next name.
_velk_insert_paths() {
    local path
    case ${cur:0:1} in
        \' | \")
            COMPREPLY+=("$@")
            compopt -o filenames 2>/dev/null
            ;;
        *)
            for path; do COMPREPLY+=("$(printf '%q' "$path")"); done
            ;;
    esac
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null
    fi
}

complete -F _velk velk
