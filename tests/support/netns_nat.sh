#!/bin/bash
# A small internet of network namespaces for tests: two homes, each behind its own NAT
# router, and a "wan" between the routers. Nothing is linked to the host's own namespace,
# so no datagram made here can leave it.
#
#   TAG-wan  bridge br0 172.31.0.1/24 (relay, service)
#   TAG-ra   out0 172.31.0.2/24 (masquerade), bridge lan0 10.1.0.1/24
#   TAG-rb   out0 172.31.0.3/24 (masquerade), bridge lan0 10.2.0.1/24
#   TAG-ha   eth0 10.1.0.2/24, default via 10.1.0.1
#   TAG-hc   eth0 10.1.0.3/24, default via 10.1.0.1 (a second computer in home a)
#   TAG-hb   eth0 10.2.0.2/24, default via 10.2.0.1
#
# Usage:
#   netns_nat.sh check                  exit 0 when namespaces and nftables can be used here
#   netns_nat.sh up TAG                 makes the network (removes what it made on failure)
#   netns_nat.sh guard TAG a|b MODE     inbound policy of a router (for flows from now on):
#       open         bare masquerade: the router's own stack sees unsolicited datagrams, and
#                    the conntrack entry such a datagram leaves makes a later outbound flow
#                    to its sender take another port
#       established  inbound datagrams only on a mapping the inside host opened, else
#                    dropped before they leave any trace (what a home router's firewall does)
#       drop-all     the router forwards and answers nothing
#   netns_nat.sh idle TAG a|b SECONDS  how long the router keeps an idle UDP mapping (30)
#   netns_nat.sh dropped TAG a|b        how many datagrams the router's guard dropped
#   netns_nat.sh flows TAG a|b          the router's tracked flows (conntrack lines)
#   netns_nat.sh down TAG               removes the network (quietly, whatever is left of it)
#   netns_nat.sh clean-stale PREFIX     removes networks PREFIX<pid>-* whose process is gone
#   netns_nat.sh run TAG COMMAND...     up, runs the command, always down; its exit status
# TAG must start with a letter and hold only letters, digits and '_' (at most 10 characters).
set -u

die() { echo "netns_nat: $*" >&2; exit 2; }

check_tag() {
    [[ "$1" =~ ^[A-Za-z][A-Za-z0-9_]{0,9}$ ]] || die "bad tag '$1'"
}

hosts="wan ra rb ha hb hc"

down() {
    local tag=$1 n
    for n in $hosts; do
        ip netns del "$tag-$n" 2>/dev/null
    done
    return 0
}

router_rules() {
    local ns=$1
    ip netns exec "$ns" nft -f - <<'EOF'
table ip home_router {
    chain post {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "out0" masquerade
    }
    chain guard {
        type filter hook prerouting priority filter; policy accept;
    }
}
EOF
}

guard() {
    local tag=$1 router=$2 mode=$3 ns rules
    [[ "$router" == a || "$router" == b ]] || die "router must be a or b"
    ns="$tag-r$router"
    case "$mode" in
        open) rules="" ;;
        established) rules='iifname "out0" ct state established,related accept
iifname "out0" counter drop' ;;
        drop-all) rules='counter drop' ;;
        *) die "unknown mode '$mode'" ;;
    esac
    ip netns exec "$ns" nft -f - <<EOF || return 1
flush chain ip home_router guard
table ip home_router {
    chain guard {
        $rules
    }
}
EOF
    return 0
}

# lan_host ROUTER_NS HOST_NS NET HOST: HOST_NS joins the router's lan0 as NET.HOST.
lan_host() {
    local router=$1 host=$2 net=$3 number=$4
    ip -n "$host" link add eth0 type veth peer name "p$number" netns "$router"
    ip -n "$router" link set "p$number" master lan0
    ip -n "$router" link set "p$number" up
    ip -n "$host" addr add "$net.$number/24" dev eth0
    ip -n "$host" link set eth0 up
    ip -n "$host" route add default via "$net.1"
}

router_ns() {
    [[ "$2" == a || "$2" == b ]] || die "router must be a or b"
    echo "$1-r$2"
}

