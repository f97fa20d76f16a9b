#!/usr/bin/env python3
"""The fleet simulator's runs, its calibration against the rig, its checks and its pictures.

Usage: fleet_sim.py [--sim PATH] [--out DIR] [--short] [--jobs N] [calibrate] [fleet] [all]

  calibrate  the rig's fleet scenario simulated at 100 agents (rig-fleet.json), every fleet
             setting off and then on, against the rig's figures (rig-reference.json): overall
             and per-round p50 and p99 completion, requests per server per agent, within 15 %
  fleet      the fleet of 100,000 agents (fleet-100k.json: the first server goes dark and comes
             back; fleet-100k-outage.json: every server is lost for ten minutes), every setting
             off and on; prints the figures, checks what the settings must do and draws the
             pictures (gnuplot) into DIR
  all        both (the default)
  --short    the fleet at 1,000 agents (servers scaled with it), as CI runs it
  --sim      the simulator (default: build/bench/fleet/nivexFleetSim)
  --out      where the runs and pictures go (default: BUILD/fleet-sim)
  --jobs     runs at once (default 2)

Exit status 0 when every check held, 1 when one failed, 2 on a bad command line.
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
# The rig's report draws with the same helper.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(HERE))
from fleet_report import gnuplot  # noqa: E402

# The settings of the runs "on": remember_server_seconds as the rig's target uses it, and the
# outage wait of the fleet figures.
SETTINGS_ON = {"remember_server_seconds": 60, "outage_wait_seconds": 60}
TOLERANCE = 0.15
# Servers that the rig hardly asked (s3, reached only when s2 failed once) are compared in
# requests per agent: a relative figure of 0.08 against 0.05 says nothing.
REQUESTS_FLOOR = 0.15


class Checks:
    def __init__(self):
        self.items = []

    def check(self, name, ok, detail):
        status = "PASS" if ok else "FAIL"
        self.items.append({"check": name, "status": status, "detail": detail})
        print(f"{status:5} {name}: {detail}")

    def failed(self):
        return [c for c in self.items if c["status"] == "FAIL"]


def run(sim, scenario, out, agents=None, settings=None):
    os.makedirs(out, exist_ok=True)
    cmd = [sim, "--scenario", os.path.join(HERE, scenario), "--out", out]
    if agents:
        cmd += ["--agents", str(agents)]
    for key, value in (settings or {}).items():
        cmd += ["--set", f"{key}={value}"]
    started = time.time()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    summary = json.load(open(os.path.join(out, "summary.json")))
    summary["_wall_s"] = round(time.time() - started, 2)
    summary["_out"] = out
    return summary


def within(sim, rig, floor=0.0):
    if rig is None or sim is None:
        return False
    return abs(sim - rig) <= max(TOLERANCE * abs(rig), floor)


def pct(sim, rig):
    if not rig:
        return "-"
    return f"{(sim - rig) / rig * 100:+.0f} %"


# ---------------------------------------------------------------------------------------------

def calibrate(args, checks, pool):
    """Each rig run of rig-reference.json simulated with its settings. Checked: the p50 and p99
    completion of all rounds and of round 1 (where the failover works), and the requests per
    server per agent. The other rounds are shown. A round in which a fault switched while
    transfers ran (rig_reference.py marks it) is shown but not checked at its p99, nor is the p99
    of all rounds then: how long an interrupted transfer takes to move again depends on the
    kernel's retransmission timers, which the model reduces to one rule."""
    reference = json.load(open(os.path.join(HERE, "rig-reference.json")))
    runs = {}
    for name, ref in reference["runs"].items():
        runs[name] = pool.submit(run, args.sim, "rig-fleet.json", os.path.join(args.out, f"rig-{name}"),
                                 settings={**ref["settings"], **ref.get("sim", {})})
    report = {}
    for name, future in runs.items():
        ref = reference["runs"][name]
        s = future.result()
        cut = [r["round"] for r in ref["per_round"] if r.get("interrupted")]
        print(f"Calibration, the rig's fleet scenario at 100 agents, settings "
              f"{ref['settings'] or 'off'}{', model ' + str(ref['sim']) if ref.get('sim') else ''} "
              f"(rig load {ref.get('load_1min')}):")
        print(f"  {'figure':34} {'rig':>8} {'simulated':>10} {'difference':>10}")
        rows = [("p50 completion, all rounds (s)", ref["p50_s"], s["p50_s"], 0.0, True),
                ("p99 completion, all rounds (s)", ref["p99_s"], s["p99_s"], 0.0, not cut)]
        for k, r in enumerate(ref["per_round"]):
            sr = s["per_round"][k]
            rows.append((f"round {k} p50 (s)", r["p50_s"], sr["p50_s"], 0.0, k == 1))
            rows.append((f"round {k} p99 (s)", r["p99_s"], sr["p99_s"], 0.0, k == 1 and k not in cut))
        for server, count in sorted(ref["requests_per_agent"].items()):
            rows.append((f"requests to {server} per agent", count,
                         s["requests_per_agent"].get(server, 0.0), REQUESTS_FLOOR, True))
        bad = []
        checked = 0
        for label, rig, simulated, floor, check in rows:
            ok = within(simulated, rig, floor)
            checked += 1 if check else 0
            if check and not ok:
                bad.append(label)
            mark = "" if ok else ("   beyond 15 %" if check else "   beyond 15 % (shown)")
            print(f"  {label:34} {rig:8.2f} {simulated:10.2f} {pct(simulated, rig):>10}{mark}")
        if cut:
            print(f"  (round {', '.join(map(str, cut))}: a fault switched while transfers ran)")
        checks.check(f"calibration-{name}", not bad,
                     f"{checked - len(bad)} of {checked} checked figures within 15 % of the rig"
                     + (f"; beyond: {', '.join(bad)}" if bad else ""))
        report[name] = {"rows": [{"figure": r[0], "rig": r[1], "sim": r[2], "checked": r[4]}
                                 for r in rows], "summary": s}
    return report


