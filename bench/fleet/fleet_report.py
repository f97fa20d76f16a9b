#!/usr/bin/env python3
"""Figures, checks and pictures of one fleet scenario run.

Usage: fleet_report.py RESULTS_DIR

RESULTS_DIR holds what run_fleet.sh collected: params.json (the scenario and its settings),
agents.jsonl (one record per download, written by nivexFleetAgent), events.tsv (the faults as they
were switched), links.tsv (bytes on the agents' and servers' links), leftovers.txt (what the run
left behind after removing its rig), the servers' access logs and, for the interrupt scenario,
interrupt.json. Prints the figures and one line per check, writes summary.json and the
scenario's PNG, and exits 1 when a check failed.

A check that fails today because of a known fault of the library is listed in KNOWN_FAULTS: it is
still evaluated and reported (XFAIL while it fails, XPASS once it holds, which means the fault is
gone and the entry should go), but it does not fail the run.
"""
import json
import math
import os
import subprocess
import sys
from collections import Counter, defaultdict

# Checks that fail today because of a fault of the library, with the fault. Each entry keeps its
# check meaningful in CI without hiding it: remove the entry when the fault is mended.
KNOWN_FAULTS = {}

SLACK_MS = 1500  # timer granularity, process start, MD5 of the content


class Checks:
    def __init__(self, scenario):
        self.scenario = scenario
        self.items = []

    def check(self, name, ok, detail):
        key = f"{self.scenario}.{name}"
        fault = KNOWN_FAULTS.get(key)
        if fault is None:
            status = "PASS" if ok else "FAIL"
        else:
            status = "XPASS" if ok else "XFAIL"
        self.items.append({"check": key, "status": status, "detail": detail,
                           "known_fault": fault})
        line = f"{status:5} {key}: {detail}"
        if status == "XFAIL":
            line += f"\n      known library fault: {fault}"
        if status == "XPASS":
            line += "\n      the known fault no longer shows: remove it from KNOWN_FAULTS"
        print(line)

    def failed(self):
        return [c for c in self.items if c["status"] == "FAIL"]


def read_lines(path):
    """The non-empty lines of a file, none when it does not exist."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def load_jsonl(path):
    return [json.loads(line) for line in read_lines(path)]


def load_events(path):
    events = []
    for line in read_lines(path):
        parts = line.split()
        if len(parts) >= 3:
            events.append({"t": int(parts[0]), "host": parts[1], "fault": parts[2],
                           "state": " ".join(parts[3:])})
    return events


def percentile(values, p):
    """Nearest-rank percentile; None for no values."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, math.ceil(p / 100.0 * len(ordered)))
    return ordered[rank - 1]


def seconds(ms):
    return None if ms is None else round(ms / 1000.0, 2)


def duration(record):
    return record["end_ms"] - record["start_ms"]


def name_of(servers, address):
    return servers.get(address, address)


def clean_end(record, expect_md5, allow_partial=False):
    """True when the download ended verified, or failed leaving the target as it was. The
    resumable kind keeps the validator of its partial file beside it, also after a success
    (".NAME.validator", docs/http.md); nothing else may be left."""
    before, after = record["before"], record["after"]
    others = [o for o in after["others"]
              if not (record.get("mode") == "resume" and o.startswith(".") and
                      o.endswith(".validator"))]
    if others:
        return False, f"left {others} beside the target"
    if record["ok"]:
        if after["md5"] == expect_md5:
            return True, "verified"
        return False, f"reported success but the target's MD5 is {after['md5'] or 'absent'}"
    if allow_partial:
        return True, "partial file kept for the next call"
    if after["exists"] == before["exists"] and after["md5"] == before["md5"]:
        return True, "failed, target untouched"
    return False, (f"failed and changed the target (before {before['md5'] or 'absent'}, "
                   f"after {after['md5'] or 'absent'}, {after['size']} bytes)")


def describe_requests(record, servers):
    lines = []
    start = record["start_ms"]
    for r in record["requests"]:
        kind = ".md5" if r["companion"] else "content"
        verdict = "ok" if r["ok"] else f"fail (http {r['http']}, curl {r['curl']}: {r['detail']})"
        lines.append(f"      +{(r['start_ms'] - start) / 1000:7.2f} s  {name_of(servers, r['server']):3} "
                     f"{kind:7} {(r['end_ms'] - r['start_ms']) / 1000:6.2f} s  {verdict}")
    return lines


def print_job(label, record, servers):
    print(f"  {label}: {'ok' if record['ok'] else 'FAILED'} in {duration(record) / 1000:.2f} s, "
          f"{len(record['requests'])} requests, {len(record['calls'])} call(s), remembered "
          f"before '{name_of(servers, record['remembered_before'])}' after "
          f"'{name_of(servers, record['remembered_after'])}'")
    for line in describe_requests(record, servers):
        print(line)


