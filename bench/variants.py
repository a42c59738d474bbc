"""bench-variants: a set of teams built and proven by variants, against the
ordinary reconfigure-and-rebuild of a few answers in the same run, scaled
per team; wall time on all cores.  Fails when variants is less than GOAL
times faster per team.

usage: variants.py VARIANTS RECIPE WORK TEAMS ORDINARY GOAL
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import time

variants, recipe, work, teams, ordinary, goal = sys.argv[1:7]
teams, ordinary, goal = int(teams), int(ordinary), float(goal)
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
os.chdir(work)
settings = dict(line.rstrip("\n").split("=", 1) for line in open(recipe) if "=" in line)
cache_args = [line.rstrip("\n")[4:] for line in open(recipe) if line.startswith("arg=")]
template = "bnch{????????????_fixed_part_of_the_}20??}"

subprocess.run([variants, "new-key", "key"], check=True)
with open("teams", "w") as f:
    f.writelines(f"Team {n}\n" for n in range(1, teams + 1))
start = time.monotonic()
subprocess.run([variants, "build", "--teams", "teams", "--key", "key", "--template", template,
                "--out", "out"], check=True, stdout=subprocess.DEVNULL)
variants_wall = time.monotonic() - start
peak_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
answers = json.load(open("out/manifest.json"))["teams"][:ordinary]

# What an author does by hand for each team: configure the same tree with
# that team's answer and seed, and build it (the package and its proof).
tree = os.path.join(work, "ordinary")
quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
subprocess.run([settings["cmake"], "-S", settings["source"], "-B", tree, "-G", settings["generator"],
                "-DBUILD_TESTING=OFF", *cache_args], **quiet)
subprocess.run([settings["cmake"], "--build", tree], **quiet)
start = time.monotonic()
for team in answers:
    subprocess.run([settings["cmake"], f"-DANSWER={team['answer']}", f"-DRULE_SEED={team['rule_seed']}", tree],
                   **quiet)
    subprocess.run([settings["cmake"], "--build", tree], **quiet)
ordinary_wall = time.monotonic() - start

per_team = variants_wall / teams
ordinary_per_team = ordinary_wall / len(answers)
ratio = ordinary_per_team / per_team
print(f"variants: {teams} teams built and proven in {variants_wall:.1f} s on {len(os.sched_getaffinity(0))} cores, "
      f"{teams / variants_wall:.1f} teams/s, {per_team * 1000:.0f} ms a team")
print(f"ordinary reconfigure and rebuild: {ordinary_per_team:.2f} s a team ({len(answers)} answers)")
print(f"ratio: {ratio:.1f} times faster per team (goal >= {goal:g}); "
      f"peak memory of any one process: {peak_kb / 1024:.0f} MiB")
shutil.rmtree(work, ignore_errors=True)
sys.exit(0 if ratio >= goal else 1)
