#!/usr/bin/env python3
"""Takes the rig's fleet figures as the simulator's reference, and fits its transfer model.

Usage: rig_reference.py [--sim PATH] [--load FILE] [--note TEXT] NAME=RESULTS_DIR ...

Each RESULTS_DIR is what `run_fleet.sh --out DIR fleet` left in DIR/fleet (summary.json,
params.json, agents.jsonl, events.tsv), NAME the run's name in the reference ("off", "on"). A
run named "before" is one of the library before its short memory of failed connections and the
engine's idle bound for kept connections: it is simulated with those off (the memory, and kept
connections reused up to libcurl's own 118 s). --load FILE names a file of lines "EPOCH LOAD1
LOAD5 LOAD15" written during the runs, for the machine's load beside each run; --note TEXT says
how and where they were made. Writes
rig-reference.json beside this script: for each run its settings, its p50 and p99 completion
overall and per round, and its requests per server per agent, with the machine's load during
the run; and rewrites the servers' transfer model in rig-fleet.json.

Only the transfers are fitted, nothing of the failover: for each server, the content requests
it delivered in a round that all agents began together. Their durations under processor sharing
depend on the server's bandwidth (which scales every duration) and on the spread of the
transfers' paces (the shape); the shape is matched by simulating one such round for a range of
spreads (the ratio of the 90th to the 50th percentile), then the bandwidth by the median. Every
connect limit, wait, time-out and order of attempts then comes from the simulated library.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
# The rig's report reads percentiles the same way.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(HERE))
from fleet_report import percentile  # noqa: E402


def transfers(results):
    """Per server name: the durations of the rounds' delivered content requests, one list per
    round that began together on that server (all but a few agents there) and that no fault of
    the server interrupted."""
    params = json.load(open(os.path.join(results, "params.json")))
    names = params["servers"]
    records = [json.loads(line) for line in open(os.path.join(results, "agents.jsonl")) if line.strip()]
    # When each server's faults switched (ms since the epoch).
    switched = {}
    for line in open(os.path.join(results, "events.tsv")):
        parts = line.split()
        if len(parts) >= 3:
            switched.setdefault(parts[1], []).append(int(parts[0]))
    out = {}
    interrupted = []
    for k in range(len(params["round_at_s"])):
        # A fault that switched while a content transfer of the round ran on that server.
        interrupted.append(any(
            q["start_ms"] < t < q["end_ms"]
            for r in records if r["job"] == k for q in r["requests"] if not q["companion"]
            for t in switched.get(names.get(q["server"], q["server"]), [])))
        by_server = {}
        for r in records:
            if r["job"] != k:
                continue
            for q in r["requests"]:
                if q["ok"] and not q["companion"]:
                    by_server.setdefault(names.get(q["server"], q["server"]), []).append(q)
        for name, reqs in by_server.items():
            starts = [q["start_ms"] for q in reqs]
            if len(reqs) < 0.9 * params["agents"] or max(starts) - min(starts) > 2000:
                continue  # not a round that began together there
            end = max(q["end_ms"] for q in reqs)
            if any(min(starts) <= t <= end for t in switched.get(name, [])):
                continue  # a fault of the server paused its transfers
            out.setdefault(name, []).append([(q["end_ms"] - q["start_ms"]) / 1000 for q in reqs])
    return out, params, interrupted


def simulate_round(sim, sigma, agents, size):
    """p50 and p95 completion of one round of agents that all begin together on one server of
    100 MiB/s whose transfers' paces spread by sigma."""
    scenario = {"name": "fit", "agents": agents, "size_bytes": size, "round_at_s": [0],
                "servers": [{"name": "s", "rtt_ms": 40, "bandwidth_mib_s": 100, "flow_sigma": sigma,
                             "flow_cap_mib_s": 1e6}]}
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "fit.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        subprocess.run([sim, "--scenario", path, "--out", work], check=True,
                       stdout=subprocess.DEVNULL)
        r = json.load(open(os.path.join(work, "summary.json")))["per_round"][0]
    return r["p50_s"], r["p95_s"]


def fit(sim, rounds, agents, size):
    """(bandwidth in MiB/s, sigma) of a server whose rounds are the given lists of durations:
    the spread that gives the rounds' median p95/p50, the bandwidth that gives their median p50."""
    ratio = statistics.median(percentile(d, 95) / percentile(d, 50) for d in rounds)
    p50 = statistics.median(percentile(d, 50) for d in rounds)
    best = None
    for i in range(0, 81):
        sigma = round(i * 0.025, 3)
        sim_p50, sim_p95 = simulate_round(sim, sigma, agents, size)
        miss = abs(sim_p95 / sim_p50 - ratio)
        if best is None or miss < best[0]:
            best = (miss, sigma, sim_p50)
    _, sigma, sim_p50 = best
    return round(100 * sim_p50 / p50, 1), sigma, round(ratio, 3), round(p50, 2)