def gnuplot(script, results):
    try:
        subprocess.run(["gnuplot"], input=script, text=True, cwd=results, check=True,
                       capture_output=True)
        return True
    except (OSError, subprocess.CalledProcessError) as error:
        detail = getattr(error, "stderr", "") or str(error)
        print(f"      (no picture: gnuplot failed: {detail.strip()[:300]})")
        return False


def timeline_png(results, name, jobs, servers, title, marks=()):
    """Requests of one agent's downloads as bars over time: one row per request; marks are
    (seconds, text) drawn as dashed lines."""
    rows = []
    for label, record in jobs:
        base = jobs[0][1]["start_ms"]
        for r in record["requests"]:
            kind = ".md5" if r["companion"] else "content"
            rows.append((f"{label}: {name_of(servers, r['server'])} {kind}",
                         (r["start_ms"] - base) / 1000.0, (r["end_ms"] - base) / 1000.0, r["ok"]))
    if not rows:
        return None
    with open(os.path.join(results, "timeline.dat"), "w") as f:
        for i, (label, t0, t1, ok) in enumerate(rows):
            f.write(f"{i} {t0:.3f} {t1:.3f} {1 if ok else 0} \"{label}\"\n")
    png = f"{name}.png"
    height = max(300, 60 + 22 * len(rows))
    mark_lines = "\n".join(
        f'set arrow {i + 1} from {t:.2f}, graph 0 to {t:.2f}, graph 1 nohead lc rgb "#444444" dt 2\n'
        f'set label {i + 1} "{text}" at {t:.2f}, graph 0.95 left offset 0.5, 0'
        for i, (t, text) in enumerate(marks))
    script = f"""
set terminal pngcairo size 1000,{height} font ",10"
set output "{png}"
set title "{title}"
set xlabel "seconds since the first download started"
set yrange [{len(rows)}:-1]
set ytics ({", ".join(f'"{r[0]}" {i}' for i, r in enumerate(rows))})
set grid xtics
set key outside bottom center horizontal
set style fill solid 0.8
{mark_lines}
plot "timeline.dat" using (($2+$3)/2):1:(($3-$2)/2):(0.35):($4 == 1 ? 0x2e8b57 : 0xcc3333) \\
       with boxxyerror lc rgb variable notitle, \\
     NaN with boxes lc rgb "#2e8b57" title "request succeeded", \\
     NaN with boxes lc rgb "#cc3333" title "request failed"
"""
    return png if gnuplot(script, results) else None


# ---------------------------------------------------------------------------------------------