up() {
    local tag=$1 n r i
    trap 'down "$tag"; exit 1' ERR
    set -E -e
    for n in $hosts; do
        ip netns add "$tag-$n"
        ip -n "$tag-$n" link set lo up
    done
    ip -n "$tag-wan" link add br0 type bridge
    ip -n "$tag-wan" addr add 172.31.0.1/24 dev br0
    ip -n "$tag-wan" link set br0 up
    i=1
    for r in a b; do
        ip -n "$tag-r$r" link add out0 type veth peer name "to$r" netns "$tag-wan"
        ip -n "$tag-wan" link set "to$r" master br0
        ip -n "$tag-wan" link set "to$r" up
        ip -n "$tag-r$r" addr add 172.31.0.$((i + 1))/24 dev out0
        ip -n "$tag-r$r" link set out0 up
        ip -n "$tag-r$r" route add default via 172.31.0.1

        ip -n "$tag-r$r" link add lan0 type bridge
        ip -n "$tag-r$r" addr add 10.$i.0.1/24 dev lan0
        ip -n "$tag-r$r" link set lan0 up
        lan_host "$tag-r$r" "$tag-h$r" 10.$i.0 2
        if [[ $r == a ]]; then
            lan_host "$tag-r$r" "$tag-hc" 10.$i.0 3
        fi

        ip netns exec "$tag-r$r" sysctl -q -w net.ipv4.ip_forward=1
        router_rules "$tag-r$r"
        i=$((i + 1))
    done
    set +e +E
    trap - ERR
}

clean_stale() {
    local prefix=$1 name pid
    for name in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        [[ "$name" =~ ^${prefix}([0-9]+)-(wan|ra|rb|ha|hb|hc)$ ]] || continue
        pid=${BASH_REMATCH[1]}
        kill -0 "$pid" 2>/dev/null && continue
        ip netns del "$name" 2>/dev/null
    done
    return 0
}

check() {
    [[ $(id -u) == 0 ]] || { echo "not root"; exit 1; }
    command -v ip >/dev/null || { echo "no ip command"; exit 1; }
    command -v nft >/dev/null || { echo "no nft command"; exit 1; }
    local probe="tvnprobe$$"
    ip netns add "$probe" 2>/dev/null || { echo "cannot make a network namespace"; exit 1; }
    if ! ip netns exec "$probe" nft -f - >/dev/null 2>&1 <<'EOF'
table ip probe {
    chain post {
        type nat hook postrouting priority srcnat; policy accept;
    }
}
EOF
    then
        ip netns del "$probe"
        echo "nftables NAT unavailable in a namespace"
        exit 1
    fi
    ip netns del "$probe"
}

[[ $# -ge 1 ]] || die "usage: $0 check|up|guard|down|clean-stale|run ..."
command=$1
shift
case "$command" in
    check) check ;;
    up) [[ $# -eq 1 ]] || die "usage: up TAG"; check_tag "$1"; up "$1" ;;
    down) [[ $# -eq 1 ]] || die "usage: down TAG"; check_tag "$1"; down "$1" ;;
    idle)
        [[ $# -eq 3 && "$3" =~ ^[0-9]+$ ]] || die "usage: idle TAG a|b SECONDS"
        check_tag "$1"
        ip netns exec "$(router_ns "$1" "$2")" sysctl -q -w net.netfilter.nf_conntrack_udp_timeout="$3"
        ;;
    dropped)
        [[ $# -eq 2 ]] || die "usage: dropped TAG a|b"
        check_tag "$1"
        ip netns exec "$(router_ns "$1" "$2")" nft list chain ip home_router guard |
            awk '{ for (i = 1; i < NF; ++i) if ($i == "packets") n += $(i + 1) } END { print n + 0 }'
        ;;
    flows)
        [[ $# -eq 2 ]] || die "usage: flows TAG a|b"
        check_tag "$1"
        ip netns exec "$(router_ns "$1" "$2")" cat /proc/net/nf_conntrack
        ;;
    guard) [[ $# -eq 3 ]] || die "usage: guard TAG a|b MODE"; check_tag "$1"; guard "$@" ;;
    clean-stale) [[ $# -eq 1 ]] || die "usage: clean-stale PREFIX"; check_tag "$1"; clean_stale "$1" ;;
    run)
        [[ $# -ge 2 ]] || die "usage: run TAG COMMAND..."
        check_tag "$1"
        tag=$1
        shift
        trap 'down "$tag"' EXIT
        trap 'exit 130' INT TERM HUP
        up "$tag" || exit 1
        "$@"
        exit $?
        ;;
    *) die "unknown command '$command'" ;;
esac
