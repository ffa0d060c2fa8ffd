#!/bin/sh
# The sample workload of the demo and the end-to-end test: a small tree of processes that read and
# write files. It is run by a copy of the shell named qm-sample-workload, so that the tracker's
# process pattern matches its root and nothing else on the machine.
# Usage: qm-sample-workload sample-workload.sh WORKDIR
set -eu
work=${1:?usage: sample-workload.sh WORKDIR}
mkdir -p "$work"
cd "$work"

printf 'alpha\nbeta\ngamma\n' > notes.txt          # written by the root itself
cat notes.txt > copy.txt                           # child: reads notes.txt, writes copy.txt
sort -r copy.txt > sorted.txt                      # child: reads copy.txt, writes sorted.txt
( wc -l notes.txt copy.txt > counts.txt )          # subshell (a fork) and its child
sh -c 'grep -c a sorted.txt > matches.txt; cat matches.txt >> counts.txt'  # grandchildren
cat counts.txt > /dev/null