def report_blackhole(p, records, checks, summary):
    servers = p["servers"]
    s1 = next(a for a, n in servers.items() if n == "s1")
    s2 = next(a for a, n in servers.items() if n == "s2")
    limit = p["connect_limit_ms"]
    by_agent = defaultdict(list)
    for r in records:
        by_agent[r["agent"]].append(r)
    one = sorted(by_agent.get("one", []), key=lambda r: r["job"])
    checks.check("three-downloads-ran", len(one) == 3, f"{len(one)} of 3 downloads recorded")
    if not one:
        return
    print("One agent, s1 blackholed, s2 good (three downloads in one process):")
    for i, r in enumerate(one):
        print_job(f"download {i + 1}", r, servers)

    first = one[0]
    ended, how = clean_end(first, p["md5"])
    checks.check("first-download-verified", first["ok"] and ended, how)
    reqs = first["requests"]
    s1_first = reqs[0] if reqs else None
    ok_dead = (s1_first is not None and s1_first["server"] == s1 and not s1_first["ok"] and
               limit - 500 <= s1_first["end_ms"] - s1_first["start_ms"] <= limit + SLACK_MS)
    checks.check("blackholed-server-costs-the-connect-limit", ok_dead,
                 "first request to s1 failed after "
                 f"{seconds(s1_first['end_ms'] - s1_first['start_ms']) if s1_first else '-'} s "
                 f"(connect limit {limit / 1000:.0f} s)")
    content_s2 = next((r for r in reqs if r["server"] == s2 and not r["companion"] and r["ok"]), None)
    if content_s2 is not None:
        transfer = content_s2["end_ms"] - content_s2["start_ms"]
        reached = content_s2["end_ms"] - first["start_ms"]
        checks.check("first-download-reaches-s2-within-limit", reached <= limit + transfer + SLACK_MS,
                     f"content from s2 complete {reached / 1000:.2f} s after the start "
                     f"(connect limit {limit / 1000:.0f} s + transfer {transfer / 1000:.2f} s)")
        companion = next((r for r in reqs if r["server"] == s2 and r["companion"] and r["ok"]
                          and r["end_ms"] >= content_s2["end_ms"]), None)
        companion_ms = (companion["end_ms"] - companion["start_ms"]) if companion else 0
        done = duration(first)
        checks.check("first-download-done-within-limit",
                     done <= limit + transfer + companion_ms + SLACK_MS,
                     f"download done after {done / 1000:.2f} s; connect limit + transfer + "
                     f"companion = {(limit + transfer + companion_ms) / 1000:.2f} s; requests to s1: "
                     f"{sum(1 for r in reqs if r['server'] == s1)}")
        summary["first_download_s"] = seconds(done)
        summary["first_content_from_s2_s"] = seconds(reached)
        summary["transfer_s"] = seconds(transfer)
    else:
        checks.check("first-download-reaches-s2-within-limit", False, "no content request to s2 succeeded")
    later = one[1:]
    straight = all(r["ok"] and clean_end(r, p["md5"])[0] and r["remembered_before"] == s2 and
                   r["requests"] and all(q["server"] == s2 for q in r["requests"]) for r in later)
    checks.check("later-downloads-go-to-remembered-server", len(later) == 2 and straight,
                 "downloads 2 and 3: " + "; ".join(
                     f"{len(r['requests'])} requests to "
                     f"{sorted(set(name_of(servers, q['server']) for q in r['requests']))}, "
                     f"{duration(r) / 1000:.2f} s" for r in later))
    summary["downloads_s"] = [seconds(duration(r)) for r in one]
    summary["requests_per_download"] = [len(r["requests"]) for r in one]

    refused = by_agent.get("refused", [])
    if refused:
        r = refused[0]
        print("One agent, s1 refusing every connection (reset), s2 good:")
        print_job("download", r, servers)
        to_s1 = [q for q in r["requests"] if q["server"] == s1]
        waits = [(q["end_ms"] - q["start_ms"]) / 1000 for q in to_s1]
        ended, how = clean_end(r, p["md5"])
        checks.check("refusing-server-fails-at-once",
                     bool(r["ok"] and ended and to_s1 and not any(q["ok"] for q in to_s1)
                          and max(waits) < 1),
                     f"{len(to_s1)} requests to s1, each refused after "
                     f"{', '.join(f'{w:.2f}' for w in waits)} s; "
                     f"download {duration(r) / 1000:.2f} s; {how}")
        summary["refused_download_s"] = seconds(duration(r))
    else:
        checks.check("refusing-server-fails-at-once", False, "no record")

    print("SOCKS5 proxy p1, working, then blackholed:")
    proxied = by_agent.get("proxied", [])
    dead = by_agent.get("deadproxy", [])
    if proxied:
        print_job("through the proxy", proxied[0], servers)
        via = 0
        for host in ("s1", "s2"):
            path = os.path.join(summary["_results"], f"access-{host}.log")
            if os.path.exists(path):
                with open(path) as f:
                    via += sum(1 for line in f if line.split()[1:2] == [p["proxy"]])
        checks.check("proxy-carries-the-transfers", proxied[0]["ok"] and via > 0,
                     f"download {'ok' if proxied[0]['ok'] else 'failed'}; {via} requests reached "
                     f"the servers from the proxy's address")
    else:
        checks.check("proxy-carries-the-transfers", False, "no record")
    if dead:
        r = dead[0]
        print_job("through the blackholed proxy", r, servers)
        each = [q["end_ms"] - q["start_ms"] for q in r["requests"]]
        ended, how = clean_end(r, p["md5"])
        checks.check("blackholed-proxy-fails-each-attempt-within-limit",
                     not r["ok"] and ended and len(each) >= 2 and
                     all(not q["ok"] for q in r["requests"]) and max(each) <= limit + SLACK_MS,
                     f"{len(each)} requests, each failed after "
                     f"{', '.join(f'{e / 1000:.2f}' for e in each)} s; {how}")
        summary["dead_proxy_request_s"] = [seconds(e) for e in each]
        summary["dead_proxy_download_s"] = seconds(duration(r))
    else:
        checks.check("blackholed-proxy-fails-each-attempt-within-limit", False, "no record")
    jobs = [(f"dl{i + 1}", r) for i, r in enumerate(one)]
    jobs += [("s1 refusing", r) for r in refused[:1]]
    jobs += [("via proxy", r) for r in proxied[:1]] + [("dead proxy", r) for r in dead[:1]]
    summary["png"] = timeline_png(summary["_results"], "blackhole", jobs, servers,
                                  "One agent: three downloads with s1 blackholed, one with s1 "
                                  "refusing, then through the SOCKS5 proxy, working and blackholed")


