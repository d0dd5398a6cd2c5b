#!/usr/bin/env bash
# Prints the directory of the machine's real-kernel lane (vm-run and its
# setup): $VM_RUN_DIR, else the one beside the checkout (../shared/tools/vm).
# A checkout elsewhere (a clone under /tmp) names the lane with VM_RUN_DIR.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for d in "${VM_RUN_DIR:-}" "$top/../shared/tools/vm"; do
  if [ -n "$d" ] && [ -x "$d/vm-run" ]; then echo "$d"; exit 0; fi
done
echo "${VM_RUN_DIR:-$top/../shared/tools/vm}"