# ---------------------------------------------------------------------------------------------

def series(path):
    """The per-second series of a run: a list of rows, each a dict."""
    rows = []
    with open(path) as f:
        header = f.readline().lstrip("#").split()
        for line in f:
            values = [float(v) for v in line.split()]
            rows.append(dict(zip(header, values)))
    return rows


def requests_png(out, png, title, runs, marks, xrange, spans=()):
    """Requests per second per server over time, one panel per run (label, summary); marks are
    (seconds, text) drawn as dashed lines, spans (from, to) shaded as times of a fault."""
    shading = "\n".join(
        f'set object {i + 1} rect from {a}, graph 0 to {b}, graph 1 behind '
        f'fc rgb "#f3c0c0" fs solid 0.5 noborder' for i, (a, b) in enumerate(spans))
    panels = []
    for i, (label, s) in enumerate(runs):
        data = os.path.join(s["_out"], "series.tsv")
        marks_lines = "\n".join(
            f'set arrow {j + 1} from {t}, graph 0 to {t}, graph 1 nohead lc rgb "#444444" dt 2\n'
            f'set label {j + 1} "{text}" at {t}, graph 0.95 left offset 0.5, 0 font ",9" '
            f'noenhanced'
            for j, (t, text) in enumerate(marks))
        panels.append(f"""
set title "{label}" noenhanced
unset arrow
unset label
{marks_lines}
plot "{data}" using 1:2 with lines lw 1.5 lc rgb "#d62728" title "s1", \\
     "{data}" using 1:6 with lines lw 1.5 lc rgb "#1f77b4" title "s2", \\
     "{data}" using 1:10 with lines lw 1.5 lc rgb "#2ca02c" title "s3"
""")
    script = f"""
set terminal pngcairo size 1200,{380 * len(runs) + 60} font ",10"
set output "{png}"
set multiplot layout {len(runs)},1 title "{title}" noenhanced
set xlabel "seconds"
set ylabel "requests started per second"
set xrange [{xrange[0]}:{xrange[1]}]
set yrange [0:*]
set grid ytics
set key outside right top
{shading}
{"".join(panels)}
unset multiplot
"""
    return png if gnuplot(script, out) else None


def fleet_figures(name, s):
    """The figures of one fleet run, as a row of the docs' table."""
    rec = (s.get("after_recovery") or [{}])[0]
    return {
        "run": name,
        "downloads": s["downloads"], "verified": s["verified"], "failed": s["failed"],
        "p50_s": s["p50_s"], "p99_s": s["p99_s"],
        "peak_rps": s["peak_requests_per_s"], "peak_at_s": s["peak_requests_at_s"],
        "requests_per_agent": s["requests_per_agent"],
        "per_round": [{k: r.get(k) for k in ("round", "p50_s", "p99_s", "verified", "failed",
                                             "delivered_by")} for r in s["per_round"]],
        "balanced_after_s": rec.get("balanced_after_s"),
        "next_download_delivered_by": rec.get("next_download", {}).get("delivered_by"),
        "run_seconds": s["run_seconds"], "events": s["events"],
        "outage_wait_seconds_per_agent": s.get("outage_wait_seconds_per_agent"),
    }