def report_loss(p, records, checks, summary):
    servers = p["servers"]
    by_agent = {r["agent"]: r for r in records}
    summary["runs"] = {}
    for percent in (10, 30):
        memory = by_agent.get(f"memory{percent}")
        resume = by_agent.get(f"resume{percent}")
        print(f"{percent} % loss on the link of the only server s1 ({p['size'] // 2**20} MiB):")
        run = {}
        if memory is None:
            checks.check(f"memory-{percent}-within-limit-and-clean", False, "no record")
        else:
            print_job("through memory", memory, servers)
            ended, how = clean_end(memory, p["md5"])
            limits = [(p["companion_limit_ms"] if q["companion"] else p["timeout_ms"]) for q in memory["requests"]]
            each_ok = all(q["end_ms"] - q["start_ms"] <= lim + SLACK_MS
                          for q, lim in zip(memory["requests"], limits))
            total_ok = duration(memory) <= sum(limits) + 2 * SLACK_MS
            checks.check(f"memory-{percent}-within-limit-and-clean", ended and each_ok and total_ok,
                         f"{'verified' if memory['ok'] else 'failed'} after {duration(memory) / 1000:.2f} s "
                         f"(limits of its requests {sum(limits) / 1000:.0f} s); {how}")
            run["memory"] = {"ok": memory["ok"], "seconds": seconds(duration(memory)),
                             "requests": len(memory["requests"])}
        if resume is None:
            checks.check(f"resume-{percent}-completes", False, "no record")
        else:
            calls = resume["calls"]
            rsize = p["resume_sizes"][str(percent)]
            paced = p.get("resume_paths", {}).get(str(percent), "").startswith("paced/")
            print(f"  resumable ({rsize / 2**20:.0f} MiB{' served at 64 KiB/s at most' if paced else ''}, "
                  f"calls of at most {p['resume_timeout_ms'] / 1000:.0f} s): "
                  f"{'ok' if resume['ok'] else 'FAILED'} after "
                  f"{len(calls)} call(s), {duration(resume) / 1000:.2f} s")
            for i, c in enumerate(calls):
                print(f"      call {i + 1}: {'ok' if c['ok'] else 'fail'} in "
                      f"{(c['end_ms'] - c['start_ms']) / 1000:.2f} s, http {c['http']}, file "
                      f"{max(c['size_before'], 0) / 2**20:.2f} -> {max(c['size_after'], 0) / 2**20:.2f} MiB")
            ended, how = clean_end(resume, p["resume_md5s"][str(percent)], allow_partial=not resume["ok"])
            # Every call goes on from where the previous one stopped: the partial file never
            # shrinks, and no call after the first got the whole file again (200) instead of the
            # rest (206, or 416 once whole; 0 when no answer came at all).
            continued = all(c["size_after"] >= c["size_before"] for c in calls) and all(
                c["http"] != 200 for c in calls[1:] if c["size_before"] > 0)
            checks.check(f"resume-{percent}-completes", resume["ok"] and ended and continued,
                         f"{len(calls)} calls (at most {p['resume_calls']}), "
                         f"{duration(resume) / 1000:.2f} s; "
                         f"{'each call continued the partial file' if continued else 'a call started over'}; {how}")
            run["resume"] = {"ok": resume["ok"], "seconds": seconds(duration(resume)),
                             "calls": len(calls), "mib": rsize / 2**20,
                             "kib_per_s": round(rsize / 1024 / max(duration(resume) / 1000, 0.001), 1)}
        summary["runs"][str(percent)] = run
    summary["png"] = loss_png(summary["_results"], p, by_agent)


def loss_png(results, p, by_agent):
    """The resumable downloads' file on disk after each call, and where the downloads through
    memory ended."""
    series = []
    for percent in (10, 30):
        resume = by_agent.get(f"resume{percent}")
        memory = by_agent.get(f"memory{percent}")
        name = f"loss{percent}.dat"
        with open(os.path.join(results, name), "w") as f:
            if resume:
                f.write(f"0 0\n")
                for c in resume["calls"]:
                    f.write(f"{(c['end_ms'] - resume['start_ms']) / 1000:.2f} "
                            f"{max(c['size_after'], 0) / 2**20:.3f}\n")
        series.append((percent, name, memory))
    colors = {10: "#1f77b4", 30: "#d62728"}
    plots = []
    labels = []
    for i, (percent, name, memory) in enumerate(series):
        plots.append(f'"{name}" using 1:2 with linespoints pt 7 ps 0.7 lw 2 lc rgb "{colors[percent]}" '
                     f'title "resumable, {percent} % loss: MiB on disk after each call"')
        if memory:
            end = duration(memory) / 1000
            verdict = "verified" if memory["ok"] else "failed cleanly"
            labels.append(f'set arrow {i + 1} from {end:.2f}, graph 0 to {end:.2f}, graph 1 nohead '
                          f'lc rgb "{colors[percent]}" dt 2\n'
                          f'set label {i + 1} "memory, {percent} %: {verdict} at {end:.1f} s" at {end:.2f}, '
                          f'graph {0.9 - 0.08 * i} left offset 0.5, 0 tc rgb "{colors[percent]}"')
    script = f"""
set terminal pngcairo size 1000,500 font ",10"
set output "loss.png"
set title "One agent, {p['size'] // 2**20} MiB from the only server over a lossy link (dashed: the download through memory ended)"
set xlabel "seconds since the download started"
set ylabel "MiB"
set yrange [0:*]
set grid
set key outside bottom center vertical
{chr(10).join(labels)}
plot {", ".join(plots)}
"""
    return "loss.png" if gnuplot(script, results) else None


