# Sourced by the scripts that build, test or start servers, so that several runs can share one
# machine:
#
#   NIVEX_JOBS        the number of parallel jobs of a build, a test run or a fuzz run (default:
#                     the CPUs of the machine, nproc); nivex_jobs prints it.
#   NIVEX_PORT_RANGE  "LOW-HIGH", the TCP ports on 127.0.0.1 that the demo's servers, the
#                     benchmarks' servers and the getting-started walkthrough may take (default
#                     20000-32767); nivex_free_port prints one of them on which nothing listens.
#                     Runs that must not meet give each other ranges that do not overlap.
#
# The default lies below the kernel's range for ephemeral ports (32768-60999 unless
# /proc/sys/net/ipv4/ip_local_port_range says otherwise), from which every outgoing connection
# and every server bound to port 0 (the test rig's) takes its port: a port chosen there could be
# taken between the check and the bind by anything on the machine.
#
# Both stop the calling script with a message when the variable is malformed.

nivex_jobs() {
  local jobs=${NIVEX_JOBS:-$(nproc)}
  if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "NIVEX_JOBS must be a positive number of jobs, not '$jobs'" >&2
    exit 2
  fi
  echo "$jobs"
}

# True when something accepts connections on 127.0.0.1:$1.
nivex_port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

nivex_free_port() {
  local range=${NIVEX_PORT_RANGE:-20000-32767} low high port tries
  if ! [[ "$range" =~ ^([0-9]{1,5})-([0-9]{1,5})$ ]]; then
    low=0
  else
    low=$((10#${BASH_REMATCH[1]}))
    high=$((10#${BASH_REMATCH[2]}))
  fi
  if ((low < 1024 || high > 65535 || low > high)); then
    echo "NIVEX_PORT_RANGE must be LOW-HIGH with 1024 <= LOW <= HIGH <= 65535, not '$range'" >&2
    exit 2
  fi
  for ((tries = 0; tries < 200; tries++)); do
    # Two draws of RANDOM (15 bits each) cover ranges wider than 32768 ports.
    port=$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
    if ! nivex_port_open "$port"; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port in NIVEX_PORT_RANGE $range on 127.0.0.1" >&2
  return 1
}