def load_during(path, start_s, end_s):
    """Mean one-minute load average of the machine while a run ran, from a file of lines
    "EPOCH_SECONDS LOAD1 LOAD5 LOAD15"."""
    if not path or not os.path.exists(path):
        return None
    values = [float(line.split()[1]) for line in open(path)
              if line.strip() and start_s <= float(line.split()[0]) <= end_s]
    return round(statistics.mean(values), 1) if values else None


def dump(value, indent=0):
    """JSON with one line for each list of plain values (a fault, the rounds' times)."""
    pad = " " * indent
    if isinstance(value, dict) and value:
        items = [f'{pad} {json.dumps(k)}: {dump(v, indent + 1).lstrip()}' for k, v in value.items()]
        return pad + "{\n" + ",\n".join(items) + "\n" + pad + "}"
    if isinstance(value, list) and any(isinstance(v, (dict, list)) for v in value):
        if all(isinstance(v, list) for v in value):
            return pad + "[" + ", ".join(json.dumps(v) for v in value) + "]"
        return pad + "[\n" + ",\n".join(dump(v, indent + 1) for v in value) + "\n" + pad + "]"
    return pad + json.dumps(value)


def main():
    args = sys.argv[1:]
    sim = os.path.join(REPO, "build", "bench", "fleet", "nivexFleetSim")
    load = None
    note = ""
    while args[:1] in (["--sim"], ["--load"], ["--note"]):
        if args[0] == "--sim":
            sim = args[1]
        elif args[0] == "--load":
            load = args[1]
        else:
            note = args[1]
        args = args[2:]
    if not args or any("=" not in a for a in args):
        print(__doc__, file=sys.stderr)
        return 2
    reference = {"note": note, "runs": {}, "model": {}}
    pooled = {}
    params = None
    for arg in args:
        name, results = arg.split("=", 1)
        summary = json.load(open(os.path.join(results, "summary.json")))
        runs, params, interrupted = transfers(results)
        for server, rounds in runs.items():
            pooled.setdefault(server, []).extend(rounds)
        t0 = params["t0_ms"] / 1000
        reference["runs"][name] = {
            "settings": summary.get("settings", {}),
            "p50_s": summary["p50_s"], "p99_s": summary["p99_s"],
            "per_round": [{"round": r["round"], "p50_s": r["p50_s"], "p99_s": r["p99_s"],
                           "interrupted": interrupted[r["round"]]}
                          for r in summary["per_round"]],
            "requests_per_agent": summary["requests_per_agent"],
            "load_1min": load_during(load, t0, t0 + summary.get("run_seconds", 600)),
        }
        if name == "before":
            reference["runs"][name]["sim"] = {"failed_server_memory_ms": 0, "reuse_idle_s": 118}
    scenario_path = os.path.join(HERE, "rig-fleet.json")
    scenario = json.load(open(scenario_path))
    for server in scenario["servers"]:
        rounds = pooled.get(server["name"])
        if not rounds:
            continue  # a server no round began on keeps its model (s3: the same link as s1)
        bandwidth, sigma, ratio, p50 = fit(sim, rounds, params["agents"], params["size"])
        server["bandwidth_mib_s"] = bandwidth
        server["flow_sigma"] = sigma
        reference["model"][server["name"]] = {"rounds": len(rounds), "transfer_p50_s": p50,
                                              "transfer_p95_over_p50": ratio,
                                              "bandwidth_mib_s": bandwidth, "flow_sigma": sigma}
        print(f"{server['name']}: {len(rounds)} rounds, transfer p50 {p50} s, p95/p50 {ratio}: "
              f"bandwidth {bandwidth} MiB/s, pace spread {sigma}")
    fitted = {s["name"]: s for s in scenario["servers"]}
    for server in scenario["servers"]:
        if server["name"] not in reference["model"] and "s1" in reference["model"]:
            server["bandwidth_mib_s"] = fitted["s1"]["bandwidth_mib_s"]
            server["flow_sigma"] = fitted["s1"]["flow_sigma"]
    with open(scenario_path, "w") as f:
        f.write(dump(scenario) + "\n")
    with open(os.path.join(HERE, "rig-reference.json"), "w") as f:
        f.write(dump(reference) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