def report_cut(p, records, checks, summary, events):
    servers = p["servers"]
    s1 = next(a for a, n in servers.items() if n == "s1")
    s2 = next(a for a, n in servers.items() if n == "s2")
    cut = next((e for e in events if e["fault"] == "cut"), None)
    record = records[0] if records else None
    checks.check("ran", record is not None and cut is not None,
                 f"{'a record' if record else 'no record'}, "
                 f"{'the cut at +' + str(seconds(cut['t'] - record['start_ms'])) + ' s' if cut and record else 'no cut'}")
    if record is None or cut is None:
        return
    print("One agent, s1's flow cut in the middle of the transfer, then s2:")
    print_job("download", record, servers)
    reqs = record["requests"]
    first = reqs[0] if reqs else None
    stall = p["stall_limit_ms"]
    after_cut = (first["end_ms"] - cut["t"]) if first else None
    stalled = (first is not None and first["server"] == s1 and not first["ok"] and
               ("stall" in first["detail"] or first["curl"] == 42) and
               stall - 1000 <= after_cut <= stall + 2500)
    checks.check("stall-watch-ends-the-attempt", stalled,
                 f"s1's request ended {seconds(after_cut)} s after the cut "
                 f"(stall limit {stall / 1000:.0f} s): curl {first['curl'] if first else '-'}, "
                 f"{first['detail'] if first else ''}")
    delivered = next((r for r in reqs if r["server"] == s2 and not r["companion"] and r["ok"]), None)
    checks.check("next-server-delivers", delivered is not None,
                 "content from s2" + (f" in {(delivered['end_ms'] - delivered['start_ms']) / 1000:.2f} s"
                                      if delivered else ": none"))
    ended, how = clean_end(record, p["md5"])
    checks.check("file-verified", record["ok"] and ended, how)
    summary["download_s"] = seconds(duration(record))
    summary["cut_at_s"] = seconds(cut["t"] - record["start_ms"])
    summary["stalled_request_ended_after_cut_s"] = seconds(after_cut)
    cut_s = (cut["t"] - record["start_ms"]) / 1000
    summary["png"] = timeline_png(summary["_results"], "cut", [("dl", record)], servers,
                                  "One agent, s1's flow cut in the middle of the transfer",
                                  [(cut_s, "flow cut"), (cut_s + stall / 1000, "stall limit")])


def delivering_server(record):
    for r in reversed(record["requests"]):
        if r["ok"] and not r["companion"]:
            return r["server"]
    return None


