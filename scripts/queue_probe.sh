#!/usr/bin/env bash
# Succeeds when this kernel loads an nftables queue statement (checked in a
# throwaway network namespace).
exec unshare --net -- nft -c -f - 2>/dev/null <<'NFT'
table inet velnor_queue_probe {
  chain output { type route hook output priority mangle; meta l4proto { tcp, udp } queue num 40000 bypass; }
}
NFT
