// What a per-team build is made from: the list of teams, the answer pattern
// with its per-team positions, the key, and how a team's answer and rule
// seed follow from them.  Each has a file of its own; this is all of them.
#pragma once

#include "variants/inputs/key.h"
#include "variants/inputs/pattern.h"
#include "variants/inputs/teams.h"
