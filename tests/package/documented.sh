#!/usr/bin/env bash
# documented.sh <tarmeno> <packaging folder>: the manual page and the bash completion name every option
# 'tarmeno --help' prints, every preset of '--list-presets' and every output format the tool writes; the
# page renders without warnings from man and groff.
set -uo pipefail
tool=$1
page="$2/tarmeno.1.in"
completion="$2/tarmeno.bash-completion"
failures=0

# The page writes its dashes as \- for troff.
page_text=$(sed 's/\\-/-/g' "$page")
named() {   # <text> <word>: the word stands on its own in the text (not as part of a longer option)
    grep -qE -- "(^|[^a-z-])$2([^a-z-]|\$)" <<<"$1"
}
# The words the completion offers after the line that holds <label>: its next compgen -W '...' list.
offers() {
    awk -v label="$1" -v end="' -- " 'index($0, label) { found = 1 }
        found && /compgen -W/ { listing = 1 }
        listing { print; if (index($0, end)) exit }' "$completion"
}
check() {   # <what> <completion's label> <words...>: each word is in the page and offered by the completion
    local what=$1 offered word
    offered=$(offers "$2")
    shift 2
    [ $# -gt 0 ] || { echo "FAIL: the tool printed no $what"; failures=$((failures + 1)); }
    for word in "$@"; do
        named "$page_text" "$word" || { echo "FAIL: the manual page lacks the $what $word"; failures=$((failures + 1)); }
        named "$offered" "$word" || { echo "FAIL: the completion does not offer the $what $word"; failures=$((failures + 1)); }
    done
    echo "checked $# ${what}s: $*"
}

mapfile -t options < <("$tool" --help | grep -oE '(^|[ ,(])--?[a-z][a-z-]*' | sed 's/^[ ,(]//' | sort -u)
mapfile -t presets < <("$tool" --list-presets | grep -oE '^[a-z][a-z-]*')
# The tool names the formats it writes when --format is given one it does not know.
mapfile -t formats < <("$tool" --format none 2>&1 | grep -oE '\.[a-z0-9]+,' | tr -d '.,')
check option 'if [[ $cur == -* ]]' "${options[@]}"
check preset '--preset)' "${presets[@]}"
check format '--format)' "${formats[@]}"

warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    echo "FAIL: the manual page renders with warnings:"
    echo "$warnings"
    failures=$((failures + 1))
fi

[ $failures -eq 0 ] && echo "documented: every option, preset and format" || echo "documented: $failures FAILED"
exit $((failures > 0))
