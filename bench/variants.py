"""bench-variants: what a proven team costs, in CPU time of the whole process
tree (variants and every checker it runs), against gzip of the same checker
and against the ordinary incremental rebuild for a new answer; the peak
memory of variants for two sizes of event and two job counts; the CPU time
of one `variants stamp --archive`, against gzip; and that of one identity's
file made on demand (`variants team --out`, with its prepared base), against
the batch's team.  Fails when a goal is missed.

usage: variants.py VARIANTS SOURCE WORK TEAMS ORDINARY [CMAKE_ARGS...]
"""
import json
import os
import resource
import shutil
import subprocess
import sys

variants, source, work, teams, ordinary = sys.argv[1:6]
cmake_args = sys.argv[6:]
teams, ordinary = int(teams), int(ordinary)
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
os.chdir(work)
pattern = "bnch{????????????_fixed_part_of_the_}20??}"
quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def measured(command, **kwargs):
    """CPU seconds (user + system) of a command and all it waited for, and its peak RSS in MiB."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit(f"bench-variants: {' '.join(command)} failed with status {status}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


subprocess.run([variants, "new-key", "key"], **quiet)
with open("teams", "w") as f:
    f.writelines(f"Team {n}\n" for n in range(1, teams + 1))
with open("teams-100", "w") as f:
    f.writelines(f"Team {n}\n" for n in range(1, 101))


def build(teams_file, out, jobs):
    return measured([variants, "build", "--teams", teams_file, "--key", "key", "--pattern", pattern,
                     "--out", out, "--jobs", str(jobs)])


cpu, peak = build("teams", "out", 1)
per_team = cpu / teams
cpu_100, peak_100 = build("teams-100", "out-100", 1)
cpu_100_jobs, peak_100_jobs = build("teams-100", "out-100-jobs", 4)
checker = os.path.join("out", json.load(open("out/manifest.json"))["teams"][0]["checker"])


def team_out(n, *extra):
    """The CPU time of one identity's proven files made on demand."""
    out = f"team-{n}"
    cpu = measured([variants, "team", "--key", "key", "--pattern", pattern, "--identity", f"Identity {n}", "--out",
                    out, *extra])[0]
    shutil.rmtree(out)
    return cpu


# One identity's file on demand, side by side with the batch's team: the
# first run keeps the prepared base, which every later one takes.
os.makedirs("prepared")
team_out(0, "--prepared", "prepared")
team_rounds = 21
on_demand = sorted(team_out(n, "--prepared", "prepared") for n in range(1, team_rounds + 1))
unprepared = sorted(team_out(n) for n in range(team_rounds + 1, 2 * team_rounds + 1))
team_cpu, unprepared_cpu = on_demand[team_rounds // 2], unprepared[team_rounds // 2]

# gzip of the same checker, the cost a proven team is held against.
rounds = 20
gzip_cpu = sum(measured(["gzip", "-n", "-6", "-c", checker])[0] for _ in range(rounds)) / rounds

# What an author does by hand for a new answer: the same configured tree
# given another answer and seed, built again (generator, verdict.S, link,
# the package and its proof).
tree = os.path.join(work, "ordinary")
subprocess.run(["cmake", "-S", source, "-B", tree, "-G", "Ninja", "-DBUILD_TESTING=OFF", *cmake_args], **quiet)
subprocess.run(["cmake", "--build", tree], **quiet)
answers = json.load(open("out/manifest.json"))["teams"][:ordinary]
ordinary_cpu = 0.0
for team in answers:
    ordinary_cpu += measured(["cmake", f"-DANSWER={team['answer']}", f"-DRULE_SEED={team['rule_seed']}", tree],
                             stderr=subprocess.DEVNULL)[0]
    ordinary_cpu += measured(["cmake", "--build", tree], stderr=subprocess.DEVNULL)[0]
ordinary_per_team = ordinary_cpu / len(answers)

stamps = sorted(measured([variants, "stamp", "--answer", "abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}", "--rule-seed",
                           str(n), "--out", "stamped", "--archive", "stamped.tar.gz"])[0] for n in range(5))
stamp_cpu = stamps[len(stamps) // 2]

gzip_ratio = per_team / gzip_cpu
stamp_ratio = stamp_cpu / gzip_cpu
team_ratio = team_cpu / per_team
rebuild_ratio = ordinary_per_team / per_team
per_job = (peak_100_jobs - peak_100) / 3
print(f"variants: {teams} teams built and proven in {cpu:.2f} s of CPU on one job: "
      f"{per_team * 1000:.1f} ms a team")
print(f"gzip -n -6 of one checker: {gzip_cpu * 1000:.1f} ms of CPU; a proven team costs {gzip_ratio:.3f} of it "
      f"(goal <= 0.07)")
print(f"ordinary incremental rebuild: {ordinary_per_team:.2f} s of CPU a team ({len(answers)} answers); "
      f"{rebuild_ratio:.0f} times a proven team (goal >= 50)")
print(f"peak memory of variants on one job: {peak_100:.1f} MiB for 100 teams, {peak:.1f} MiB for {teams} "
      f"(goal <= 32, not growing by more than 4)")
print(f"peak memory for 100 teams on 4 jobs: {peak_100_jobs:.1f} MiB, {per_job:.1f} MiB a further job (goal <= 4); "
      f"{cpu_100_jobs:.2f} s of CPU against {cpu_100:.2f} s on one job")
print(f"variants stamp of one answer, with its archive: {stamp_cpu * 1000:.1f} ms of CPU (median of 5), "
      f"{stamp_ratio:.2f} of gzip (goal <= 0.3)")
print(f"variants team --out of one identity, with its prepared base: {team_cpu * 1000:.1f} ms of CPU (median of "
      f"{team_rounds}; {unprepared_cpu * 1000:.1f} ms without --prepared), {team_ratio:.2f} times the batch's "
      f"{per_team * 1000:.1f} ms a team (goal <= 1.3)")
shutil.rmtree(work, ignore_errors=True)
goals = [gzip_ratio <= 0.07, stamp_ratio <= 0.3, rebuild_ratio >= 50, peak <= 32, peak - peak_100 <= 4, per_job <= 4,
         team_ratio <= 1.3]
sys.exit(0 if all(goals) else 1)
