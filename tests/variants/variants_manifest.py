"""Reads a variants manifest.json for the tests, or writes a changed copy.

usage: variants_manifest.py MANIFEST field FOLDER KEY   (one team's KEY)
       variants_manifest.py MANIFEST count              (how many teams)
       variants_manifest.py MANIFEST set OUT INDEX KEY JSON
         (a copy in which teams[INDEX][KEY] is the JSON value, or has no KEY
         when JSON is "drop"; a JSON of "@N.KEY" is teams[N][KEY])
"""
import json
import sys


def changed_copy(teams_document, out, index, key, value):
    teams = teams_document["teams"]
    if value == "drop":
        del teams[index][key]
    elif value.startswith("@"):
        other, other_key = value[1:].split(".", 1)
        teams[index][key] = teams[int(other)][other_key]
    else:
        teams[index][key] = json.loads(value)
    with open(out, "w") as file:
        json.dump(teams_document, file, indent=2)


def main():
    shapes = (("field", 5), ("count", 3), ("set", 7))
    if len(sys.argv) < 3 or (sys.argv[2], len(sys.argv)) not in shapes:
        sys.exit(__doc__.split("\n\n")[1])
    document = json.load(open(sys.argv[1]))
    teams = document["teams"]
    if sys.argv[2] == "count":
        print(len(teams))
        return
    if sys.argv[2] == "set":
        changed_copy(document, sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6])
        return
    folder, key = sys.argv[3], sys.argv[4]
    matches = [team for team in teams if team["folder"] == folder]
    if len(matches) != 1:
        sys.exit(f"{sys.argv[1]}: {len(matches)} teams in folder {folder}")
    print(matches[0][key])


if __name__ == "__main__":
    main()
