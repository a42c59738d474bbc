// The files the tools read and write, each failure said in one line that
// names the path and the system's reason.  One header for every part, each
// in a file of its own by what it does:
//   input_file.h    the one reader: a file read whole, up to a limit
//   write_all.h     every byte to a descriptor, and the waits on a full pipe or FIFO
//   new_file.h      a new file written whole with its mode
//   output_place.h  where an output goes, and when two outputs are one file
//   owned_file.h    a run's own temporaries, and the leftovers of killed runs
//   in_place.h      outputs written through in place (devices, FIFOs, pipes)
//   outputs.h       outputs replaced together, through temporaries and renames
#pragma once

#include "program/in_place.h"
#include "program/input_file.h"
#include "program/new_file.h"
#include "program/output_place.h"
#include "program/outputs.h"
#include "program/owned_file.h"
#include "program/write_all.h"
