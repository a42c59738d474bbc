// variants' command line: the program's refusals and usage, which every
// verb ends with, and the option parser every verb uses for its own options.
#pragma once

#include <string>

#include "options.h"
#include "program.h"
#include "result.h"

namespace variants {

using program::Error;
using program::Result;
using program::exit_accepted_not_flag;
using program::exit_ok;
using program::exit_refused;

// variants as a program: its name, and the usage of every verb.
const program::Program& variants_program();

// "variants: MESSAGE" on stderr; returns exit_refused.
inline int refuse(const std::string& message) { return variants_program().refuse(message); }
// The usage on stderr after an optional line of why; returns exit_usage.
inline int usage(const std::string& why) { return variants_program().usage(why); }
// The usage on stdout; returns exit_ok.
inline int help() { return variants_program().help(); }

using program::KnownOption;
using program::ParsedOptions;
using program::parse_options;
using program::parse_u64;

}  // namespace variants