def fleet(args, checks, pool):
    agents = 1000 if args.short else None
    cases = {}
    for scenario in ("fleet-100k.json", "fleet-100k-outage.json"):
        for label, settings in (("off", {}), ("on", SETTINGS_ON)):
            key = f"{scenario[:-5]}-{label}"
            cases[key] = pool.submit(run, args.sim, scenario, os.path.join(args.out, key), agents,
                                     settings)
    results = {k: f.result() for k, f in cases.items()}
    n = results["fleet-100k-off"]["agents"]
    print(f"The fleet at {n} agents, five rounds each:")
    table = []
    for key, s in results.items():
        fig = fleet_figures(key, s)
        table.append(fig)
        print(f"  {key}: {s['verified']} of {s['downloads']} downloads verified; p50 {s['p50_s']} s, "
              f"p99 {s['p99_s']} s; peak requests/s {s['peak_requests_per_s']} at "
              f"{s['peak_requests_at_s']}; balanced {fig['balanced_after_s']} s after s1 came back; "
              f"{s['events']} events in {s['run_seconds']} s")
        for r in s["per_round"]:
            print(f"    round {r['round']}: p50 {r['p50_s']} p99 {r['p99_s']} s, "
                  f"{r['failed']} failed, delivered by {r.get('delivered_by')}")

    # What the settings must do, and what must not change.
    off, on = results["fleet-100k-off"], results["fleet-100k-on"]
    for key in ("fleet-100k-off", "fleet-100k-on"):
        s = results[key]
        checks.check(f"{key}-every-download-verified", s["failed"] == 0,
                     f"{s['verified']} of {s['downloads']} verified")
    rounds = len(on["per_round"])
    last_on = on["per_round"][rounds - 1]
    back = last_on.get("delivered_by", {}).get("s1", 0)
    checks.check("remember-brings-the-fleet-back", back >= 0.95 * n,
                 f"with remember_server_seconds=60, the last round: {back} of {n} delivered by s1")
    last_off = off["per_round"][rounds - 1]
    stay = last_off.get("delivered_by", {}).get("s2", 0)
    checks.check("without-remember-the-fleet-stays", stay >= 0.5 * n,
                 f"every setting off, the last round: {stay} of {n} still delivered by s2")
    checks.check("round-0-unchanged-by-the-settings",
                 off["per_round"][0] == on["per_round"][0],
                 f"round 0 p50 {off['per_round'][0]['p50_s']} / {on['per_round'][0]['p50_s']} s")
    o_off, o_on = results["fleet-100k-outage-off"], results["fleet-100k-outage-on"]
    peak_off = max(o_off["peak_requests_per_s"].values())
    peak_on = max(o_on["peak_requests_per_s"].values())
    checks.check("outage-wait-caps-the-flood", peak_on <= 0.3 * peak_off,
                 f"total outage, peak requests/s on one server: {peak_off:.0f} off, {peak_on:.0f} "
                 f"with outage_wait_seconds=60")
    checks.check("outage-wait-keeps-every-download",
                 o_on["per_round"][2]["failed"] == 0 and o_on["per_round"][3]["failed"] == 0,
                 f"the rounds after the outage: {o_on['per_round'][2]['failed']} and "
                 f"{o_on['per_round'][3]['failed']} failed")
    if not args.short:
        slowest = max(s["_wall_s"] for s in results.values())
        checks.check("five-rounds-of-100000-within-two-minutes", slowest <= 120,
                     f"the slowest run took {slowest} s")

    pictures = {}
    if not args.short:
        pictures["dark"] = requests_png(
            args.out, "fleet-100k-dark.png",
            f"{n} agents, s1 dark from +700 s to +1350 s (shaded): requests started per second "
            f"per server",
            [("every fleet setting off", off),
             ("remember_server_seconds=60, outage_wait_seconds=60", on)],
            [(t, f"round {i}") for i, t in enumerate([0, 600, 1200, 1800, 2400])], (0, 3000),
            [(700, 1350)])
        pictures["outage"] = requests_png(
            args.out, "fleet-100k-outage.png",
            f"{n} agents, every server refusing from +700 s to +1300 s (shaded), callers asking "
            f"again 5 s after a failed download",
            [("every fleet setting off", o_off),
             ("remember_server_seconds=60, outage_wait_seconds=60", o_on)],
            [(600, "round 1"), (1200, "round 2")], (500, 1700), [(700, 1300)])
    with open(os.path.join(args.out, "fleet.json"), "w") as f:
        json.dump({"agents": n, "runs": table, "pictures": pictures}, f, indent=1)
    return table


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--sim")
    parser.add_argument("--out")
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("what", nargs="*")
    args = parser.parse_args()
    if args.help or any(w not in ("calibrate", "fleet", "all") for w in args.what):
        print(__doc__, file=sys.stderr)
        return 2
    what = set(args.what or ["all"])
    if "all" in what:
        what = {"calibrate", "fleet"}
    build = os.path.join(REPO, "build")
    args.sim = args.sim or os.path.join(build, "bench", "fleet", "nivexFleetSim")
    args.out = args.out or os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(args.sim))),
                                        "fleet-sim")
    if not os.access(args.sim, os.X_OK):
        print(f"fleet_sim: no simulator at {args.sim}; build it: cmake --build BUILD "
              f"--target nivexFleetSim", file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    checks = Checks()
    started = time.time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        if "calibrate" in what:
            calibrate(args, checks, pool)
        if "fleet" in what:
            fleet(args, checks, pool)
    print(f"fleet_sim: {len(checks.items) - len(checks.failed())} passed, "
          f"{len(checks.failed())} failed in {time.time() - started:.0f} s")
    with open(os.path.join(args.out, "checks.json"), "w") as f:
        json.dump(checks.items, f, indent=1)
    return 1 if checks.failed() else 0


if __name__ == "__main__":
    sys.exit(main())