def report_fleet(p, records, checks, summary, events, links, results):
    servers = p["servers"]
    names = {v: k for k, v in servers.items()}
    agents = p["agents"]
    rounds = len(p["round_at_s"])
    t0 = p["t0_ms"]
    md5s = p["md5s"].split()
    size = p["size"]

    expected = agents * rounds
    checks.check("every-download-recorded", len(records) == expected,
                 f"{len(records)} of {expected} downloads recorded ({agents} agents x {rounds} rounds)")

    bad = []
    for r in records:
        ended, how = clean_end(r, md5s[r["job"]])
        if not ended:
            bad.append(f"{r['agent']} round {r['job']}: {how}")
    finals = {}
    for r in records:
        if r["agent"] not in finals or r["job"] > finals[r["agent"]]["job"]:
            finals[r["agent"]] = r
    checks.check("every-agent-verified-or-clean-failure", not bad and len(finals) == agents,
                 f"{len(records) - len(bad)} of {len(records)} downloads ended verified or failed "
                 f"cleanly; {len(finals)} agents reported" + (f"; first faults: {bad[:3]}" if bad else ""))

    ok = [r for r in records if r["ok"]]
    failed = [r for r in records if not r["ok"]]
    times = [duration(r) for r in ok]
    per_round = []
    for k in range(rounds):
        rr = [r for r in records if r["job"] == k]
        d = [duration(r) for r in rr if r["ok"]]
        req = Counter(name_of(servers, q["server"]) for r in rr for q in r["requests"])
        per_round.append({
            "round": k, "at_s": p["round_at_s"][k], "downloads": len(rr),
            "verified": len(d), "failed": len(rr) - len(d),
            "p50_s": seconds(percentile(d, 50)), "p95_s": seconds(percentile(d, 95)),
            "p99_s": seconds(percentile(d, 99)), "max_s": seconds(max(d) if d else None),
            "late": sum(1 for r in rr if r["start_ms"] - r["planned_ms"] > 1000),
            "requests_per_agent": {s: round(req[s] / agents, 2) for s in sorted(req)},
            "delivered_by": dict(Counter(name_of(servers, delivering_server(r)) for r in rr if r["ok"])),
        })
    req_all = Counter(name_of(servers, q["server"]) for r in records for q in r["requests"])
    req_content = Counter(name_of(servers, q["server"]) for r in records for q in r["requests"]
                          if not q["companion"])
    total_requests = sum(req_all.values())

    rx = {}
    for host in p["agent_hosts"]:
        before = links.get(("before", host))
        after = links.get(("after", host))
        if before and after:
            rx[host] = after[0] - before[0]
    moved = sum(rx.values())
    verified_bytes = len(ok) * size
    bytes_ratio = moved / verified_bytes if verified_bytes else None

    # Who went back to s1 after it came back: each agent's first download that started after a
    # recovery of s1, and the server that delivered it.
    recoveries = [e["t"] for e in events if e["host"] == "s1" and e["fault"] == "blackhole" and e["state"] == "off"]
    stayed = []
    by_agent = defaultdict(list)
    for r in records:
        by_agent[r["agent"]].append(r)
    for t in recoveries:
        nxt = []
        for name, rs in by_agent.items():
            later = sorted((r for r in rs if r["start_ms"] >= t), key=lambda r: r["start_ms"])
            if later:
                nxt.append(later[0])
        if not nxt:
            continue
        counts = Counter(name_of(servers, delivering_server(r)) if r["ok"] else "failed" for r in nxt)
        stayed.append({"recovered_at_s": seconds(t - t0), "agents_with_a_download_after": len(nxt),
                       "delivered_by": dict(sorted(counts.items())),
                       "remembered_before": dict(Counter(name_of(servers, r["remembered_before"]) or "none" for r in nxt))})

    # Round 1 meets s1 dark: its remembered attempt (a fresh connection, the kept one being idle
    # too long) costs the connect limit, its attempt in its own place in the list the short one.
    settings = p.get("settings", {})
    limit = p.get("connect_limit_ms", 10000)
    short_limit = p.get("short_connect_limit_ms", 2000)
    s1 = names.get("s1")
    spent = []
    for r in (r for r in records if r["job"] == 1):
        t = 0
        for q in r["requests"]:
            if q["ok"]:
                break
            if q["server"] == s1:
                t += q["end_ms"] - q["start_ms"]
        spent.append(t)
    if spent:
        checks.check("round-1-dark-server-costs-one-connect-limit",
                     max(spent) <= limit + short_limit + SLACK_MS,
                     f"time on the dark s1 per agent in round 1: median {seconds(percentile(spent, 50))} s, "
                     f"max {seconds(max(spent))} s (connect limit {limit / 1000:.0f} s + short limit "
                     f"{short_limit / 1000:.0f} s)")
    # The target of round 1 in the full form is a figure, not a check: a round's transfers take
    # 18 s on a quiet machine and longer on a busy one, which the library does not decide.
    target = None
    if not p.get("short") and rounds > 1:
        r1 = per_round[1]
        met = (r1["failed"] == 0 and r1["p50_s"] is not None and r1["p50_s"] <= 32 and
               r1["p99_s"] <= 40)
        target = {"round": 1, "p50_s": r1["p50_s"], "p99_s": r1["p99_s"], "met": met}
        print(f"  target of round 1 (p50 at most 32 s, p99 at most 40 s, all verified, with the 18 s "
              f"transfers of a quiet machine): {'met' if met else 'missed'}, p50 {r1['p50_s']} s, "
              f"p99 {r1['p99_s']} s, {r1['failed']} failed")
    remember = int(settings.get("remember_server_seconds", 0))
    back = None
    if remember > 0 and recoveries:
        t = recoveries[0]
        later = [k for k, at in enumerate(p["round_at_s"]) if t0 + at * 1000 > t + remember * 1000]
        if later:
            k = later[0]
            rr = [r for r in records if r["job"] == k]
            on_s1 = sum(1 for r in rr if r["ok"] and delivering_server(r) == s1)
            back = {"round": k, "agents_on_s1": on_s1, "agents": agents}
            checks.check("agents-back-on-first-server", on_s1 >= 0.95 * agents,
                         f"round {k} (+{p['round_at_s'][k]} s, the first more than {remember} s after "
                         f"s1 came back at +{seconds(t - t0)} s): {on_s1} of {agents} agents "
                         f"delivered by s1 (at least 95 %)")
        else:
            print(f"  (no round starts more than {remember} s after s1 came back: "
                  f"agents-back-on-first-server not evaluated)")

    summary.update({
        "settings": settings, "back_on_s1": back, "round1_target": target,
        "round1_time_on_dark_s1_s": {"p50": seconds(percentile(spent, 50)),
                                     "max": seconds(max(spent)) if spent else None},
        "agents": agents, "rounds": rounds, "size_mib": size / 2**20,
        "downloads": len(records), "verified": len(ok), "failed": len(failed),
        "p50_s": seconds(percentile(times, 50)), "p95_s": seconds(percentile(times, 95)),
        "p99_s": seconds(percentile(times, 99)), "max_s": seconds(max(times) if times else None),
        "requests_per_agent": {s: round(req_all[s] / agents, 2) for s in sorted(req_all)},
        "content_requests_per_agent": {s: round(req_content[s] / agents, 2) for s in sorted(req_content)},
        "requests_per_agent_total": round(total_requests / agents, 2),
        "requests_per_download": round(total_requests / max(len(records), 1), 2),
        "bytes_moved_per_verified_byte": round(bytes_ratio, 3) if bytes_ratio else None,
        "agent_rx_bytes": moved,
        "per_round": per_round, "after_recovery": stayed,
    })

    print(f"{agents} agents, {rounds} rounds of a {size // 2**20} MiB download; s1 flaps "
          f"({', '.join(p['faults'])}), s2 loses 10 %, s3 good; settings "
          f"{settings or 'none (every fleet setting off)'}")
    print(f"  downloads: {len(ok)} verified, {len(failed)} failed of {len(records)}")
    print(f"  completion time (verified): p50 {summary['p50_s']} s, p95 {summary['p95_s']} s, "
          f"p99 {summary['p99_s']} s, max {summary['max_s']} s")
    print(f"  requests per server / agents: {summary['requests_per_agent']} "
          f"(total {summary['requests_per_agent_total']}; {summary['requests_per_download']} per download, "
          f"2 without faults)")
    print(f"  content requests per server / agents: {summary['content_requests_per_agent']}")
    print(f"  bytes moved per verified byte: {summary['bytes_moved_per_verified_byte']} "
          f"({moved / 2**20:.0f} MiB received by the agents' links for {verified_bytes / 2**20:.0f} MiB verified)")
    for k in per_round:
        print(f"  round {k['round']} at +{k['at_s']} s: {k['verified']}/{k['downloads']} verified, "
              f"p50 {k['p50_s']} p95 {k['p95_s']} p99 {k['p99_s']} max {k['max_s']} s, late {k['late']}, "
              f"requests/agent {k['requests_per_agent']}, delivered by {k['delivered_by']}")
    for s in stayed:
        print(f"  after s1 came back at +{s['recovered_at_s']} s: next downloads delivered by "
              f"{s['delivered_by']} (remembered before: {s['remembered_before']})")

    summary["png"] = fleet_png(results, p, records, events, servers)


