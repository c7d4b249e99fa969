#!/bin/sh
# What help2man reads for a manual page: the program's own --version and help
# text, so that the page never says other than --help.  PROGRAM is the built
# tool; with --commands its --help-all is read and each command's block becomes
# a section of its own ("*NAME command*", help2man's custom section).  Example
# lines get help2man's "$ " so that each stays a line of its own, and other
# headings of the help ("Behaviour worth knowing:", "Exit status:") become
# sections too.  The value of each option is named plainly: CLI11's type and
# validator text ("UINT:SIZE [b, kb(=1024b), ...]=128M", "FLOAT:FLOAT in
# [0.1 - 600]=5") becomes "SIZE (default 128M)", "NUM (0.1 to 600; default
# 5)": N, NUM, SIZE, TEXT or the set of words, with the bounds and the default.
#   help-for-man.sh PROGRAM [--commands] --help|--version
set -eu
program=$1
shift
helpFlag=--help
if [ "${1:-}" = --commands ]; then
  helpFlag=--help-all
  shift
fi
case "${1:-}" in
--version) exec "$program" --version ;;
--help) ;;
*)
  echo "help-for-man.sh: expected --help or --version, got '${1:-}'" >&2
  exit 2
  ;;
esac
text=$("$program" "$helpFlag") || {
  echo "help-for-man.sh: '$program $helpFlag' failed" >&2
  exit 1
}
# Only the lines that name an option or a positional argument: "  --size UINT:SIZE ...", "    file TEXT ...".
plain_values() {
  sed -E '/^ +(-|[a-z][a-z0-9-]* +[A-Z{])/{
    s/[A-Z]+:SIZE \[b, kb\(=1024b\), \.\.\.\]/SIZE/g
    s/(^| )[A-Z]+:(\{[^}]*\})/\1\2/g
    s/(^| )([A-Z]+):[A-Z]+ in \[([^] ]+) - ([^] ]+)\]/\1\2 (\3 to \4)/g
    s/(^| )U?INT([ =]|$)/\1N\2/g
    s/(^| )FLOAT([ =]|$)/\1NUM\2/g
    s/(^| )(N|NUM|SIZE|TEXT|\{[^}]*\}) \(([^)]*)\)=([^ ]+)/\1\2 (\3; default \4)/
    s/(^| )(N|NUM|SIZE|TEXT|\{[^}]*\})=([^ ]+)/\1\2 (default \3)/
  }'
}
printf '%s\n' "$text" | plain_values | awk '
  /^[^ ].*:$/ { inCommands = 0; inExamples = 0 }
  /^Subcommands:$/ { inCommands = 1; next }
  /^Examples:$/ { inExamples = 1; print; next }
  /^[A-Z][a-z ]*:$/ && !/^(Options|Positionals):$/ { sub(/:$/, ""); print "*" $0 "*"; next }
  inExamples && /^  [^ $]/ { sub(/^  /, "  $ "); print; next }
  !inCommands { print; next }
  /^[a-z][a-z0-9-]*$/ { print "*" $0 " command*"; described = 0; next }
  /^  (Positionals|Options):$/ { next }
  /^  [^ ]/ && !described { sub(/^  /, ""); print; print ""; described = 1; next }
  { sub(/^  /, ""); print }
'
