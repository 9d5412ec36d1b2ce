#!/usr/bin/env bash
# completion.sh <completion file>: what bash offers after each command line of the table below, through
# bash-completion's own machinery as an interactive shell would, in a folder of a few files.
set -uo pipefail
completion=$1
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion || { echo "FAIL: bash-completion is not installed"; exit 1; }
# shellcheck source=/dev/null
source "$completion"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir episodes
touch talk.wav TAKE2.FLAC notes.txt plot.png gains.csv

offered() {   # <words...>: the words of the line, the last one being completed (bash splits at '=')
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    # The line as typed: bash's word list has '=' as a word of its own, the line has no spaces around it.
    COMP_LINE=$(printf '%s ' "$@" | sed 's/ = /=/g; s/ =  *$/=/')
    COMP_LINE=${COMP_LINE% }
    [ -z "${COMP_WORDS[COMP_CWORD]}" ] && [ "${COMP_WORDS[COMP_CWORD - 1]}" != "=" ] && COMP_LINE+=" "
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    # compopt complains outside a real completion; what is offered is COMPREPLY all the same.
    _tarmeno tarmeno "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd ' '
}

failures=0
# line (words separated by '|', the last one being completed) -> what is offered, sorted
while IFS='>' read -r line expected; do
    IFS='|' read -r -a words <<<"$line"
    [ "${line: -1}" = "|" ] && words+=("")
    got=$(offered tarmeno "${words[@]}")
    if [ "$got" = "$expected" ]; then
        echo "ok   tarmeno ${words[*]} -> $got"
    else
        echo "FAIL tarmeno ${words[*]} -> '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
done <<'TABLE'
--pre>--preset
--f>--force --format
--preset|>audiobook broadcast interview noisy-room podcast
--preset|=|no>noisy-room
--format|o>ogg opus
--format|=|>aif aiff flac m4a m4b mp3 ogg opus rf64 w64 wav
--bits|>16 24 32 float
--auto|o>off on
--bypass|>off on
--loudness|>
--json|-o|>episodes
--plot|>episodes plot.png
--gain-csv|>episodes gains.csv
--quiet|>TAKE2.FLAC episodes talk.wav
-o|episodes|talk.wav|--qui>--quiet
-o|episodes|talk.wav|--qu>--quality --quiet
TABLE

[ $failures -eq 0 ] && echo "completion: every line offered what it should" || echo "completion: $failures FAILED"
exit $((failures > 0))