def fleet_png(results, p, records, events, servers):
    t0 = p["t0_ms"]
    agents = sorted({r["agent"] for r in records})
    index = {a: i + 1 for i, a in enumerate(agents)}
    rounds = len(p["round_at_s"])
    with open(os.path.join(results, "completion.dat"), "w") as f:
        for k in range(rounds):
            f.write(f"# round {k}\n")
            for r in sorted((r for r in records if r["job"] == k), key=lambda r: index[r["agent"]]):
                f.write(f"{index[r['agent']]} {duration(r) / 1000:.3f} {1 if r['ok'] else 0}\n")
            f.write("\n\n")
    bin_s = 1
    span = 0
    counts = defaultdict(Counter)
    for r in records:
        for q in r["requests"]:
            b = int((q["start_ms"] - t0) / 1000 // bin_s)
            counts[name_of(servers, q["server"])][b] += 1
            span = max(span, b)
    names = ["s1", "s2", "s3"]
    with open(os.path.join(results, "requests.dat"), "w") as f:
        for b in range(span + 1):
            f.write(f"{b * bin_s} " + " ".join(str(counts[n][b]) for n in names) + "\n")
    down = []
    start = None
    for e in sorted(events, key=lambda e: e["t"]):
        if e["host"] == "s1" and e["fault"] == "blackhole":
            if e["state"] == "on":
                start = (e["t"] - t0) / 1000
            elif start is not None:
                down.append((start, (e["t"] - t0) / 1000))
                start = None
    if start is not None:
        down.append((start, span + 1))
    objects = "\n".join(
        f'set object {i + 1} rect from {a:.1f}, graph 0 to {b:.1f}, graph 1 behind '
        f'fc rgb "#f3c0c0" fs solid 0.5 noborder' for i, (a, b) in enumerate(down))
    rounds_lines = "\n".join(
        f'set arrow {i + 1} from {t}, graph 0 to {t}, graph 1 nohead lc rgb "#888888" dt 2\n'
        f'set label {i + 1} "round {i}" at {t}, graph 0.97 left offset 0.5, 0'
        for i, t in enumerate(p["round_at_s"]))
    colors = ["#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#17becf"]
    plots = ", \\\n     ".join(
        f'"completion.dat" index {k} using 1:($3 == 1 ? $2 : 1/0) with points pt 7 ps 0.6 '
        f'lc rgb "{colors[k % len(colors)]}" title "round {k} (+{p["round_at_s"][k]} s)", '
        f'"completion.dat" index {k} using 1:($3 == 0 ? $2 : 1/0) with points pt 2 ps 1.2 '
        f'lc rgb "{colors[k % len(colors)]}" notitle'
        for k in range(rounds))
    png = "fleet.png"
    settings = p.get("settings") or {}
    settings_text = ("; " + ", ".join(f"{k}={v}" for k, v in settings.items())) if settings else ""
    script = f"""
set terminal pngcairo size 1200,1000 font ",10"
set output "{png}"
set multiplot layout 2,1 title "{p['agents']} agents, {p['size'] // 2**20} MiB per download; s1 flaps (red: blackholed), s2 loses 10 %, s3 good{settings_text}" noenhanced
set title "Completion time per agent and round (dots: verified, crosses: failed cleanly)"
set xlabel "agent"
set ylabel "seconds"
set xrange [0:{len(agents) + 1}]
set yrange [0:*]
set grid ytics
set key outside right top
plot {plots}
unset arrow
set title "Requests started per second, per server"
set xlabel "seconds since the first round"
set ylabel "requests per second"
set xrange [0:{span + 2}]
set yrange [0:*]
set offsets 0, 0, graph 0.08, 0
{objects}
{rounds_lines}
plot "requests.dat" using 1:2 with steps lw 2 lc rgb "#d62728" title "s1 (flaps)", \\
     "requests.dat" using 1:3 with steps lw 2 lc rgb "#1f77b4" title "s2 (10 % loss)", \\
     "requests.dat" using 1:4 with steps lw 2 lc rgb "#2ca02c" title "s3 (good)"
unset multiplot
"""
    return png if gnuplot(script, results) else None


def report_interrupt(results, checks, summary):
    path = os.path.join(results, "interrupt.json")
    runs = json.load(open(path)) if os.path.exists(path) else []
    expected_exit = {"INT": 130, "TERM": 143, "KILL": 137}
    summary["runs"] = runs
    for signal in ("INT", "TERM", "KILL"):
        run = next((r for r in runs if r["signal"] == signal), None)
        if run is None:
            checks.check(f"sig{signal.lower()}-leaves-nothing", False, "no run recorded")
            continue
        busy = run["processes_at_signal"] >= 60
        if signal == "KILL":
            ok = busy and run["exit"] == 137 and run["leftovers_before_cleanup"] > 0 and not run["leftovers"]
            detail = (f"killed with {run['processes_at_signal']} processes running; "
                      f"{run['leftovers_before_cleanup']} leftovers found and removed by the next run's "
                      f"clean-up; left after it: {run['leftovers'] or 'nothing'}")
        else:
            ok = busy and run["exit"] == expected_exit[signal] and not run["leftovers"]
            detail = (f"stopped with {run['processes_at_signal']} processes running; exit "
                      f"{run['exit']}; left: {run['leftovers'] or 'nothing'}")
        checks.check(f"sig{signal.lower()}-leaves-nothing", ok, detail)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    results = sys.argv[1]
    p = json.load(open(os.path.join(results, "params.json")))
    scenario = p["scenario"]
    records = load_jsonl(os.path.join(results, "agents.jsonl"))
    events = load_events(os.path.join(results, "events.tsv"))
    links = {}
    for line in read_lines(os.path.join(results, "links.tsv")):
        label, host, rx, tx = line.split()
        links[(label, host)] = (int(rx), int(tx))
    checks = Checks(scenario)
    summary = {"scenario": scenario, "_results": results}
    if scenario == "blackhole":
        report_blackhole(p, records, checks, summary)
    elif scenario == "loss":
        report_loss(p, records, checks, summary)
    elif scenario == "cut":
        report_cut(p, records, checks, summary, events)
    elif scenario == "fleet":
        report_fleet(p, records, checks, summary, events, links, results)
    elif scenario == "interrupt":
        report_interrupt(results, checks, summary)

    killed = os.path.join(results, "killed.txt")
    if os.path.exists(killed):
        checks.check("agents-ended-in-time", False,
                     f"{len(open(killed).read().split())} agents had to be stopped")
    left = open(os.path.join(results, "leftovers.txt")).read().strip()
    checks.check("nothing-left-behind", not left, left.replace("\n", "; ") or
                 "no namespace, process, firewall table or file of the run remains")

    del summary["_results"]
    summary["checks"] = checks.items
    if os.path.exists(os.path.join(results, "seconds.txt")):
        summary["run_seconds"] = int(open(os.path.join(results, "seconds.txt")).read())
    with open(os.path.join(results, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    if summary.get("png"):
        print(f"  picture: {os.path.join(results, summary['png'])}")
    return 1 if checks.failed() else 0


if __name__ == "__main__":
    sys.exit(main())
