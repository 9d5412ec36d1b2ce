#!/usr/bin/env bash
# run-jalv.sh <LV2 bundle> <saved state block>: loads the bundle in jalv.gtk3, a real LV2 host, with its
# generic controls on a virtual display and a JACK server without a sound card, restored from a state that
# holds the block (the way the host restores a saved session), and checks that the host's controls are
# given every restored value: jalv shows the plug-in's properties as the patch:Set messages the plug-in sends
# its controls, which -d prints.
set -euo pipefail
bundle=$1
block=$2
for tool in jalv.gtk3 jackd xvfb-run python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh --tests)"; exit 0; }
done

work=$(mktemp -d)
server="tarmeno-jalv-$$"
cleanup() {
    [ -n "${jack:-}" ] && kill "$jack" 2>/dev/null && wait "$jack" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" LV2_PATH="$(dirname "$bundle")" JACK_DEFAULT_SERVER="$server" JACK_NO_START_SERVER=1
mkdir -p "$HOME" "$work/state"

# The state as the framework's LV2 wrapper stores it: the block in the framework's base-64 text (the length,
# a dot, then six bits a character from the lowest bit up) under the plug-in's "StateString" key.
python3 - "$block" "$work/state" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
bits = int.from_bytes(data, "little")
text = str(len(data)) + "." + "".join(table[(bits >> (6 * i)) & 63] for i in range(len(data) * 8 // 6 + 1))
prefixes = ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
            "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
            "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n")
with open(sys.argv[2] + "/state.ttl", "w") as f:
    f.write(prefixes + "<>\n\ta pset:Preset ;\n\tlv2:appliesTo <urn:zem:tarmeno> ;\n"
            "\tstate:state [\n\t\t<urn:zem:tarmeno:StateString> \"" + text + "\"\n\t] .\n")
with open(sys.argv[2] + "/manifest.ttl", "w") as f:
    f.write(prefixes.replace("state: <http://lv2plug.in/ns/ext/state#>",
                             "rdfs: <http://www.w3.org/2000/01/rdf-schema#>")
            + "<state.ttl>\n\ta pset:Preset ;\n\tlv2:appliesTo <urn:zem:tarmeno> ;\n\trdfs:seeAlso <state.ttl> .\n")
EOF

jackd --no-realtime -n "$server" -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
jack=$!
for _ in $(seq 50); do
    jack_lsp >/dev/null 2>&1 && break
    sleep 0.2
done

# jalv runs until stopped; 12 s covers start, restore, the controls' first requests and many blocks.
xvfb-run -a timeout 12 stdbuf -oL jalv.gtk3 -g -d -l "$work/state" urn:zem:tarmeno >"$work/jalv.out" 2>&1 || true

# Each property's last value sent to the host's controls, as "id value".
sent=$(awk '/^## Plugin => UI/ { seen = 1; next }
            seen && /patch:property/ { sub(/.*tarmeno:/, ""); sub(/>.*/, ""); id = $0; next }
            seen && /patch:value/ && id != "" { v = $0; sub(/.*patch:value "/, "", v); sub(/".*/, "", v);
                                                last[id] = v; id = ""; seen = 0 }
            END { for (k in last) print k, last[k] }' "$work/jalv.out")
echo "values the host's controls were given:"
printf '%s\n' "$sent" | sed 's/^/  /'

# What the block holds, read from it.
status=0
while read -r id value; do
    got=$(printf '%s\n' "$sent" | awk -v id="$id" '$1 == id { print $2 }')
    if [ -z "$got" ] || ! awk -v a="$got" -v b="$value" 'BEGIN { d = a - b; exit !(d < 1e-4 && d > -1e-4) }'; then
        echo "FAIL: $id restored as $value, the host's control was given '${got:-nothing}'"
        status=1
    fi
done < <(grep -ao '<PARAM id="[a-z]*" value="[^"]*"' "$block" | sed 's/<PARAM id="\([a-z]*\)" value="\([^"]*\)"/\1 \2/')
if [ $status -ne 0 ]; then
    tail -20 "$work/jalv.out"
    echo "jalv host test FAILED"
    exit 1
fi
echo "jalv host test passed"
